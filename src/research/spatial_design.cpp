/*
 * Turns a research project into candidate solid designs and checks them. modelSpatialDesign
 * encodes a request from the project and evidence digests, sends it through askResearchModelFor
 * and hands back the decoded designs, while fallbackSpatialDesign builds one design locally from
 * fixed primitives picked by words in the project's text. Neither route calls
 * validateSpatialDesign, so the caller must run it before using a design. Nothing here keeps state
 * between calls; validation may write to the design it is given.
 */
#include "research/spatial_design.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/model_service.h"
#include "core/text.h"
#include "discovery/unicode_text.h"
#include "research/synthesis.h"

namespace tessary {
namespace {

// Inclusive limit for each bounding box edge: 100000 passes, 100001 is refused.
constexpr double largestExtent = 100000;
constexpr double smallestWall = 0.2;
// Inclusive limit on the absolute value of each component, shared by positions and by rotations in
// degrees.
constexpr double largestTransform = 1000000;

// The isfinite test is needed for infinity, which is greater than 0; NaN fails both tests.
bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }

bool withinTransform(const Vec3& values) {
    return std::all_of(values.begin(), values.end(),
                       [](double v) { return std::isfinite(v) && std::fabs(v) <= largestTransform; });
}

// The index is 0-based, so a bad fourth primitive is reported as "primitive 3 ...".
std::string indexed(std::size_t i, const std::string& rest) {
    return "primitive " + std::to_string(i) + " " + rest;
}

// Checks the primitive on normalised copies of its type and operation, so " box " passes as "BOX"
// but stays " box " in the design. Later readers of those fields must trim and upper-case them
// again, as the "ADD" search in validateSpatialDesign does.
Status validatePrimitive(std::size_t i, const SpatialPrimitive& p) {
    const std::string type = toUpperASCII(trimSpace(p.type));
    const std::string operation = toUpperASCII(trimSpace(p.operation));
    if (type != "BOX" && type != "CYLINDER" && type != "SPHERE")
        return Error(indexed(i, "has unsupported type " + p.type));
    if (operation != "ADD" && operation != "SUBTRACT")
        return Error(indexed(i, "has unsupported operation " + p.operation));
    // Only the dimensions the type uses are checked, because the others normally stay at their
    // zero defaults: a BOX with radius 0 is valid, a SPHERE with radius 0 is not.
    if (type == "SPHERE" && !positiveFinite(p.radius)) return Error(indexed(i, "has invalid sphere radius"));
    if (type == "CYLINDER" && !(positiveFinite(p.radius) && positiveFinite(p.height)))
        return Error(indexed(i, "has invalid cylinder dimensions"));
    if (type == "BOX" && !std::all_of(p.size.begin(), p.size.end(), positiveFinite))
        return Error(indexed(i, "has invalid box size"));
    if (!withinTransform(p.position) || !withinTransform(p.rotation)) return Error(indexed(i, "has invalid transform"));
    return {};
}

// Limits told to the model service as part of the request. They enforce nothing themselves; the
// two lists have to agree with what validatePrimitive accepts, or the service would be invited to
// send designs that are then refused.
struct DesignConstraints {
    std::vector<std::string> allowed_operations{"ADD", "SUBTRACT"};
    std::vector<std::string> allowed_primitives{"BOX", "CYLINDER", "SPHERE"};
    // Lower than maxSpatialPrimitives, the 256 that validation applies, so an answer with 200
    // primitives still passes.
    std::int64_t max_primitives = 128;
    bool must_include_safety_notes = true;
    bool must_not_claim_physical_validation = true;
    std::string units = "mm";
    template <class V> void fields(V& v) {
        v("allowed_operations", allowed_operations);
        v("allowed_primitives", allowed_primitives);
        v("max_primitives", max_primitives);
        v("must_include_safety_notes", must_include_safety_notes);
        v("must_not_claim_physical_validation", must_not_claim_physical_validation);
        v("units", units);
    }
};

struct DesignOutputContract {
    std::string designs = "array of ZELK_SPATIAL_DESIGN_SPEC_V1";
    template <class V> void fields(V& v) { v("designs", designs); }
};

// Members are visited in name order, which fixes their order in the encoded request; a new member
// belongs at its alphabetical place in fields.
struct DesignRequest {
    DesignConstraints constraints;
    std::vector<EvidenceDigest> evidence;
    ResearchProject project;
    DesignOutputContract required_output;
    std::string schema = "ZELK_SPATIAL_INVENTION_REQUEST_V1";
    template <class V> void fields(V& v) {
        v("constraints", constraints);
        v("evidence", evidence);
        v("project", project);
        v("required_output", required_output);
        v("schema", schema);
    }
};

struct DesignAnswer {
    std::vector<SpatialDesignSpec> designs;
    template <class V> void fields(V& v) { v("designs", designs); }
};

// Leaves rotation, radius and height at zero; a zero radius or height is then omitted when the
// primitive is encoded.
SpatialPrimitive box(const char* id, const char* operation, Vec3 position, Vec3 size) {
    SpatialPrimitive p;
    p.id = id;
    p.type = "BOX";
    p.operation = operation;
    p.position = position;
    p.size = size;
    return p;
}

SpatialPrimitive cylinder(const char* id, const char* operation, Vec3 position, double radius, double height,
                          Vec3 rotation = {}) {
    SpatialPrimitive p;
    p.id = id;
    p.type = "CYLINDER";
    p.operation = operation;
    p.position = position;
    p.rotation = rotation;
    p.radius = radius;
    p.height = height;
    return p;
}

// The cavity leaves walls and a floor of 3 mm: 120 - 3 - 114 = 3 in x and 80 - 3 - 74 = 3 in y. It
// reaches z = 43, above the outer top at 40, so the box is open upwards without a leftover skin.
// The mount holes run from z = -1 to 7 to cut right through the floor.
std::vector<SpatialPrimitive> enclosurePrimitives() {
    return {box("outer", "ADD", {0, 0, 0}, {120, 80, 40}),
            box("cavity", "SUBTRACT", {3, 3, 3}, {114, 74, 40}),
            cylinder("mount1", "SUBTRACT", {12, 12, -1}, 2.5, 8),
            cylinder("mount2", "SUBTRACT", {108, 12, -1}, 2.5, 8),
            cylinder("mount3", "SUBTRACT", {12, 68, -1}, 2.5, 8),
            cylinder("mount4", "SUBTRACT", {108, 68, -1}, 2.5, 8)};
}

// Turning a cylinder 90 degrees about y lays its axis along x. The handle thus spans x = 0 to 120
// and overlaps the head, which starts at 112, so the two join into one solid 160 mm long. The grip
// core runs from x = 8 to 112, leaving the first 8 mm of the handle solid.
std::vector<SpatialPrimitive> handToolPrimitives() {
    return {cylinder("handle", "ADD", {0, 0, 0}, 13, 120, {0, 90, 0}),
            box("head", "ADD", {112, -25, -12}, {48, 50, 24}),
            cylinder("grip_core", "SUBTRACT", {8, 0, 0}, 5, 104, {0, 90, 0}),
            cylinder("attachment", "SUBTRACT", {136, -26, 0}, 4, 52, {90, 0, 0})};
}

// The body stands on the base at z = 8 and ends at 42. The slot starts at z = 15, leaving 7 mm of
// body beneath it, and runs past the top to 50 so that it opens upwards. The corner holes pass
// from z = -1 to 9 through the 8 mm base and stay clear of the body: the first reaches x = 15, the
// body begins at 25.
std::vector<SpatialPrimitive> genericPrimitives() {
    return {box("base", "ADD", {0, 0, 0}, {140, 90, 8}),
            box("body", "ADD", {25, 20, 8}, {90, 50, 34}),
            box("slot", "SUBTRACT", {40, 30, 15}, {60, 30, 35}),
            cylinder("hole1", "SUBTRACT", {12, 12, -1}, 3, 10),
            cylinder("hole2", "SUBTRACT", {128, 12, -1}, 3, 10),
            cylinder("hole3", "SUBTRACT", {12, 78, -1}, 3, 10),
            cylinder("hole4", "SUBTRACT", {128, 78, -1}, 3, 10)};
}

bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

// Stops at the first broken rule, so the order of the checks decides which error is reported.
// Units may already have been filled in when a later check fails.
Status validateSpatialDesign(SpatialDesignSpec& spec) {
    if (trimSpace(spec.name).empty() || trimSpace(spec.purpose).empty())
        return Error("spatial design requires name and purpose");
    if (spec.units.empty()) spec.units = "mm";
    if (spec.primitives.empty() || spec.primitives.size() > maxSpatialPrimitives)
        return Error("spatial design primitive count must be 1-256");
    if (!std::all_of(spec.bounding_box.begin(), spec.bounding_box.end(),
                     [](double v) { return positiveFinite(v) && v <= largestExtent; }))
        return Error("invalid design bounding box");
    if (!(std::isfinite(spec.min_wall_thickness) && spec.min_wall_thickness >= smallestWall))
        return Error("minimum wall thickness is too small");
    for (std::size_t i = 0; i < spec.primitives.size(); ++i)
        if (auto s = validatePrimitive(i, spec.primitives[i]); !s.ok()) return s;
    // Runs after each operation is known to be ADD or SUBTRACT, so finding no ADD means there is
    // no solid to cut from.
    if (std::none_of(spec.primitives.begin(), spec.primitives.end(),
                     [](const SpatialPrimitive& p) { return toUpperASCII(trimSpace(p.operation)) == "ADD"; }))
        return Error("design cannot contain only subtractive primitives");
    return {};
}

Result<std::string> spatialDesignRequest(const std::vector<sourceCapture>& captures, const ResearchProject& project) {
    DesignRequest request;
    request.project = project;
    request.evidence = evidenceDigests(captures);
    return json::encode(request);
}

// An empty list is not an error: it means the service gave no answer, or answered with no designs.
// Encoding and service failures come back as errors.
Result<std::vector<SpatialDesignSpec>> modelSpatialDesign(const Context& ctx, const App& app,
                                                          const std::vector<sourceCapture>& captures,
                                                          const ResearchProject& project) {
    auto request = spatialDesignRequest(captures, project);
    if (!request.ok()) return request.error();
    auto answer = askResearchModelFor<DesignAnswer>(app, *request, ctx, spatialDesignAnswer);
    if (!answer.ok()) return answer.error();
    if (!*answer) return std::vector<SpatialDesignSpec>{};
    return std::move((*answer)->designs);
}

// Needs a non-blank objective, since it becomes the purpose that validateSpatialDesign requires.
SpatialDesignSpec fallbackSpatialDesign(const ResearchProject& project) {
    SpatialDesignSpec spec;
    spec.schema = spatialDesignSchema;
    spec.name = project.name + " Concept";
    spec.purpose = project.objective;
    spec.description = "Parametric three-dimensional concept generated by ZELK Tessary for simulation and review.";
    spec.units = "mm";
    spec.material = "Prototype polymer";
    spec.min_wall_thickness = 2.4;
    // Envelope for the enclosure and generic shapes, which are at most 140 by 90 by 42 mm; the
    // hand tool branch replaces it.
    spec.bounding_box = {140, 90, 50};
    spec.design_rationale =
        "A modular base, working body and attachment holes create a testable starting geometry. Physical suitability "
        "requires engineering review.";
    spec.safety_notes = {
        "Digital concept only",
        "Do not use for load-bearing, medical, electrical or safety-critical applications without professional "
        "validation"};
    // The words below are lower case and matched as substrings of this lowered text. Enclosure
    // words are tried first, so "tool container" gives an enclosure.
    const std::string text = lowerUnicode(project.name + " " + project.objective);
    if (containsAny(text, {"盒", "箱", "container", "enclosure"})) {
        spec.artifact_type = "ENCLOSURE_CONCEPT";
        spec.primitives = enclosurePrimitives();
    } else if (containsAny(text, {"工具", "tool", "handle", "手柄"})) {
        spec.artifact_type = "HAND_TOOL_CONCEPT";
        spec.bounding_box = {170, 55, 30};
        spec.primitives = handToolPrimitives();
    } else {
        spec.artifact_type = "TOOL_OR_OBJECT_CONCEPT";
        spec.primitives = genericPrimitives();
    }
    return spec;
}

}  // namespace tessary
