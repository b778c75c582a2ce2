#include "platform/idna.h"

#include <idn2.h>

#include <cstdlib>

namespace tessary {

std::optional<std::string> asciiHostName(std::string_view host) {
    const std::string text(host);
    // Nontransitional processing first, then transitional, as libcurl does before it connects.
    for (int flags : {int{IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL}, int{IDN2_TRANSITIONAL}}) {
        char* ascii = nullptr;
        if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), reinterpret_cast<uint8_t**>(&ascii), flags) !=
            IDN2_OK)
            continue;
        std::string out(ascii);
        idn2_free(ascii);
        return out;
    }
    return std::nullopt;
}

}  // namespace tessary
