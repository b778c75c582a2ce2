/*
 * Converts between UTF-8 text and filesystem paths through char8_t, which makes the library read
 * the bytes as UTF-8 on each platform. The joining helpers convert in, work on the path and
 * convert back.
 */
#include "platform/paths.h"

namespace tessary {

std::filesystem::path fsPath(std::string_view utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string joinPath(std::string_view base, std::initializer_list<std::string_view> names) {
    std::filesystem::path joined = fsPath(base);
    // An absolute name replaces what was joined before it: "/a" and "/b" give "/b".
    for (std::string_view name : names) joined /= fsPath(name);
    return pathText(joined);
}

std::string absolutePath(std::string_view path) { return pathText(std::filesystem::absolute(fsPath(path))); }

}  // namespace tessary
