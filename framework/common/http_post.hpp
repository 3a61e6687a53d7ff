#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace zelto::http {

// Limits of one request. The defaults are what the dashboard uses; tests pass shorter ones.
struct PostOptions {
    std::chrono::milliseconds connect_timeout{5000};  // TCP connect and TLS handshake
    std::chrono::milliseconds timeout{15000};         // the whole exchange
};

// POSTs `body` as compact JSON (Content-Type "application/json") to `url` and returns the parsed
// JSON reply, whatever the HTTP status. Blocks the calling thread for the whole exchange.
//
// The peer certificate and host name are verified against the system trust store, or against the
// file named by SSL_CERT_FILE when that is set. libcurl's global initialisation must have been
// made before the first call (a curlpp::Cleanup in main, before any thread starts).
//
// Throws zelto::exception (location "zelto::http::http_post_json()") when the transfer fails
// (libcurl's message), when the reply is empty ("HTTP server returned empty response") or when it
// is not JSON or nests deeper than parse_peer_json allows (the parser's message, with the reply as
// input text). A body holding invalid UTF-8 raises nlohmann::json's own error before anything is sent.
nlohmann::json post_json(const std::string& url, const nlohmann::json& body);
nlohmann::json post_json(const std::string& url, const nlohmann::json& body, const PostOptions& options);

}  // namespace zelto::http
