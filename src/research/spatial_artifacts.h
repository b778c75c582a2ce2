// Design artifacts: validated design specifications turned into OpenSCAD source, an STL mesh
// compiled by OpenSCAD when it is installed, and the records a research run reports for them.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "platform/context.h"
#include "platform/environment.h"
#include "research/experiment.h"
#include "research/records.h"
#include "research/spatial_design.h"

namespace tessary {

// A mesh larger than this is not read nor sent inline: once in Base64 inside its artifact it
// would not fit a report the control plane accepts. Its design experiment is "FAILED" and
// the artifact carries the design and its source only.
inline constexpr std::uint64_t meshInlineLimit = std::uint64_t{32} << 20;
// However long the run may last, one design's OpenSCAD is killed (with its process group)
// after this long, so a design cannot hold the node for ever.
inline constexpr std::chrono::minutes openSCADTimeLimit{10};
// Designs taken from one answer of the research model service; the rest are ignored, so an
// answer of thousands of designs cannot hold the run for thousands of OpenSCAD runs and reports.
inline constexpr std::size_t maxDesignsPerAnswer = 16;

struct DesignArtifactFile {
    std::string name;  // without directory
    std::string mime_type;
    std::string sha256;
    std::int64_t size_bytes = 0;
    std::string download_url;
    std::string data_base64;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("name", name);
        v("mime_type", mime_type);
        v("sha256", sha256);
        v("size_bytes", size_bytes);
        v("download_url", download_url, omitEmpty);
        v("data_base64", data_base64, omitEmpty);
    }
};

// The payload of a "DESIGN_ARTIFACT" report.
struct DesignArtifact {
    std::string id;
    std::string project_id;
    std::string node_id;
    std::string name;
    std::string purpose;
    std::string description;
    std::string artifact_type;
    std::string units;
    std::string material;
    Vec3 bounding_box{};
    double min_wall_thickness = 0;
    std::string design_spec_sha256;
    std::vector<std::string> source_evidence_ids;
    std::string geometry_validation_status = "PARAMETRIC_CAD_VALIDATED";  // "MESH_VALIDATED" with a checked mesh
    std::string manufacturability_status = "CONCEPT_REVIEW_REQUIRED";     // "DIGITAL_PROTOTYPE_READY" likewise
    std::string safety_status = "DIGITAL_CONCEPT_ONLY";
    std::string novelty_status;
    std::vector<DesignArtifactFile> files;
    std::string status = "CANDIDATE";
    std::string created_at;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id, omitEmpty);
        v("project_id", project_id);
        v("node_id", node_id, omitEmpty);
        v("name", name);
        v("purpose", purpose);
        v("description", description);
        v("artifact_type", artifact_type);
        v("units", units);
        v("material", material, omitEmpty);
        v("bounding_box", bounding_box);
        v("min_wall_thickness", min_wall_thickness);
        v("design_spec_sha256", design_spec_sha256);
        v("source_evidence_ids", source_evidence_ids, omitEmpty);
        v("geometry_validation_status", geometry_validation_status);
        v("manufacturability_status", manufacturability_status);
        v("safety_status", safety_status);
        v("novelty_status", novelty_status);
        v("files", files);
        v("status", status);
        v("created_at", created_at, omitEmpty);
    }
};

// Fixed notation with five decimals, rounded, then trailing zeros and a trailing point
// dropped: 2.5 → "2.5", 0.123456 → "0.12346", -0.000001 → "-0".
std::string scadNumber(double n);
std::string scadVec(const Vec3& v);  // "[1,2.5,-0]"
// One OpenSCAD statement: translate, rotate and the shape its type names.
std::string primitiveSCAD(const SpatialPrimitive& p);
// The whole OpenSCAD source of a validated design: a header comment naming it (control
// characters in the name written as blanks, so the name cannot leave its comment line), the
// resolution settings, the additive primitives (united when several) and the subtractive ones
// cut from them.
std::string compileOpenSCAD(const SpatialDesignSpec& spec);

// The OpenSCAD executable: the configured path (trimmed), then the Windows install places
// under ProgramFiles and LOCALAPPDATA, the first that exists; otherwise "openscad" on PATH.
// None when there is none.
std::optional<std::string> findOpenSCAD(const std::string& configured, const Environment& env = processEnvironment());

// The triangle count of an STL mesh: binary when its header count matches its length exactly,
// otherwise the occurrences of "facet normal" in any letter case. Errors: "STL is too small",
// "STL has no triangles".
Result<std::int64_t> validateSTL(std::string_view content);

// Takes each design's artifact as soon as it is built, before the next design is built, so that
// only one mesh is held at a time; an error ends the stage with it.
using ArtifactSink = std::function<Status(const DesignArtifact&)>;

// What the spatial design stage gives a run to report once every artifact went to the sink,
// each list in design order.
struct SpatialArtifacts {
    std::vector<KnowledgeRecord> knowledge;
    std::vector<ExperimentRecord> experiments;  // one per OpenSCAD run
};

// For a spatial project while spatial_design_enabled is on: the designs of the research model
// service (a failure is printed on standard output; beyond maxDesignsPerAnswer they are ignored
// and one line says how many) or else the built-in one. All are validated and written to
// home/designs/<project id>/design_NN_<hash prefix>.design.json and .scad (0700 directory, 0600
// files; write failures are passed over) first; then, one design after another, each is
// compiled to .stl and checked when OpenSCAD is found, and its artifact goes to sink. ctx (the
// run deadline) and openSCADTimeLimit bound each OpenSCAD run; once ctx has ended no further
// design is built (one line on standard output says how many were not) and the stage returns
// what it built. Errors: the directory cannot be made, "design <n> invalid: <reason>" (0-based)
// for the first invalid design, before any artifact reaches sink, or the sink's error.
Result<SpatialArtifacts> createSpatialArtifacts(const Context& ctx, const App& app,
                                                const std::vector<sourceCapture>& captures,
                                                const ResearchProject& project, const ArtifactSink& sink);

}  // namespace tessary
