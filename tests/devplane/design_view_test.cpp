/*
 * Checks the STL reader, the SVG picture and the shortened payload listing of a design on meshes
 * built in memory. Triangles are written out as text or binary STL, wrapped in an artifact payload
 * as Base64, and drawn; the tests then count the polygons in the SVG. Those counts rest on
 * winding, because a face turned away from the viewer is left out.
 */
#include "devplane/design_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto.h"

namespace tessary::devplane {
namespace {

// A closed tetrahedron, its faces wound outwards.
const std::vector<Triangle> tetrahedron = {
    Triangle{Point3{0, 0, 0}, Point3{0, 10, 0}, Point3{10, 0, 0}},
    Triangle{Point3{0, 0, 0}, Point3{10, 0, 0}, Point3{0, 0, 10}},
    Triangle{Point3{0, 0, 0}, Point3{0, 0, 10}, Point3{0, 10, 0}},
    Triangle{Point3{10, 0, 0}, Point3{0, 10, 0}, Point3{0, 0, 10}},
};

// Mixes upper-case and lower-case keywords, uneven indents and a tab before z, so the reader has
// to cope with loose text. std::to_string prints six decimals, which keeps whole coordinates
// exact: 10 becomes 10.000000.
std::string asciiSTL(const std::vector<Triangle>& triangles) {
    std::string out = "solid t\n";
    for (const auto& t : triangles) {
        out += " FACET NORMAL 0 0 0\n  outer loop\n";
        for (const auto& v : t)
            out += "   vertex " + std::to_string(v[0]) + " " + std::to_string(v[1]) + "\t" + std::to_string(v[2]) + "\n";
        out += "  endloop\n endfacet\n";
    }
    return out + "endsolid t\n";
}

// Writes 80 header bytes, a four-byte count, then 50 bytes a triangle: 12 for the normal, 36 for
// nine floats, 2 at the end. The tetrahedron comes to 80 + 4 + 4 * 50 = 284 bytes.
std::string binarySTL(const std::vector<Triangle>& triangles) {
    // Blanks, so the header does not begin with "solid" as the text form does.
    std::string out(80, ' ');
    const auto count = static_cast<std::uint32_t>(triangles.size());
    // Lowest byte first whatever the machine: a count of 4 becomes 04 00 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xff);
    for (const auto& t : triangles) {
        out += std::string(12, '\0');
        for (const auto& v : t)
            for (double c : v) {
                // Narrowing loses nothing for small whole numbers such as 0 and 10, so the mesh
                // read back can be compared for equality.
                const float f = static_cast<float>(c);
                char bytes[4];
                std::memcpy(bytes, &f, 4);  // the test machine is little-endian, as the format is
                out.append(bytes, 4);
            }
        out += std::string(2, '\0');
    }
    return out;
}

json::Value artifact(const std::vector<std::pair<std::string, std::string>>& files) {
    json::Array list;
    for (const auto& [mime, content] : files)
        list.push_back(json::Object{{"mime_type", mime}, {"data_base64", base64Encode(content)}});
    return json::Object{{"name", "Box"}, {"files", list}};
}

std::size_t polygons(const std::string& svg) {
    std::size_t n = 0;
    for (auto at = svg.find("<polygon"); at != std::string::npos; at = svg.find("<polygon", at + 1)) ++n;
    return n;
}

TEST(DesignView, AsciiAndBinaryMeshesReadAlike) {
    EXPECT_EQ(stlTriangles(asciiSTL(tetrahedron)), tetrahedron);
    EXPECT_EQ(stlTriangles(binarySTL(tetrahedron)), tetrahedron);
    EXPECT_TRUE(stlTriangles("solid x\n vertex 1 2 nan\n").empty());
    EXPECT_EQ(stlTriangles(asciiSTL(tetrahedron) + " vertex 1 2 3\n").size(), 4u) << "an incomplete triangle is dropped";
}

TEST(DesignView, PictureOfTheMeshOrThePrimitives) {
    // From (+1, +1, +1) only the slanted face is seen; the three on the axis planes face away.
    const std::string mesh = designPictureSVG(artifact({{"model/stl", asciiSTL(tetrahedron)}}));
    EXPECT_TRUE(mesh.starts_with("<svg class=\"design\"")) << mesh;
    EXPECT_EQ(polygons(mesh), 1u);

    // Blanks around a type, mixed case and a rotation of 1e300 must not keep a primitive from
    // being drawn. The subtracted cylinder is expected to show up as a note.
    const std::string spec =
        R"({"primitives":[{"type":" box ","operation":"ADD","size":[10,10,10]},)"
        R"({"type":"CYLINDER","operation":"subtract","radius":2,"height":12},)"
        R"({"type":"sphere","operation":"add","radius":3,"position":[20,0,0],"rotation":[1e300,0,0]}]})";
    const std::string primitives = designPictureSVG(artifact({{"application/json", spec}}));
    EXPECT_NE(primitives.find("cuts not shown"), std::string::npos);
    // Three square faces at two triangles each make the 6.
    EXPECT_GE(polygons(primitives), 6u + 100u) << "the box's three near faces and the sphere's near half";

    // With nothing to draw the result is an empty string, whether the file list is empty, the mesh
    // unreadable or the payload not an object.
    EXPECT_EQ(designPictureSVG(artifact({})), "");
    EXPECT_EQ(designPictureSVG(artifact({{"model/stl", "not a mesh at all"}})), "");
    EXPECT_EQ(designPictureSVG(json::Value("payload")), "");
}

TEST(DesignView, LargeMeshesAreBounded) {
    std::vector<Triangle> many;
    for (std::size_t i = 0; i < designPictureTriangles + 500; ++i) {
        // Triangles are 1 wide and start 3 apart, so none touches its neighbour; their heights run
        // from 1 to 7.
        const double x = static_cast<double>(i) * 3;
        many.push_back(Triangle{Point3{x, 0, 0}, Point3{x + 1, 0, 0}, Point3{x, 0, 1 + static_cast<double>(i % 7)}});
    }
    // As built, the normals point to -y. Without the swap the triangles would face away and none
    // would be counted.
    for (auto& t : many) std::swap(t[1], t[2]);  // facing +y, towards the viewer
    const std::string svg = designPictureSVG(artifact({{"model/stl", binarySTL(many)}}));
    EXPECT_EQ(polygons(svg), designPictureTriangles);
}

TEST(DesignView, ListedPayloadsLeaveOutFileContent) {
    json::Value payload = artifact({{"model/stl", std::string(3000, 'x')}, {"application/json", "{}"}});
    payload.set("summary", "kept");
    const json::Value listed = designPayloadWithoutContent(payload);
    ASSERT_EQ(listed.find("files")->asArray().size(), 2u);
    // Base64 turns each 3 bytes into 4 characters, padding included: 3000 bytes give 4000, and the
    // 2 bytes of "{}" give 4.
    EXPECT_EQ(*listed.find("files")->asArray()[0].find("data_base64"), json::Value("4000 characters of Base64, not shown"));
    EXPECT_EQ(*listed.find("files")->asArray()[1].find("data_base64"), json::Value("4 characters of Base64, not shown"));
    EXPECT_EQ(*listed.find("summary"), json::Value("kept"));
    EXPECT_EQ(*listed.find("files")->asArray()[0].find("mime_type"), json::Value("model/stl"));
    EXPECT_EQ(designPayloadWithoutContent(json::Value("payload")), json::Value("payload"));
}

}  // namespace
}  // namespace tessary::devplane
