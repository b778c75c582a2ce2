/*
 * Turns a spatial research project into parametric designs, OpenSCAD sources and, where OpenSCAD
 * is found, checked STL meshes. createSpatialArtifacts drives it in two passes: the first
 * validates each design and writes its files, the second compiles them and hands each artifact to
 * the sink, collecting experiment and knowledge records for the caller. The canonical JSON of a
 * design is the anchor: its hash names the files and links the artifact to the experiment. A
 * failed compilation is recorded as a result, while an invalid design or a sink error ends the
 * call.
 */
#include "research/spatial_artifacts.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include "core/stl.h"
#include "core/text.h"
#include "discovery/spatial_objective.h"
#include "json/canon.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "research/project_directory.h"
#include "platform/paths.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The summary a design keeps when findOpenSCAD finds no executable; no experiment is recorded
// then.
constexpr const char* sourceNotCompiled = "OpenSCAD source generated; mesh compiler not configured";
constexpr std::size_t failureOutputBytes = 300;

// The compile record: hashed into the design experiment, neither kept nor sent.
struct SpatialCompileRecord {
    std::string schema = "ZELK_SPATIAL_COMPILE_EXPERIMENT_V1";
    std::string project_id;
    std::string design_spec_sha256;
    std::string scad_sha256;
    std::string status;
    std::string output_sha256;
    std::string summary;

    // These names key the canonical JSON whose hash becomes output_manifest_sha256, so renaming,
    // adding or dropping one changes that hash for the same compilation.
    template <class V> void fields(V& v) {
        v("schema", schema);
        v("project_id", project_id);
        v("design_spec_sha256", design_spec_sha256);
        v("scad_sha256", scad_sha256);
        v("status", status);
        v("output_sha256", output_sha256);
        v("summary", summary);
    }
};

// Blanks and letter case are ignored, so " subtract " counts. Any other operation, an empty one
// included, makes the primitive additive.
bool isSubtractive(const SpatialPrimitive& p) { return toUpperASCII(trimSpace(p.operation)) == "SUBTRACT"; }

// The name as the header comment shows it: no byte can end the comment line or the source.
std::string commentText(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// The hash and the size describe the raw content, not its Base64 text, so a reader must decode
// data_base64 before comparing either.
DesignArtifactFile fileEntry(const std::string& name, const char* mime, const std::string& content) {
    DesignArtifactFile f;
    f.name = name;
    f.mime_type = mime;
    f.sha256 = shaHex(content);
    f.size_bytes = static_cast<std::int64_t>(content.size());
    f.data_base64 = base64Encode(content);
    return f;
}

// "design_01_0123456789ab"
std::string fileStem(std::size_t position, const std::string& specHash) {
    // The position is padded to at least two digits, and a larger one simply takes more. Even a
    // 20-digit position needs 7 + 20 + 1 characters and the terminator, 29 bytes in all, so the
    // buffer holds it.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "design_%02zu_", position);
    return prefix + specHash.substr(0, 12);
}

// The last line OpenSCAD printed, kept short: why it failed, in its words.
std::string lastOutputLine(const std::string& output) {
    // Trimming comes first, since output normally ends in a newline and the text after that
    // newline would be empty.
    std::string trimmed = trimSpace(output);
    const std::size_t lineStart = trimmed.find_last_of('\n');
    std::string line = lineStart == std::string::npos ? trimmed : trimmed.substr(lineStart + 1);
    // An overlong line keeps its last 300 bytes, not its first.
    return line.size() <= failureOutputBytes ? line : line.substr(line.size() - failureOutputBytes);
}

// One OpenSCAD run and its mesh check, as the records need them.
struct Compilation {
    std::string startedAt;
    // Stays -1 when the process could not be run at all, which tells that case from an exit code
    // of 0.
    std::int64_t exitCode = -1;
    bool passed = false;
    std::string summary;
    std::string outputSHA256;
    std::optional<std::string> mesh;  // the checked mesh
};

// Reads the mesh OpenSCAD wrote and checks it; the summary says what was found.
void checkMesh(const std::string& path, Compilation& c) {
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing, so a clean
    // exit without a mesh becomes a failed compilation with a summary.
    const auto size = fs::file_size(fsPath(path), ec);
    if (ec) {
        c.summary = "OpenSCAD exited cleanly but wrote no readable mesh: " + ec.message();
        return;
    }
    // The size is tested before readFile, so an oversized mesh is not loaded into memory just to
    // be rejected.
    if (size > meshInlineLimit) {
        c.summary = "OpenSCAD mesh of " + std::to_string(size) + " bytes exceeds the inline limit of " +
                    std::to_string(meshInlineLimit) + " bytes";
        return;
    }
    auto mesh = readFile(path);
    if (!mesh.ok()) {
        c.summary = "OpenSCAD exited cleanly but wrote no readable mesh: " + mesh.error().message();
        return;
    }
    auto triangles = validateSTL(*mesh);
    if (!triangles.ok()) {
        c.summary = triangles.error().message();
        return;
    }
    // passed and mesh are set together and only here; each earlier return leaves passed false and
    // mesh empty, which callers read as "no mesh to attach".
    c.passed = true;
    c.summary = "OpenSCAD compiled a validated STL with " + std::to_string(*triangles) + " triangles";
    c.mesh = std::move(*mesh);
}

Compilation runOpenSCAD(const Context& ctx, const std::string& executable, const std::string& scadPath,
                        const std::string& stlPath) {
    Compilation c;
    // A mesh left by an earlier run must never pass for this run's.
    std::error_code ignored;
    // The error is ignored because having no earlier mesh is the usual case.
    fs::remove(fsPath(stlPath), ignored);
    ExperimentOutput output;
    Command command;
    command.program = executable;
    command.args = {"-o", stlPath, scadPath};
    // Both streams go to one ExperimentOutput, so its hash covers normal and error output alike,
    // and the last line is found whichever stream carried it.
    command.out = command.err = &output;
    // The derived context adds the OpenSCAD time limit to whatever already bounds ctx, so one slow
    // design cannot use up an otherwise unlimited run. release is called once the process has
    // ended.
    auto [bounded, release] = Context::withTimeout(ctx, openSCADTimeLimit);
    c.startedAt = now();
    auto exit = runProcess(bounded, command);
    release();
    // Taken before the outcome is examined, so failed and stopped runs carry an output hash too.
    c.outputSHA256 = output.sha256();
    if (!exit.ok()) {
        c.summary = "OpenSCAD could not be run: " + exit.error().message();
    } else if (exit->stopped) {
        // A stopped process has an exit code as well. Testing stopped before the code keeps the
        // summary on the reason for the stop instead of reporting an ordinary OpenSCAD failure.
        c.exitCode = exit->code;
        c.summary = "OpenSCAD was stopped: " + exit->stopped->message();
    } else if (exit->code != 0) {
        c.exitCode = exit->code;
        c.summary = "OpenSCAD failed with exit code " + std::to_string(exit->code);
        if (auto why = lastOutputLine(output.summary()); !why.empty()) c.summary += ": " + why;
    } else {
        // Exit code 0 alone is not a pass: passed stays false until checkMesh has read and
        // validated the file. A record can therefore show exit code 0 with status FAILED.
        c.exitCode = 0;
        checkMesh(stlPath, c);
    }
    return c;
}

ExperimentRecord designExperiment(const ResearchProject& project, const std::string& executable,
                                  const std::string& specJSON, const std::string& specHash, const std::string& source,
                                  const Compilation& c) {
    // The compile record is filled first because the experiment stores its hash and reuses its
    // status, which keeps the two from disagreeing. The design hash serves as the input manifest,
    // so an experiment can be matched to its artifact through design_spec_sha256.
    SpatialCompileRecord compile;
    compile.project_id = project.id;
    compile.design_spec_sha256 = specHash;
    compile.scad_sha256 = shaHex(source);
    compile.status = c.passed ? "PASSED" : "FAILED";
    compile.output_sha256 = c.outputSHA256;
    compile.summary = c.summary;
    ExperimentRecord e;
    e.exit_code = c.exitCode;
    e.input_manifest_sha256 = specHash;
    e.name = "Parametric CAD compilation and mesh validation";
    // A record of texts only always has a canonical form.
    e.output_manifest_sha256 = shaHex(*canon::JSON(compile));
    e.project_id = project.id;
    // No time or output goes in, so the same design JSON with the same executable path gives the
    // same key on every run.
    e.reproducibility_key = shaHex(specJSON + executable);
    e.runner_sha256 = shaHex(executable);
    e.sandbox_backend = "OPENSCAD_AUDITED_PROCESS";
    e.started_at = c.startedAt;
    e.status = compile.status;
    e.summary = c.summary;
    // Read after the process and the mesh check, so the recorded span covers both.
    e.finished_at = now();
    return e;
}

KnowledgeRecord designKnowledge(const ResearchProject& project, const SpatialDesignSpec& spec,
                                const std::vector<std::string>& evidenceIDs, const std::string& summary) {
    KnowledgeRecord k;
    k.project_id = project.id;
    // A claim of blanks counts as none. designArtifact makes the same test, and the two must
    // change together, or a NOVEL_DISCOVERY record could accompany an UNASSESSED artifact.
    if (!trimSpace(spec.novelty_claim).empty()) {
        k.level = "NOVEL_DISCOVERY";
        k.statement = spec.novelty_claim +
                      " This remains a digital hypothesis and requires independent replication, counterexample "
                      "testing, multi-node validation, engineering analysis and physical testing.";
    } else {
        k.level = "DERIVED_RESULT";
        k.statement =
            "A provenance-linked parametric 3D concept was generated and passed structural schema and geometry "
            "validation. " +
            summary;
    }
    k.title = spec.name + " spatial design result";
    k.evidence_ids = evidenceIDs;
    k.supporting_count = static_cast<std::int64_t>(evidenceIDs.size());
    k.confidence = 0.72;
    k.scope = spec.purpose;
    k.limitations =
        "Digital geometry is not proof of physical safety, durability, usefulness, patentability or manufacturability.";
    k.hypothesis = spec.novelty_claim;
    // The three validation states start as PENDING whichever level was chosen, because nothing in
    // this stage carries out those validations.
    k.counterexample_status = k.multi_node_validation_status = k.full_model_regression_status = "PENDING";
    k.status = "PROPOSED";
    return k;
}

DesignArtifact designArtifact(const ResearchProject& project, const SpatialDesignSpec& spec,
                              const std::string& specHash, const std::vector<std::string>& evidenceIDs) {
    DesignArtifact a;
    a.project_id = project.id;
    a.name = spec.name;
    a.purpose = spec.purpose;
    a.description = spec.description;
    a.artifact_type = spec.artifact_type;
    a.units = spec.units;
    a.material = spec.material;
    a.bounding_box = spec.bounding_box;
    a.min_wall_thickness = spec.min_wall_thickness;
    a.design_spec_sha256 = specHash;
    a.source_evidence_ids = evidenceIDs;
    a.novelty_status = trimSpace(spec.novelty_claim).empty() ? "UNASSESSED" : "NOVEL_DISCOVERY_CANDIDATE";
    return a;
}

struct StageSettings {
    bool enabled = false;
    std::string openscadPath;
};

// Copies both settings under the shared lock and releases it on return, so the lock is not held
// through the model call and the compilations, and one run sees one consistent pair.
StageSettings stageSettings(const App& app) {
    std::shared_lock lock(app.mu);
    return {app.config.spatial_design_enabled, app.config.openscad_path};
}

// The result always has between one and maxDesignsPerAnswer designs, given that the limit is at
// least one. A model error is logged rather than returned, and an error or an empty answer is
// replaced by the single fallback design.
std::vector<SpatialDesignSpec> designsFor(const Context& ctx, const App& app,
                                          const std::vector<sourceCapture>& captures, const ResearchProject& project) {
    auto designs = modelSpatialDesign(ctx, app, captures, project);
    if (!designs.ok()) consoleLine("spatial design model: " + designs.error().message());
    if (!designs.ok() || designs->empty()) return {fallbackSpatialDesign(project)};
    if (designs->size() > maxDesignsPerAnswer) {
        consoleLine("spatial design model: designs ignored beyond the first " + std::to_string(maxDesignsPerAnswer) +
                    ": " + std::to_string(designs->size() - maxDesignsPerAnswer));
        designs->resize(maxDesignsPerAnswer);
    }
    return std::move(*designs);
}

// A validated design with its files written, ready to be built.
struct PreparedDesign {
    SpatialDesignSpec spec;
    std::string specJSON;
    std::string specHash;
    std::string source;
    std::string stem;  // absolute, without extension
};

// Validates the design at 0-based position i and writes its design file and OpenSCAD source.
Result<PreparedDesign> prepareDesign(SpatialDesignSpec spec, std::size_t i, const std::string& absoluteDir) {
    // The default schema is filled in before validation and hashing, so it is part of the JSON and
    // the hash.
    if (spec.schema.empty()) spec.schema = spatialDesignSchema;
    if (auto s = validateSpatialDesign(spec); !s.ok())
        return Error("design " + std::to_string(i) + " invalid: " + s.error().message(), s.error().kind());
    auto specJSON = canon::JSON(spec);
    if (!specJSON.ok()) return specJSON.error();
    PreparedDesign d;
    // The hash is taken before the JSON is moved away, and the source and stem are built before
    // spec is moved. Reordering these steps would read moved-from values.
    d.specHash = shaHex(*specJSON);
    d.specJSON = std::move(*specJSON);
    d.source = compileOpenSCAD(spec);
    // File names count from 1 while the error text above uses the 0-based i: the first design is
    // "design 0" in an error and "design_01_" on disk. The hash part gives a changed design new
    // file names.
    d.stem = joinPath(absoluteDir, fileStem(i + 1, d.specHash));
    d.spec = std::move(spec);
    (void)replaceFile(d.stem + ".design.json", d.specJSON, DirectorySync::byCaller);
    (void)replaceFile(d.stem + ".scad", d.source, DirectorySync::byCaller);
    // Both replacements leave the directory sync to the caller, so this one call serves the two
    // files.
    syncDirectory(d.stem);
    return d;
}

}  // namespace

std::string scadNumber(double n) {
    // The longest finite double has 309 digits before the point; with a sign, the point and 5
    // decimals that makes 316 characters, so 400 always suffice. to_chars ignores the locale,
    // which keeps the decimal separator a point, as OpenSCAD requires.
    std::array<char, 400> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n, std::chars_format::fixed, 5);
    std::string text(buf.data(), r.ptr);
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The zeros go first and then a bare point: 2.5 is written "2.50000" and becomes "2.5", while
    // 10 goes from "10.00000" through "10." to "10". The point stops the stripping before it
    // reaches the zeros of the whole part.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string scadVec(const Vec3& v) {
    return "[" + scadNumber(v[0]) + "," + scadNumber(v[1]) + "," + scadNumber(v[2]) + "]";
}

std::string primitiveSCAD(const SpatialPrimitive& p) {
    const std::string type = toUpperASCII(trimSpace(p.type));
    const std::string center = p.center ? "true" : "false";
    std::string shape;
    // The sphere takes no center argument because OpenSCAD always centres spheres on the origin.
    // For round shapes $fn=64 fixes the number of segments and overrides the $fa and $fs of the
    // header.
    if (type == "BOX") shape = "cube(" + scadVec(p.size) + ", center=" + center + ");";
    else if (type == "SPHERE") shape = "sphere(r=" + scadNumber(p.radius) + ", $fn=64);";
    else if (type == "CYLINDER")
        shape = "cylinder(h=" + scadNumber(p.height) + ", r=" + scadNumber(p.radius) + ", center=" + center +
                ", $fn=64);";
    // OpenSCAD applies the transform nearest the shape first, so the shape turns about its own
    // origin and is then moved. In the other order the rotation would swing it around the world
    // origin.
    return "translate(" + scadVec(p.position) + ") rotate(" + scadVec(p.rotation) + ") " + shape;
}

std::string compileOpenSCAD(const SpatialDesignSpec& spec) {
    std::vector<const SpatialPrimitive*> additive, subtractive;
    // The lists hold pointers into spec.primitives, and each keeps the order of the design.
    for (const auto& p : spec.primitives) (isSubtractive(p) ? subtractive : additive).push_back(&p);
    std::string out = "// ZELK_PARAMETRIC_SPATIAL_DESIGN_V1\n// " + commentText(spec.name) + "\n$fa=4; $fs=0.5;\n";
    if (!subtractive.empty()) out += "difference(){\n";
    // difference() subtracts every child after the first, so two or more additive shapes must be
    // joined into one child. With additive A and B and subtractive C the result is difference(){
    // union(){ A B } C }; without the union, B would be cut from A.
    if (additive.size() >= 2) out += "union(){\n";
    for (const auto* p : additive) out += "  " + primitiveSCAD(*p) + "\n";
    if (additive.size() >= 2) out += "}\n";
    for (const auto* p : subtractive) out += "  " + primitiveSCAD(*p) + "\n";
    if (!subtractive.empty()) out += "}\n";
    return out;
}

std::optional<std::string> findOpenSCAD(const std::string& configured, const Environment& env) {
    // Candidates are tried in order: the configured path, the two Windows install folders, and
    // findProgram last. An empty configured path stays in the list and is skipped by the loop.
    std::vector<std::string> candidates{trimSpace(configured)};
    if (auto dir = trimSpace(env("ProgramFiles")); !dir.empty())
        candidates.push_back(joinPath(dir, {"OpenSCAD", "openscad.exe"}));
    if (auto dir = trimSpace(env("LOCALAPPDATA")); !dir.empty())
        candidates.push_back(joinPath(dir, {"Programs", "OpenSCAD", "openscad.exe"}));
    for (const auto& c : candidates) {
        std::error_code ec;
        if (!c.empty() && fs::exists(fsPath(c), ec)) return c;
    }
    auto found = findProgram("openscad");
    if (!found.ok()) return std::nullopt;
    return *found;
}

Result<std::int64_t> validateSTL(std::string_view content) {
    if (content.size() < 15) return Error("STL is too small");
    // The binary reading goes first because a binary STL may also begin with "solid", so the
    // opening word cannot tell the formats apart. The text search runs when this gives no count.
    if (auto count = binarySTLTriangles(content)) return std::int64_t{*count};
    // Horspool search for "facet normal" in any letter case; the skip table holds both cases.
    static constexpr std::string_view word = "facet normal";
    constexpr std::size_t last = word.size() - 1;
    // Each entry is the distance from a character's last place before the end of the word to that
    // end: "f" gives 11, "t" gives 7, and "a", which occurs twice, keeps the smaller 1. A
    // character found only at the end, like "l", or not at all gives 12.
    static const auto skip = [] {
        std::array<std::size_t, 256> table;
        table.fill(word.size());
        for (std::size_t i = 0; i < last; ++i) {
            table[static_cast<unsigned char>(word[i])] = last - i;
            table[static_cast<unsigned char>(toUpperASCII(word.substr(i, 1))[0])] = last - i;
        }
        return table;
    }();
    // A letter of the word matches in either case, its blank only as itself.
    const auto matches = [](unsigned char c, char wanted) { return (wanted == ' ' ? c : (c | 0x20)) == wanted; };
    std::int64_t count = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    for (std::size_t at = 0; at + word.size() <= content.size();) {
        const unsigned char tail = data[at + last];
        // Setting bit 0x20 turns "L" (0x4C) into "l" (0x6C). The blank is exempt because a zero
        // byte would otherwise become 0x20 and match it.
        if (matches(tail, word[last])) {
            std::size_t i = 0;
            while (i < last && matches(data[at + i], word[i])) ++i;
            if (i == last) {
                ++count;
                // Occurrences cannot overlap, since "f" stands only at the start of the word, so
                // the whole word can be skipped.
                at += word.size();
                continue;
            }
        }
        // Used after any mismatch, even one found further left. The smallest entry is 1, so the
        // search always moves on.
        at += skip[tail];
    }
    if (count == 0) return Error("STL has no triangles");
    return count;
}

Result<SpatialArtifacts> createSpatialArtifacts(const Context& ctx, const App& app,
                                                const std::vector<sourceCapture>& captures,
                                                const ResearchProject& project, const ArtifactSink& sink) {
    const StageSettings settings = stageSettings(app);
    // A disabled stage or a project without a spatial objective gives an empty result, not an
    // error.
    if (!settings.enabled || !isSpatialObjective(project)) return SpatialArtifacts{};
    auto designs = designsFor(ctx, app, captures, project);
    auto dir = makeProjectDirectory(app.home, "designs", project.id);
    if (!dir.ok()) return dir.error();
    const std::string absoluteDir = absolutePath(*dir);
    std::vector<std::string> evidenceIDs;
    for (const auto& c : captures)
        if (!c.evidence.id.empty()) evidenceIDs.push_back(c.evidence.id);

    // All designs are prepared before any is compiled, so an invalid one ends the call before the
    // sink has received anything. Files already written for earlier designs stay on disk.
    std::vector<PreparedDesign> prepared;
    for (std::size_t i = 0; i < designs.size(); ++i) {
        auto d = prepareDesign(std::move(designs[i]), i, absoluteDir);
        if (!d.ok()) return d.error();
        prepared.push_back(std::move(*d));
    }

    SpatialArtifacts out;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        // Checked between designs. A passed deadline ends the loop but not the call with an error:
        // what was built so far is still returned.
        if (ctx.done()) {
            consoleLine("spatial design: run deadline passed; designs not built: " +
                        std::to_string(prepared.size() - i));
            break;
        }
        const PreparedDesign& d = prepared[i];
        DesignArtifact artifact = designArtifact(project, d.spec, d.specHash, evidenceIDs);
        // Only the file name enters the artifact, so the absolute local directory in stem is not
        // exposed there.
        const std::string name = pathText(fsPath(d.stem).filename());
        artifact.files = {fileEntry(name + ".design.json", "application/json", d.specJSON),
                          fileEntry(name + ".scad", "application/x-openscad", d.source)};
        std::string summary = sourceNotCompiled;
        if (auto executable = findOpenSCAD(settings.openscadPath)) {
            Compilation c = runOpenSCAD(ctx, *executable, d.stem + ".scad", d.stem + ".stl");
            summary = c.summary;
            if (c.mesh) {
                artifact.files.push_back(fileEntry(name + ".stl", "model/stl", *c.mesh));
                c.mesh.reset();  // its Base64 copy is all the artifact needs
                artifact.geometry_validation_status = "MESH_VALIDATED";
                artifact.manufacturability_status = "DIGITAL_PROTOTYPE_READY";
            }
            // Recorded for failed runs too, so each attempt leaves a trace; the artifact then goes
            // out with just its design file and source.
            out.experiments.push_back(designExperiment(project, *executable, d.specJSON, d.specHash, d.source, c));
        }
        out.knowledge.push_back(designKnowledge(project, d.spec, evidenceIDs, summary));
        // Each artifact is handed over as soon as it is built, so this loop holds the Base64 files
        // of one design at a time.
        if (auto s = sink(artifact); !s.ok()) return s.error();
    }
    return out;
}

}  // namespace tessary
