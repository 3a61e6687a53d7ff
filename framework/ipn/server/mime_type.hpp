#pragma once

#include <filesystem>
#include <string>

namespace zelto::ipn {

// The MIME texts of the files the server's embedders serve.
inline const std::string MIME_TYPE_HTML = "text/html";
inline const std::string MIME_TYPE_JAVASCRIPT = "text/javascript";
inline const std::string MIME_TYPE_CSS = "text/css";
inline const std::string MIME_TYPE_SVG = "image/svg+xml";
inline const std::string MIME_TYPE_PNG = "image/png";
inline const std::string MIME_TYPE_JSON = "application/json";
inline const std::string MIME_TYPE_CSV = "text/csv";
inline const std::string MIME_TYPE_PLAIN = "text/plain";

// The MIME text of a file by its extension, compared exactly (".HTML" is not ".html"); "text/plain"
// for any other extension and for none.
std::string get_mime_type(const std::filesystem::path& path);

}  // namespace zelto::ipn
