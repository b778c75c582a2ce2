#include "research/project_directory.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "platform/files.h"

namespace tessary {
namespace {

// Names Windows keeps for devices: a file of that name, whatever follows its first dot, with
// blanks before that dot and in any letter case, is the device. Windows lists COM and LPT with
// the digits 0 to 9 and the superscripts 1 to 3.
bool isDeviceName(std::string_view id) {
    std::string_view stem = id.substr(0, id.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    const std::string upper = toUpperASCII(stem);
    static constexpr std::array<std::string_view, 4> devices{"CON", "PRN", "AUX", "NUL"};
    if (std::find(devices.begin(), devices.end(), upper) != devices.end()) return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    static constexpr std::array<std::string_view, 13> numbers{
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
    const std::string_view number = std::string_view(upper).substr(3);
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

bool isPlainDirectoryName(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.ends_with('.') || id.ends_with(' ')) return false;
    const bool controlOrSeparator = std::any_of(id.begin(), id.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':';
    });
    return !controlOrSeparator && !isDeviceName(id);
}

}  // namespace

Result<std::string> makeProjectDirectory(const std::string& home, std::string_view area, const std::string& projectID,
                                         std::string_view sub) {
    if (!isPlainDirectoryName(projectID)) return Error("project id \"" + projectID + "\" is not a plain directory name");
    std::string relative = std::string(area) + "/" + projectID;
    if (!sub.empty()) relative += "/" + std::string(sub);
    return makeDirsBelow(home, relative);
}

}  // namespace tessary
