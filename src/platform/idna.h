// Internationalised host names in the ASCII form the HTTP client connects to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The ASCII (punycode) form of a UTF-8 host name, converted by the same IDNA rules as the HTTP
// client's own (UTS #46 mapping: full-width and ideographic dots become ".", compatibility forms
// such as circled letters their plain letters); none when the name cannot be converted.
std::optional<std::string> asciiHostName(std::string_view host);

}  // namespace tessary
