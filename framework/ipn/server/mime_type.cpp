/*
 * Maps a path's extension to a MIME text by exact lookup in a table built once, falling back to
 * plain text.
 */
#include "framework/ipn/server/mime_type.hpp"

#include <map>

namespace zelto::ipn {

std::string get_mime_type(const std::filesystem::path& path) {
    // Points at the header's constants rather than copying their texts.
    static const std::map<std::string, const std::string*> table{
        {".html", &MIME_TYPE_HTML}, {".js", &MIME_TYPE_JAVASCRIPT}, {".css", &MIME_TYPE_CSS}, {".svg", &MIME_TYPE_SVG},
        {".png", &MIME_TYPE_PNG},   {".json", &MIME_TYPE_JSON},     {".csv", &MIME_TYPE_CSV},
    };
    const auto found = table.find(path.extension().string());
    return found == table.end() ? MIME_TYPE_PLAIN : *found->second;
}

}  // namespace zelto::ipn
