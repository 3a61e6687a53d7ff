#include "framework/common/http_post.hpp"

#include <cstdlib>
#include <list>

#include <curl/curl.h>
#include <curlpp/Easy.hpp>
#include <curlpp/Exception.hpp>
#include <curlpp/Options.hpp>

#include "framework/common/exception.hpp"
#include "framework/common/json_readers.hpp"

namespace zelto::http {

namespace {

const std::string LOCATION = "zelto::http::http_post_json()";

// Options that curlpp does not name, or names with a type that does not fit.
using TimeoutMs = curlpp::OptionTrait<long, CURLOPT_TIMEOUT_MS>;
using ConnectTimeoutMs = curlpp::OptionTrait<long, CURLOPT_CONNECTTIMEOUT_MS>;
using NoSignal = curlpp::OptionTrait<long, CURLOPT_NOSIGNAL>;
using SslOptions = curlpp::OptionTrait<long, CURLOPT_SSL_OPTIONS>;
using SslVerifyPeer = curlpp::OptionTrait<long, CURLOPT_SSL_VERIFYPEER>;
using SslVerifyHost = curlpp::OptionTrait<long, CURLOPT_SSL_VERIFYHOST>;

// libcurl treats 0 as "no limit"; a positive limit below one millisecond is still a limit.
long as_limit(std::chrono::milliseconds value) { return value.count() > 0 ? static_cast<long>(value.count()) : 1L; }

}  // namespace

nlohmann::json post_json(const std::string& url, const nlohmann::json& body) {
    return post_json(url, body, PostOptions{});
}

nlohmann::json post_json(const std::string& url, const nlohmann::json& body, const PostOptions& options) {
    // Compact; invalid UTF-8 throws here, before anything is sent.
    const std::string payload = body.dump();

    std::string reply;
    try {
        curlpp::Easy request;
        request.setOpt(curlpp::options::Url(url));
        request.setOpt(curlpp::options::HttpHeader(std::list<std::string>{"Content-Type: application/json"}));
        request.setOpt(curlpp::options::PostFieldSize(static_cast<long>(payload.size())));
        request.setOpt(curlpp::options::PostFields(payload));
        request.setOpt(SslOptions(CURLSSLOPT_NO_REVOKE));
        request.setOpt(SslVerifyPeer(1L));
        request.setOpt(SslVerifyHost(2L));
        if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file != nullptr && *ca_file != '\0') {
            request.setOpt(curlpp::options::CaInfo(ca_file));
        }
        request.setOpt(NoSignal(1L));
        request.setOpt(ConnectTimeoutMs(as_limit(options.connect_timeout)));
        request.setOpt(TimeoutMs(as_limit(options.timeout)));
        // curlpp rethrows a callback's exception without its type, so this callback never throws:
        // a failed append ends the transfer with libcurl's write error instead.
        request.setOpt(curlpp::options::WriteFunction([&reply](char* data, std::size_t size, std::size_t count) {
            const std::size_t bytes = size * count;
            try {
                reply.append(data, bytes);
            } catch (...) {
                return std::size_t{0};
            }
            return bytes;
        }));
        request.perform();
    } catch (const curlpp::LibcurlRuntimeError& e) {
        // libcurl leaves its detailed text empty for some errors (an empty URL): then its code's text.
        const std::string detail = e.what();
        throw zelto::exception(detail.empty() ? std::string(curl_easy_strerror(e.whatCode())) : detail, LOCATION);
    } catch (const curlpp::RuntimeError& e) {
        throw zelto::exception(e.what(), LOCATION);
    } catch (const curlpp::LogicError& e) {
        throw zelto::exception(e.what(), LOCATION);
    }

    if (reply.empty()) throw zelto::exception("HTTP server returned empty response", LOCATION);

    try {
        return parse_peer_json(reply);
    } catch (const nlohmann::json::exception& e) {
        throw zelto::exception(e.what(), reply, LOCATION);
    } catch (const std::invalid_argument& e) {
        throw zelto::exception(e.what(), reply, LOCATION);
    }
}

}  // namespace zelto::http
