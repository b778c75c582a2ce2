// The one shape test of STL meshes that both the agent and the control plane make.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary {

// The triangle count of a binary STL: the little-endian count at byte 80, when it is not 0 and
// the content is exactly 84 + 50 × count bytes long. None for anything else (an ASCII mesh).
std::optional<std::uint32_t> binarySTLTriangles(std::string_view content);

}  // namespace tessary
