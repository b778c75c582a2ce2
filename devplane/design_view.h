// A picture of a reported design, drawn by the control plane itself: people look at a design
// rather than read its numbers.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tessary::devplane {

inline constexpr std::string_view designArtifactKind = "DESIGN_ARTIFACT";

// At most this many triangles are drawn; a larger mesh keeps those that face the viewer and,
// of those, the ones that cover the most of the picture.
inline constexpr std::size_t designPictureTriangles = 6000;

using Point3 = std::array<double, 3>;
using Triangle = std::array<Point3, 3>;

// The triangles of an STL mesh: binary when the count at byte 80 matches the length exactly,
// otherwise ASCII, read as the "vertex x y z" lines in threes. Unreadable numbers end the
// reading; what was read so far is kept.
std::vector<Triangle> stlTriangles(std::string_view stl);

// Inline SVG of the payload of a "DESIGN_ARTIFACT" report: the mesh it carries ("model/stl"
// file) or, without one, the additive primitives of the design specification it carries, in
// an isometric view, each triangle shaded by how its face meets the light, under a caption of
// the design's name and geometry status. Empty when the payload holds neither. The picture
// stands on its own (the admin views keep it and show it without the payload).
std::string designPictureSVG(const json::Value& payload);

// The payload as the page lists it: each file's Base64 content is replaced by a note of its
// length, since the picture shows the design and a mesh of many MiB would make the page as heavy.
json::Value designPayloadWithoutContent(json::Value payload);

}  // namespace tessary::devplane
