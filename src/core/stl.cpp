/*
 * Recognises a binary STL by checking its stored triangle count against its exact size.
 */
#include "core/stl.h"

namespace tessary {

std::optional<std::uint32_t> binarySTLTriangles(std::string_view content) {
    if (content.size() < 84) return std::nullopt;
    std::uint32_t count = 0;
    for (int i = 3; i >= 0; --i) count = (count << 8) | static_cast<unsigned char>(content[80 + i]);
    // The 64-bit product matters: 50 × count exceeds 32 bits from 85,899,346 triangles on.
    if (count == 0 || content.size() != 84 + std::uint64_t{50} * count) return std::nullopt;
    return count;
}

}  // namespace tessary
