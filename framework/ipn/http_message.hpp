#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zelto::ipn {

// The header fields of one HTTP message, in the order they were set. Names compare without regard
// to case, as HTTP wants.
class HttpFields {
public:
    // Replaces every field of that name with one field, or appends it.
    void set(const std::string& name, const std::string& value);
    // Appends a field even when one of that name exists.
    void insert(const std::string& name, const std::string& value);
    // The value of the first field of that name, or "".
    std::string get(const std::string& name) const;
    bool contains(const std::string& name) const;
    void erase(const std::string& name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request as the server hands it to its handlers.
struct HttpRequest {
    std::string method;     // "GET", "POST", ... as sent
    std::string target;     // the request target, e.g. "/index.html?x=1"
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keep_alive = true;
    HttpFields fields;
    std::string body;
};

// The response being built for one request.
struct HttpResponse {
    unsigned status = 200;
    unsigned version = 11;
    bool keep_alive = true;
    HttpFields fields;
    std::string body;
    // A body shared with other answers (a kept file), sent as it is, without a copy, instead of `body`.
    std::shared_ptr<const std::string> shared_body;

    // The bytes of the body: `shared_body` when it is set, else `body`.
    const std::string& content() const { return shared_body ? *shared_body : body; }
};

}  // namespace zelto::ipn
