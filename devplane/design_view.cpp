/*
 * Turns a reported design into an inline SVG picture. Triangles come from an STL mesh or, when no
 * mesh file decodes, from the additive primitives of a specification; both paths meet in the same
 * drawing steps. Faces turned away from the viewer are dropped, the rest are projected on the
 * screen plane and ordered far to near, and the SVG lists them in that order so that nearer ones
 * paint over farther ones. Corner order matters throughout, because it alone decides which way a
 * face looks. A separate function strips the file contents from a payload for listing.
 */
#include "devplane/design_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>

#include "core/stl.h"
#include "core/text.h"
#include "devplane/admin_page.h"
#include "devplane/json_helpers.h"
#include "platform/crypto.h"

namespace tessary::devplane {
namespace {

constexpr int pictureWidth = 360;
constexpr int pictureHeight = 270;
constexpr int captionLineHeight = 15;  // two lines above the drawing: the name, the geometry status
// 2 * 15 + 4 = 34, which makes the whole SVG 270 + 34 = 304 high.
constexpr int captionHeight = 2 * captionLineHeight + 4;
constexpr std::size_t captionLineBytes = 50;  // as much as the width holds
constexpr int roundSegments = 24;  // facets around a cylinder or sphere drawn from primitives
constexpr std::size_t drawnPrimitives = 256;  // as many as a valid design holds

Point3 operator-(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector stays zero instead of dividing by zero; a triangle without area thus gets a zero
// normal, which visibleFaces drops.
Point3 unit(const Point3& a) {
    const double n = std::sqrt(dot(a, a));
    return n > 0 ? Point3{a[0] / n, a[1] / n, a[2] / n} : Point3{0, 0, 0};
}

// The isometric camera: the viewer looks from (+1, +1, +1) with z up.
const Point3 toViewer = unit({1, 1, 1});
// screenRight and screenUp are perpendicular to toViewer and to each other, so dot products with
// them give undistorted screen coordinates.
const Point3 screenRight = unit({-1, 1, 0});
const Point3 screenUp = unit({-1, -1, 2});
const Point3 toLight = unit({-0.4, 0.6, 1});

// ---- STL ----

float littleEndianFloat(const unsigned char* p) {
    std::uint32_t bits = 0;
    // Takes the highest byte first, so the value does not depend on the byte order of the host.
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | p[i];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The caller must have matched count to the length, as nothing is checked here: 84 + 50 * count
// bytes are read as present. Each 50-byte record is a normal (12 bytes, skipped), three corners of
// three floats, and 2 trailing bytes, also skipped. The z of the second corner, for example, is at
// 12 + 12 + 8 = 32.
std::vector<Triangle> binaryTriangles(std::string_view stl, std::size_t count) {
    std::vector<Triangle> out(count);
    const auto* data = reinterpret_cast<const unsigned char*>(stl.data()) + 84;
    for (std::size_t t = 0; t < count; ++t, data += 50)
        for (int v = 0; v < 3; ++v)
            for (int c = 0; c < 3; ++c) out[t][v][c] = littleEndianFloat(data + 12 + 12 * v + 4 * c);
    return out;
}

// Reads the number after at (skipping blanks); none when there is none.
std::optional<double> numberAt(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    double v = 0;
    auto r = std::from_chars(text.data() + at, text.data() + text.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    // Moves on only after a number was read, so the next call continues right behind it.
    at = static_cast<std::size_t>(r.ptr - text.data());
    return v;
}

std::vector<Triangle> asciiTriangles(std::string_view stl) {
    std::vector<Triangle> out;
    Triangle current{};
    int corner = 0;
    for (std::size_t at = stl.find("vertex"); at != std::string_view::npos; at = stl.find("vertex", at)) {
        // Steps over the word itself; otherwise the next search would find the same "vertex"
        // again.
        at += 6;
        for (auto& c : current[corner]) {
            auto v = numberAt(stl, at);
            if (!v) return out;
            c = *v;
        }
        // Corners are counted across the whole text, without regard to facet boundaries; one or
        // two left over at the end are dropped.
        if (++corner == 3) {
            out.push_back(current);
            corner = 0;
        }
    }
    return out;
}

// ---- primitives ----

// A finite number, or 0.
double finiteNumber(const json::Value* v) {
    // Accepts null so that the result of find can be passed straight in.
    if (!v || !v->isNumber()) return 0;
    double d = 0;
    const std::string& text = v->numberText();
    // A number out of range, such as 1e999, does not get through as infinity: it ends as 0 like
    // any other unusable value.
    std::from_chars(text.data(), text.data() + text.size(), d);
    return std::isfinite(d) ? d : 0;
}

double numberMember(const json::Value& object, std::string_view key) { return finiteNumber(object.find(key)); }

// Missing or unusable components stay 0 and elements after the third are ignored: [5, "x"] reads
// as {5, 0, 0}.
Point3 vectorMember(const json::Value& object, std::string_view key) {
    Point3 out{};
    const json::Value* v = object.find(key);
    if (!v || !v->isArray()) return out;
    for (std::size_t i = 0; i < 3 && i < v->asArray().size(); ++i) out[i] = finiteNumber(&v->asArray()[i]);
    return out;
}

// Rotation about x, then y, then z (degrees), then the translation: OpenSCAD's order.
Point3 place(Point3 p, const Point3& rotation, const Point3& position) {
    for (int axis = 0; axis < 3; ++axis) {
        const double r = rotation[axis] * std::numbers::pi / 180;
        const double c = std::cos(r), s = std::sin(r);
        // The two coordinates that turn about this axis, in cyclic order: y and z for x, z and x
        // for y, x and y for z. A rotation of {0, 0, 90} therefore takes (1, 0, 0) to (0, 1, 0).
        const int a = (axis + 1) % 3, b = (axis + 2) % 3;
        // Both old values are needed for both results, so they are copied before p[a] is
        // overwritten.
        const double pa = p[a], pb = p[b];
        p[a] = pa * c - pb * s;
        p[b] = pa * s + pb * c;
    }
    return {p[0] + position[0], p[1] + position[1], p[2] + position[2]};
}

// Quads of a shape in its own frame, each as two triangles.
void addQuad(std::vector<Triangle>& out, const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
    // The corners must run counter-clockwise as seen from outside the shape. Both triangles keep
    // that order, and visibleFaces would drop them as facing away if it were reversed.
    out.push_back({a, b, c});
    out.push_back({a, c, d});
}

std::vector<Triangle> boxTriangles(const Point3& size, bool center) {
    const Point3 lo = center ? Point3{-size[0] / 2, -size[1] / 2, -size[2] / 2} : Point3{0, 0, 0};
    const Point3 hi = {lo[0] + size[0], lo[1] + size[1], lo[2] + size[2]};
    // The bits of i choose the high side of x (1), y (2) and z (4): corner 5 is high x, low y,
    // high z.
    auto corner = [&](int i) { return Point3{i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]}; };
    std::vector<Triangle> out;
    // Low z, high z, low y, high y, low x, high x, each wound to face outwards.
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces) addQuad(out, corner(f[0]), corner(f[1]), corner(f[2]), corner(f[3]));
    return out;
}

std::vector<Triangle> cylinderTriangles(double radius, double height, bool center) {
    const double z0 = center ? -height / 2 : 0, z1 = z0 + height;
    std::vector<Triangle> out;
    // Each segment adds a side quad and one wedge of each end, 4 triangles, so 96 in all. The
    // bottom wedge runs from p1 to p0, against the top one, to face down.
    for (int i = 0; i < roundSegments; ++i) {
        const double a0 = 2 * std::numbers::pi * i / roundSegments, a1 = 2 * std::numbers::pi * (i + 1) / roundSegments;
        const Point3 p0{radius * std::cos(a0), radius * std::sin(a0), z0}, p1{radius * std::cos(a1), radius * std::sin(a1), z0};
        const Point3 q0{p0[0], p0[1], z1}, q1{p1[0], p1[1], z1};
        addQuad(out, p0, p1, q1, q0);
        out.push_back({Point3{0, 0, z1}, q0, q1});
        out.push_back({Point3{0, 0, z0}, p1, p0});
    }
    return out;
}

std::vector<Triangle> sphereTriangles(double radius) {
    auto at = [&](int i, int j) {
        // around goes once round z and up runs from the top pole (j = 0) to the bottom one, both
        // in steps of 15 degrees. At the poles one triangle of each quad shrinks to almost
        // nothing.
        const double around = 2 * std::numbers::pi * i / roundSegments, up = std::numbers::pi * j / (roundSegments / 2);
        return Point3{radius * std::sin(up) * std::cos(around), radius * std::sin(up) * std::sin(around),
                      radius * std::cos(up)};
    };
    std::vector<Triangle> out;
    for (int j = 0; j < roundSegments / 2; ++j)
        for (int i = 0; i < roundSegments; ++i) addQuad(out, at(i, j), at(i, j + 1), at(i + 1, j + 1), at(i + 1, j));
    return out;
}

// The additive primitives of a design specification, as triangles.
std::vector<Triangle> primitiveTriangles(const json::Value& spec) {
    std::vector<Triangle> out;
    const json::Value* primitives = spec.find("primitives");
    if (!primitives || !primitives->isArray()) return out;
    const auto& list = primitives->asArray();
    // The limit counts list entries, cuts included. A sphere has the most triangles, 24 * 12 * 2 =
    // 576, so the result stays within 256 * 576 = 147456.
    for (std::size_t i = 0; i < std::min(list.size(), drawnPrimitives); ++i) {
        const json::Value& p = list[i];
        // Only an explicit SUBTRACT is left out; a missing or unknown operation is drawn as
        // additive.
        if (toUpperASCII(trimSpace(textMember(p, "operation"))) == "SUBTRACT") continue;
        const std::string type = toUpperASCII(trimSpace(textMember(p, "type")));
        const json::Value* centerValue = p.find("center");
        const bool center = centerValue && centerValue->isBool() && centerValue->asBool();
        // Stays empty for an unknown type, which then adds nothing to the picture.
        std::vector<Triangle> shape;
        if (type == "BOX") shape = boxTriangles(vectorMember(p, "size"), center);
        else if (type == "CYLINDER") shape = cylinderTriangles(numberMember(p, "radius"), numberMember(p, "height"), center);
        else if (type == "SPHERE") shape = sphereTriangles(numberMember(p, "radius"));
        const Point3 rotation = vectorMember(p, "rotation"), position = vectorMember(p, "position");
        for (auto& t : shape) {
            for (auto& v : t) v = place(v, rotation, position);
            out.push_back(t);
        }
    }
    return out;
}

// The decoded content of the payload's first file of this MIME type.
std::optional<std::string> fileContent(const json::Value& payload, std::string_view mime) {
    const json::Value* files = payload.find("files");
    if (!files || !files->isArray()) return std::nullopt;
    for (const auto& f : files->asArray()) {
        if (textMember(f, "mime_type") != mime) continue;
        auto bytes = base64Decode(textMember(f, "data_base64"));
        // A file whose Base64 does not decode is passed over, so a later one of the same type can
        // still serve.
        if (bytes.ok()) return std::move(*bytes);
    }
    return std::nullopt;
}

// ---- drawing ----

struct Face {
    std::array<std::pair<double, double>, 3> corners;  // on the screen, y down
    double depth;  // of the nearest corner, larger is nearer: long slivers of a floor stay behind the walls
    double area;
    double light;  // 0..1
};

std::vector<Face> visibleFaces(const std::vector<Triangle>& triangles) {
    std::vector<Face> faces;
    for (const auto& t : triangles) {
        // The normal comes from the corner order; a normal stored in an STL file is not used.
        const Point3 normal = unit(cross(t[1] - t[0], t[2] - t[0]));
        if (dot(normal, toViewer) <= 0) continue;  // facing away, or degenerate
        Face f;
        // Screen y is negated because y grows downwards in SVG.
        for (int i = 0; i < 3; ++i) f.corners[i] = {dot(t[i], screenRight), -dot(t[i], screenUp)};
        f.depth = std::max({dot(t[0], toViewer), dot(t[1], toViewer), dot(t[2], toViewer)});
        const auto& [a, b, c] = f.corners;
        f.area = std::fabs((b.first - a.first) * (c.second - a.second) - (c.first - a.first) * (b.second - a.second)) / 2;
        f.light = std::max(0.0, dot(normal, toLight));
        faces.push_back(f);
    }
    if (faces.size() > designPictureTriangles) {
        // Brings the largest faces to the front without sorting them all. It leaves them in no
        // useful order, so the sort by depth has to come afterwards.
        std::nth_element(faces.begin(), faces.begin() + designPictureTriangles, faces.end(),
                         [](const Face& x, const Face& y) { return x.area > y.area; });
        faces.resize(designPictureTriangles);
    }
    std::sort(faces.begin(), faces.end(), [](const Face& x, const Face& y) { return x.depth < y.depth; });
    return faces;
}

// One line of the caption: a <text> element, cut to captionLineBytes on a character boundary.
std::string captionLine(int line, const std::string& text) {
    const std::string shown =
        text.size() <= captionLineBytes ? text : std::string(utf8Prefix(text, captionLineBytes)) + "\u2026";
    // Escaping comes after the cut, so the cut cannot split an entity. The baselines are at y = 12
    // and y = 27, inside the 34 units of the caption.
    return "<text x=\"4\" y=\"" + std::to_string(captionLineHeight * (line + 1) - 3) + "\" font-size=\"12\">" +
           htmlEscape(shown) + "</text>";
}

// Needs at least one face, or the bounds stay infinite. label goes into the attribute unescaped,
// so it must hold no quotes or markup.
std::string svgOf(const std::vector<Face>& faces, const std::string& label, const json::Value& payload) {
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& f : faces)
        for (const auto& [x, y] : f.corners) {
            minX = std::min(minX, x), maxX = std::max(maxX, x);
            minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
    const double margin = 8;
    // One scale for both directions keeps the proportions, and the 1e-9 floor avoids dividing by
    // zero when the faces have no extent in one of them. Faces spanning 40 by 20 give min(344 /
    // 40, 254 / 20) = 8.6, hence offsets of 8 and 34 + (270 - 172) / 2 = 83.
    const double scale = std::min((pictureWidth - 2 * margin) / std::max(maxX - minX, 1e-9),
                                  (pictureHeight - 2 * margin) / std::max(maxY - minY, 1e-9));
    const double offsetX = (pictureWidth - (maxX - minX) * scale) / 2,
                 offsetY = captionHeight + (pictureHeight - (maxY - minY) * scale) / 2;
    const std::string height = std::to_string(pictureHeight + captionHeight);
    std::string out = "<svg class=\"design\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(pictureWidth) +
                      "\" height=\"" + height + "\" viewBox=\"0 0 " + std::to_string(pictureWidth) + " " + height +
                      "\" role=\"img\" aria-label=\"" + label + "\">" +
                      captionLine(0, textMember(payload, "name")) +
                      captionLine(1, textMember(payload, "geometry_validation_status"));
    char buf[160];
    for (const auto& f : faces) {
        // A face turned from the light keeps 0.35 of the shade, rgb(41,67,96), so it remains
        // visible; full light gives rgb(80,145,220).
        const double shade = 0.35 + 0.65 * f.light;
        const int r = static_cast<int>(60 * shade + 20), g = static_cast<int>(120 * shade + 25),
                  b = static_cast<int>(190 * shade + 30);
        // The stroke repeats the fill colour to cover the hairlines that smoothing leaves between
        // neighbouring polygons.
        std::snprintf(buf, sizeof buf, "<polygon fill=\"rgb(%d,%d,%d)\" stroke=\"rgb(%d,%d,%d)\" points=\"", r, g, b, r, g, b);
        out += buf;
        for (const auto& [x, y] : f.corners) {
            std::snprintf(buf, sizeof buf, "%.1f,%.1f ", offsetX + (x - minX) * scale, offsetY + (y - minY) * scale);
            out += buf;
        }
        // Turns the blank after the last point into the closing quote, so the point format must
        // keep ending in a blank.
        out.back() = '"';
        out += "/>";
    }
    return out + "</svg>";
}

}  // namespace

std::vector<Triangle> stlTriangles(std::string_view stl) {
    if (auto count = binarySTLTriangles(stl)) return binaryTriangles(stl, *count);
    return asciiTriangles(stl);
}

std::string designPictureSVG(const json::Value& payload) {
    std::vector<Triangle> triangles;
    std::string label;
    // A mesh that decodes is final: if it yields no triangles, the result is empty and the
    // specification is not tried.
    if (auto mesh = fileContent(payload, "model/stl")) {
        triangles = stlTriangles(*mesh);
        label = "mesh of " + std::to_string(triangles.size()) + " triangles";
    } else if (auto spec = fileContent(payload, "application/json")) {
        triangles = primitiveTriangles(parsedOrNull(*spec));
        label = "additive primitives, cuts not shown";
    }
    const auto faces = visibleFaces(triangles);
    // Also covers triangles that all face away or have no area, and keeps svgOf from running
    // without bounds.
    if (faces.empty()) return "";
    return svgOf(faces, label, payload);
}

// Works on its own copy and replaces only text under data_base64 in files; names, types and other
// members stay as they are.
json::Value designPayloadWithoutContent(json::Value payload) {
    if (!payload.isObject()) return payload;
    for (auto& [key, files] : payload.asObject()) {
        if (key != "files" || !files.isArray()) continue;
        for (auto& f : files.asArray()) {
            const json::Value* content = f.isObject() ? f.find("data_base64") : nullptr;
            // The note gives the length of the Base64 text, not of the decoded file: 3000 bytes
            // are noted as 4000 characters.
            if (content && content->isString())
                f.set("data_base64", std::to_string(content->asString().size()) + " characters of Base64, not shown");
        }
    }
    return payload;
}

}  // namespace tessary::devplane
