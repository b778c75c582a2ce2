/*
 * Turns random bytes into hexadecimal text, from which both the prefixed identifiers and the
 * tokens are made.
 */
#include "devplane/ids.h"

#include "platform/crypto.h"

namespace tessary::devplane {

std::string randomHex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (char c : randomBytes(bytes)) {
        // Where char is signed, a byte from 0x80 up would otherwise give a negative index.
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string freshId(const std::string& prefix) { return prefix + "-" + randomHex(12); }

std::string freshToken() { return randomHex(32); }

}  // namespace tessary::devplane
