/*
 * Converts a host name to its ASCII form, so bücher.example becomes xn--bcher-kva.example; a name
 * Windows refuses, or whose result exceeds 256 characters, gives nullopt.
 */
#include "platform/idna.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace tessary {

std::optional<std::string> asciiHostName(std::string_view host) {
    const std::wstring wide = widen(host);
    wchar_t ascii[256];
    const int n = ::IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ascii, 256);
    if (n <= 0) return std::nullopt;
    return narrow(std::wstring_view(ascii, static_cast<std::size_t>(n)));
}

}  // namespace tessary
