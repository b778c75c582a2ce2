// Fresh identifiers and secrets for the control plane: node identifiers, bearer tokens, lease
// tokens and the identifiers of stored objects. All are drawn from the operating system's
// cryptographic random source and written in lower-case hexadecimal. Thread safe.
#pragma once

#include <cstddef>
#include <string>

namespace tessary::devplane {

// 2 * bytes hexadecimal digits of fresh randomness.
std::string randomHex(std::size_t bytes);

// prefix, "-", then 12 random bytes in hexadecimal ("evidence-3f9c…").
std::string freshId(const std::string& prefix);

// A bearer or lease token: 32 random bytes in hexadecimal.
std::string freshToken();

}  // namespace tessary::devplane
