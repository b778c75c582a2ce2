/*
 * Checks the spatial design spec at three points: the validator, the built-in design chosen from
 * the project's words, and the exchange with a design model. validDesign supplies a spec that
 * passes, and a table of small changes then tries the rules against it. validateSpatialDesign can
 * fill in the units of the spec it is given, so the tests use fresh specs and look at them again
 * afterwards. The model test talks to a local fake server and checks both how answers decode and
 * what was sent.
 */
#include "research/spatial_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "json/parse.h"
#include "support/fake_server.h"

namespace tessary {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Size, radius and height are set together, so the result is valid as a box, cylinder or sphere,
// and a case can switch the type or spoil one number without giving a second reason to fail.
SpatialPrimitive primitive(const std::string& type, const std::string& operation) {
    SpatialPrimitive p;
    p.id = "p";
    p.type = type;
    p.operation = operation;
    p.size = {10, 10, 10};
    p.radius = 2;
    p.height = 5;
    return p;
}

// Two boxes and a cylinder cut from them: valid as it stands.
SpatialDesignSpec validDesign() {
    SpatialDesignSpec spec;
    spec.name = "Bracket";
    spec.purpose = "Hold a sensor";
    spec.min_wall_thickness = 2;
    spec.bounding_box = {50, 40, 30};
    // The order matters to the table below, whose messages name a primitive by its index from 0:
    // boxes at 0 and 1, the cylinder at 2. No units are set here, which the units test relies on.
    spec.primitives = {primitive("BOX", "ADD"), primitive("BOX", "ADD"), primitive("CYLINDER", "SUBTRACT")};
    return spec;
}

TEST(SpatialDesign, ValidationRulesInOrder) {
    using Change = std::function<void(SpatialDesignSpec&)>;
    struct Case {
        const char* name;
        Change change;
        std::string want;  // empty: valid
    };
    const std::string count = "spatial design primitive count must be 1-256";
    const std::string box = "invalid design bounding box";
    const std::string wall = "minimum wall thickness is too small";
    // Limits are tried at the limit and beyond it: 100000 passes, and nextafter gives the next
    // double above it, which fails. NaN has its own rows because ordered comparisons with it are
    // false, so a plain "too small" check would let it through. Resizing to 256 keeps the first
    // three primitives and appends 253 spheres. An unsupported type is quoted as sent, blanks and
    // newline included.
    const Case cases[] = {
        {"valid", [](SpatialDesignSpec&) {}, ""},
        {"blank name", [](SpatialDesignSpec& s) { s.name = " \t"; }, "spatial design requires name and purpose"},
        {"blank purpose before a bad count",
         [](SpatialDesignSpec& s) {
             // Two rules are broken at once, and the expected message shows that name and purpose
             // are looked at before the count.
             s.purpose = "";
             s.primitives.clear();
         },
         "spatial design requires name and purpose"},
        {"no primitive", [](SpatialDesignSpec& s) { s.primitives.clear(); }, count},
        {"257 primitives", [](SpatialDesignSpec& s) { s.primitives.resize(257, primitive("SPHERE", "ADD")); }, count},
        {"256 primitives", [](SpatialDesignSpec& s) { s.primitives.resize(256, primitive("SPHERE", "ADD")); }, ""},
        {"extent 100000", [](SpatialDesignSpec& s) { s.bounding_box[2] = 100000; }, ""},
        {"extent above 100000", [](SpatialDesignSpec& s) { s.bounding_box[2] = std::nextafter(100000.0, inf); }, box},
        {"extent 0", [](SpatialDesignSpec& s) { s.bounding_box[0] = 0; }, box},
        {"extent negative", [](SpatialDesignSpec& s) { s.bounding_box[1] = -5; }, box},
        {"extent NaN", [](SpatialDesignSpec& s) { s.bounding_box[1] = nan; }, box},
        {"extent infinite", [](SpatialDesignSpec& s) { s.bounding_box[0] = inf; }, box},
        {"wall 0.2", [](SpatialDesignSpec& s) { s.min_wall_thickness = 0.2; }, ""},
        {"wall 0.19", [](SpatialDesignSpec& s) { s.min_wall_thickness = 0.19; }, wall},
        {"wall NaN", [](SpatialDesignSpec& s) { s.min_wall_thickness = nan; }, wall},
        {"wall infinite", [](SpatialDesignSpec& s) { s.min_wall_thickness = inf; }, wall},
        {"case and blanks do not matter",
         [](SpatialDesignSpec& s) {
             s.primitives[0].type = "  box ";
             s.primitives[0].operation = "add";
             s.primitives[2].operation = " subtract\t";
         },
         ""},
        {"unknown type", [](SpatialDesignSpec& s) { s.primitives[2].type = "PYRAMID"; },
         "primitive 2 has unsupported type PYRAMID"},
        {"unknown type as sent", [](SpatialDesignSpec& s) { s.primitives[1].type = " cone\n"; },
         "primitive 1 has unsupported type  cone\n"},
        {"unknown operation", [](SpatialDesignSpec& s) { s.primitives[0].operation = "MERGE"; },
         "primitive 0 has unsupported operation MERGE"},
        {"sphere without radius", [](SpatialDesignSpec& s) { s.primitives[1] = primitive("SPHERE", "ADD"), s.primitives[1].radius = 0; },
         "primitive 1 has invalid sphere radius"},
        {"sphere NaN radius", [](SpatialDesignSpec& s) { s.primitives[1] = primitive("SPHERE", "ADD"), s.primitives[1].radius = nan; },
         "primitive 1 has invalid sphere radius"},
        {"sphere with zero size",
         [](SpatialDesignSpec& s) {
             s.primitives[1] = primitive("SPHERE", "ADD");
             // A sphere is measured by its radius, so a size that would fail a box does not matter
             // here.
             s.primitives[1].size = {0, 0, 0};
         },
         ""},
        {"cylinder of height 0", [](SpatialDesignSpec& s) { s.primitives[2].height = 0; },
         "primitive 2 has invalid cylinder dimensions"},
        {"cylinder infinite radius", [](SpatialDesignSpec& s) { s.primitives[2].radius = inf; },
         "primitive 2 has invalid cylinder dimensions"},
        {"box negative edge", [](SpatialDesignSpec& s) { s.primitives[0].size[1] = -1; },
         "primitive 0 has invalid box size"},
        {"box NaN edge", [](SpatialDesignSpec& s) { s.primitives[0].size[2] = nan; }, "primitive 0 has invalid box size"},
        {"position 1000000", [](SpatialDesignSpec& s) { s.primitives[1].position = {1000000, -1000000, 0}; }, ""},
        {"position 1000000.5", [](SpatialDesignSpec& s) { s.primitives[1].position[0] = 1000000.5; },
         "primitive 1 has invalid transform"},
        {"huge rotation", [](SpatialDesignSpec& s) { s.primitives[0].rotation[2] = -1e300; },
         "primitive 0 has invalid transform"},
        {"NaN rotation", [](SpatialDesignSpec& s) { s.primitives[0].rotation[0] = nan; },
         "primitive 0 has invalid transform"},
        {"only subtractions",
         [](SpatialDesignSpec& s) {
             // The primitives remain valid one by one; what fails is the set, which has nothing to
             // subtract from.
             for (auto& p : s.primitives) p.operation = "SUBTRACT";
         },
         "design cannot contain only subtractive primitives"},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh spec, because the change and the validator may both write to it.
        SpatialDesignSpec spec = validDesign();
        c.change(spec);
        Status s = validateSpatialDesign(spec);
        EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want) << c.name;
    }
}

TEST(SpatialDesign, EmptyUnitsBecomeMillimetresOnceNameAndPurposePass) {
    SpatialDesignSpec spec = validDesign();
    // The validator checks name and purpose, then fills in units, then checks the count. With no
    // primitives it fails after writing mm, so a refused spec may still have been changed; with a
    // blank name it stops sooner and units stay empty. A unit already given, such as in, is kept.
    spec.primitives.clear();
    EXPECT_FALSE(validateSpatialDesign(spec).ok());
    EXPECT_EQ(spec.units, "mm");
    spec.units = "";
    spec.name = "";
    EXPECT_FALSE(validateSpatialDesign(spec).ok());
    EXPECT_EQ(spec.units, "");
    spec = validDesign();
    spec.units = "in";
    ASSERT_TRUE(validateSpatialDesign(spec).ok());
    EXPECT_EQ(spec.units, "in");
}

TEST(SpatialDesign, BuiltInDesignFollowsTheProjectsWords) {
    struct Case {
        std::string name, objective, type;
        Vec3 box;
        std::vector<std::string> ids;
    };
    const std::vector<std::string> enclosure{"outer", "cavity", "mount1", "mount2", "mount3", "mount4"};
    const std::vector<std::string> tool{"handle", "head", "grip_core", "attachment"};
    const std::vector<std::string> generic{"base", "body", "slot", "hole1", "hole2", "hole3", "hole4"};
    // Name and objective are both searched without regard to case, and the Chinese words are
    // matched as they stand. Enclosure words win over handle words, so a tool handle in a
    // container becomes an enclosure; text matching neither gives the generic design. The ids tell
    // the designs apart where the bounding box cannot, since two of them share 140 by 90 by 50.
    const Case cases[] = {
        {"Cable box", "Design a container for field sensors", "ENCLOSURE_CONCEPT", {140, 90, 50}, enclosure},
        {"Sensor ENCLOSURE", "", "ENCLOSURE_CONCEPT", {140, 90, 50}, enclosure},
        {"收纳盒", "", "ENCLOSURE_CONCEPT", {140, 90, 50}, enclosure},
        {"Door", "A better door handle", "HAND_TOOL_CONCEPT", {170, 55, 30}, tool},
        {"A tool handle in a container", "", "ENCLOSURE_CONCEPT", {140, 90, 50}, enclosure},
        {"手柄", "", "HAND_TOOL_CONCEPT", {170, 55, 30}, tool},
        {"Linkage", "A 3D mechanism", "TOOL_OR_OBJECT_CONCEPT", {140, 90, 50}, generic},
    };
    for (const auto& c : cases) {
        ResearchProject project;
        project.project_kind = "SPATIAL_INVENTION";
        project.name = c.name;
        project.objective = c.objective;
        SpatialDesignSpec spec = fallbackSpatialDesign(project);
        EXPECT_EQ(spec.name, c.name + " Concept");
        EXPECT_EQ(spec.purpose, c.objective);
        EXPECT_EQ(spec.artifact_type, c.type) << c.name;
        EXPECT_EQ(spec.bounding_box, c.box) << c.name;
        std::vector<std::string> ids;
        for (const auto& p : spec.primitives) ids.push_back(p.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        Status s = validateSpatialDesign(spec);
        // An empty objective becomes an empty purpose, which the validator refuses even though the
        // geometry is complete.
        EXPECT_EQ(s.ok() ? "" : s.error().message(),
                  c.objective.empty() ? "spatial design requires name and purpose" : "")
            << c.name;
    }
}

// The whole text is compared, so key order and left-out fields count: boxes carry no radius or
// height, while cylinders keep a zero size. The cavity starts 3 mm in and measures 114 by 74,
// leaving 3 mm walls (120 - 3 - 114 = 3) and a 3 mm floor. It reaches 3 + 40 = 43, past the 40 mm
// top, so the box is open. The holes run from -1 to 7 and so pierce the floor, centred 12 mm from
// the sides (120 - 12 = 108, 80 - 12 = 68).
TEST(SpatialDesign, BuiltInEnclosureAsWritten) {
    ResearchProject project;
    project.name = "Cable box";
    project.objective = "Design a container for field sensors";
    EXPECT_EQ(*json::encode(fallbackSpatialDesign(project)),
              R"({"schema":"ZELK_SPATIAL_DESIGN_SPEC_V1","name":"Cable box Concept",)"
              R"("purpose":"Design a container for field sensors",)"
              R"("description":"Parametric three-dimensional concept generated by ZELK Tessary for simulation and review.",)"
              R"("units":"mm","artifact_type":"ENCLOSURE_CONCEPT","material":"Prototype polymer",)"
              R"("min_wall_thickness":2.4,"bounding_box":[140,90,50],"primitives":[)"
              R"({"id":"outer","type":"BOX","operation":"ADD","position":[0,0,0],"rotation":[0,0,0],"size":[120,80,40],"center":false},)"
              R"({"id":"cavity","type":"BOX","operation":"SUBTRACT","position":[3,3,3],"rotation":[0,0,0],"size":[114,74,40],"center":false},)"
              R"({"id":"mount1","type":"CYLINDER","operation":"SUBTRACT","position":[12,12,-1],"rotation":[0,0,0],"size":[0,0,0],"radius":2.5,"height":8,"center":false},)"
              R"({"id":"mount2","type":"CYLINDER","operation":"SUBTRACT","position":[108,12,-1],"rotation":[0,0,0],"size":[0,0,0],"radius":2.5,"height":8,"center":false},)"
              R"({"id":"mount3","type":"CYLINDER","operation":"SUBTRACT","position":[12,68,-1],"rotation":[0,0,0],"size":[0,0,0],"radius":2.5,"height":8,"center":false},)"
              R"({"id":"mount4","type":"CYLINDER","operation":"SUBTRACT","position":[108,68,-1],"rotation":[0,0,0],"size":[0,0,0],"radius":2.5,"height":8,"center":false}],)"
              R"("design_rationale":"A modular base, working body and attachment holes create a testable starting geometry. )"
              R"(Physical suitability requires engineering review.",)"
              R"("safety_notes":["Digital concept only","Do not use for load-bearing, medical, electrical or )"
              R"(safety-critical applications without professional validation"]})");
}

TEST(SpatialDesign, ModelRequestAndAnswers) {
    int status = 200;
    std::string answer;
    test::FakeServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    });
    App app;
    app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
    ResearchProject project;
    project.id = "p1";

    // A blank URL gives an empty list rather than an error, the same result as a model that
    // answers with no designs.
    app.config.research_model_url = " ";
    auto off = modelSpatialDesign(Context::background(), app, {}, project);
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off->empty());
    EXPECT_TRUE(server.requests().empty()) << "a blank URL asks nobody";

    app.config.research_model_url = server.url() + "/design";
    struct Case {
        int status;
        std::string answer;
        std::string want;  // "<n> designs", an error message, or "decode error"
    };
    // Decoding is looser than validation: designs with just a name are accepted and counted.
    // Status 201 serves as well as 200, and text after the first JSON value is ignored. 1e400 does
    // not fit a double and is refused while reading. The message for a 500 ends with the response
    // body, newline included.
    const Case cases[] = {
        {200, R"({"designs":[]})", "0 designs"},
        {201, R"({"designs":[{"name":"A"},{"name":"B"}]} trailing)", "2 designs"},
        {200, "not json", "decode error"},
        {200, R"({"designs":"many"})", "decode error"},
        {200, R"({"designs":[{"bounding_box":[1,2,1e400]}]})", "decode error"},
        {500, "model down\n", "spatial design model HTTP 500: model down\n"},
    };
    for (const auto& c : cases) {
        status = c.status;
        answer = c.answer;
        auto designs = modelSpatialDesign(Context::background(), app, {}, project);
        std::string got = designs.ok() ? std::to_string(designs->size()) + " designs" : designs.error().message();
        // The decoder's wording is left open; it is enough that the call fails.
        if (c.want == "decode error") {
            EXPECT_FALSE(designs.ok()) << c.answer;
        } else {
            EXPECT_EQ(got, c.want) << c.answer;
        }
    }
    // A short list in an answer fills the rest with zeros.
    status = 200;
    answer = R"({"designs":[{"name":"A","primitives":[{"type":"BOX","size":[1,2]}]}]})";
    auto designs = modelSpatialDesign(Context::background(), app, {}, project);
    ASSERT_TRUE(designs.ok());
    EXPECT_EQ((*designs)[0].primitives[0].size, (Vec3{1, 2, 0}));

    // back() is the latest request, from the short-list call above. That call passed no captures,
    // so evidence must be an empty array and not null. The request asks for at most 128 primitives
    // while the validator accepts 256, so an answer somewhat over the request can still pass.
    auto request = json::parse(server.requests().back().body);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->find("schema")->asString(), "ZELK_SPATIAL_INVENTION_REQUEST_V1");
    EXPECT_EQ(json::write(*request->find("constraints")),
              R"({"allowed_operations":["ADD","SUBTRACT"],"allowed_primitives":["BOX","CYLINDER","SPHERE"],)"
              R"("max_primitives":128,"must_include_safety_notes":true,"must_not_claim_physical_validation":true,)"
              R"("units":"mm"})");
    EXPECT_EQ(json::write(*request->find("evidence")), "[]");
    EXPECT_EQ(json::write(*request->find("required_output")),
              R"({"designs":"array of ZELK_SPATIAL_DESIGN_SPEC_V1"})");
    EXPECT_EQ(request->find("project")->find("id")->asString(), "p1");
}

}  // namespace
}  // namespace tessary
