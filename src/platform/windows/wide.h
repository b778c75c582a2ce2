// UTF-8 text to and from the UTF-16 of the Windows API, at every path, environment and argument
// boundary. Used only inside the platform layer. Invalid input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The text of a Windows error code (GetLastError), without the trailing line break.
std::string windowsErrorText(unsigned long code);

}  // namespace tessary
