/*
 * Checks the path from a spatial project to OpenSCAD source, a mesh verdict, files on disk and the
 * records that createSpatialArtifacts returns. The early tests call the number, source, STL and
 * program-search functions directly; the later ones use DesignFixture, which joins a temporary
 * home with shell scripts acting as OpenSCAD, and some add a local fake model server. A test sets
 * project, captures and config first, then runs the stage and compares its results with the files
 * left behind. PATH and captured standard output belong to the whole process, so these tests
 * cannot run side by side inside one process.
 */
#include "research/spatial_artifacts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "json/canon.h"
#include "json/parse.h"
#include "platform/files.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH for the life of the object; restored afterwards.
class ScopedPath {
public:
    // The old value is copied before setenv runs, since the pointer from getenv may stop being
    // valid once the variable changes. An unset PATH is kept as an empty string, because a
    // std::string cannot be built from null.
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// A binary STL of n triangles whose header count says count.
std::string binarySTL(std::uint32_t count, std::size_t n) {
    // An 80-byte header, a four-byte count and 50 bytes for a triangle give 84 + 50 * n bytes.
    // Passing a count that differs from n makes a file whose size contradicts its header.
    std::string out(80, 'h');
    // The count goes out low byte first, whatever the host's byte order: 1000 is 0x3e8, so the
    // bytes are e8 03 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xff);
    return out + std::string(50 * n, '\0');
}

// n copies of text, separated by separator.
std::string repeated(const std::string& text, int n, const std::string& separator = ",") {
    std::string out;
    // The separator goes in front of every copy but the first, so a list built this way has no
    // trailing comma, which JSON would refuse.
    for (int i = 0; i < n; ++i) out += (i ? separator : "") + text;
    return out;
}

std::string asciiSTL(int facets, const std::string& word = "facet normal") {
    std::string out = "solid demo\n";
    for (int i = 0; i < facets; ++i) out += "  " + word + " 0 0 1\n    outer loop\n    endloop\n  endfacet\n";
    return out + "endsolid demo\n";
}

// What the stage made: the artifacts its sink took, in order, then the records it returned.
struct Made {
    std::vector<DesignArtifact> artifacts;
    std::vector<KnowledgeRecord> knowledge;
    std::vector<ExperimentRecord> experiments;
};

// A node home, a spatial project and OpenSCAD stand-ins written as scripts.
struct DesignFixture {
    DesignFixture() {
        app.home = dir.str("home");
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.config.openscad_path = dir.str("no-openscad-here");
        project.id = "design-1";
        project.name = "Cable box";
        project.objective = "Design a container for field sensors";
        project.project_kind = "SPATIAL_INVENTION";
    }
    // An OpenSCAD stand-in: $2 is the mesh path, $3 the source.
    void openscad(const std::string& body) {
        dir.write("openscad.sh", "#!/bin/sh\n" + body);
        ::chmod(dir.str("openscad.sh").c_str(), 0755);
        app.config.openscad_path = dir.str("openscad.sh");
    }
    // Made is filled from two sides: artifacts arrive through the sink while the stage is working,
    // records come with its return value. On an error the artifacts gathered so far are dropped,
    // so a test that needs to know about them looks at the disk.
    Result<Made> run(const Context& ctx = Context::background()) {
        Made made;
        testing::internal::CaptureStdout();
        auto stage = createSpatialArtifacts(ctx, app, captures, project, [&](const DesignArtifact& a) {
            made.artifacts.push_back(a);
            return Status{};
        });
        // The capture ends before the error is looked at, so that a failed run also hands over its
        // output and leaves standard output restored for the next capture.
        console = testing::internal::GetCapturedStdout();
        if (!stage.ok()) return stage.error();
        made.knowledge = std::move(stage->knowledge);
        made.experiments = std::move(stage->experiments);
        return made;
    }
    std::string designDir() const { return app.home + "/designs/" + project.id; }
    std::vector<std::string> filesOnDisk() const {
        std::vector<std::string> names;
        if (fs::exists(designDir()))
            for (const auto& e : fs::directory_iterator(designDir())) names.push_back(e.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted to make comparisons
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // dir has to stay above emptyPath: members are built in declaration order and emptyPath reads
    // dir. Destruction goes the other way, so PATH is restored before dir is destroyed.
    test::TempDir dir;
    // No "openscad" on the search path unless a test adds one; the stand-ins name their tools
    // by full path.
    ScopedPath emptyPath{dir.str()};
    App app;
    ResearchProject project;
    std::vector<sourceCapture> captures;
    std::string console;
};

TEST(SpatialSource, ScadNumbers) {
    const std::pair<double, const char*> cases[] = {
        {120, "120"},        {2.5, "2.5"},      {0.123456, "0.12346"}, {-1, "-1"},
        {0, "0"},            {-0.000001, "-0"}, {-0.0, "-0"},          {1000000, "1000000"},
        {100.10, "100.1"},   {0.000004, "0"},   {-2.333339, "-2.33334"}, {1e-300, "0"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(scadNumber(n), want) << n;
    EXPECT_EQ(scadVec({0, 90, -0.5}), "[0,90,-0.5]");
}

// Type names are trimmed and matched without regard to case. Translate and rotate are written even
// when zero, with translate outermost, so OpenSCAD turns a shape about the origin first and moves
// it afterwards.
TEST(SpatialSource, Statements) {
    SpatialPrimitive handle;
    handle.type = "CYLINDER";
    handle.rotation = {0, 90, 0};
    handle.radius = 13;
    handle.height = 120;
    EXPECT_EQ(primitiveSCAD(handle), "translate([0,0,0]) rotate([0,90,0]) cylinder(h=120, r=13, center=false, $fn=64);");
    SpatialPrimitive ball;
    ball.type = " sphere ";
    ball.position = {1.5, -2, 3};
    ball.radius = 4.25;
    EXPECT_EQ(primitiveSCAD(ball), "translate([1.5,-2,3]) rotate([0,0,0]) sphere(r=4.25, $fn=64);");
    SpatialPrimitive block;
    block.type = "box";
    block.size = {10, 20, 30};
    block.center = true;
    EXPECT_EQ(primitiveSCAD(block), "translate([0,0,0]) rotate([0,0,0]) cube([10,20,30], center=true);");
}

// OpenSCAD's difference keeps its first child and removes the others from it, so the additive part
// has to come first whatever the order in the spec. For {a, cut, a} both additions go into one
// union ahead of the cut; a single addition needs no union, and without a cut there is no
// difference either.
TEST(SpatialSource, GroupsAndTheHeaderComment) {
    SpatialPrimitive a;
    a.type = "BOX";
    a.operation = "ADD";
    a.size = {1, 1, 1};
    SpatialPrimitive cut = a;
    cut.operation = " subtract ";
    SpatialDesignSpec spec;
    spec.name = "One";
    spec.primitives = {a};
    const std::string header = "// ZELK_PARAMETRIC_SPATIAL_DESIGN_V1\n// One\n$fa=4; $fs=0.5;\n";
    const std::string cube = "translate([0,0,0]) rotate([0,0,0]) cube([1,1,1], center=false);";
    EXPECT_EQ(compileOpenSCAD(spec), header + "  " + cube + "\n");
    spec.primitives = {a, cut, a};
    EXPECT_EQ(compileOpenSCAD(spec), header + "difference(){\nunion(){\n  " + cube + "\n  " + cube + "\n}\n  " + cube +
                                         "\n}\n");
    spec.primitives = {cut, a};
    EXPECT_EQ(compileOpenSCAD(spec), header + "difference(){\n  " + cube + "\n  " + cube + "\n}\n");

    spec.primitives = {a};
    // The name lands in a // comment, where a line break would end the comment and turn the rest
    // into code. Newline, carriage return and NUL each become a space, so "} cube(500);" stays
    // inside the comment. The length 31 is given because the plain constructor would stop at the
    // NUL and lose the last two characters.
    spec.name = std::string("Evil\n} cube(500);\r// \"quoted\"\0x", 31);
    const std::string source = compileOpenSCAD(spec);
    EXPECT_EQ(source, "// ZELK_PARAMETRIC_SPATIAL_DESIGN_V1\n// Evil } cube(500); // \"quoted\" x\n$fa=4; $fs=0.5;\n  " +
                          cube + "\n");
}

TEST(SpatialMesh, TriangleCounts) {
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    };
    std::string zeroCount = binarySTL(0, 0);
    // 40 blanks, 12 characters of text and 28 blanks make an 80-byte header, and four zero bytes a
    // count of 0. The 84 bytes agree with a binary file of no triangles, yet the result is 1,
    // because a zero count leaves the decision to the text search.
    const std::string spelled = std::string(40, ' ') + "Facet Normal" + std::string(28, ' ') + std::string(4, '\0');
    // The smallest size accepted is 15 bytes, tried from both sides. A binary file of 1000
    // triangles measures 84 + 50 * 1000 = 50084 bytes; with 999 records it measures 50034,
    // disagrees with its count and has no facet text to fall back on. In the overlapping row the
    // search must start again at the second "facet".
    const Case cases[] = {
        {"10 bytes", "facet norm", "STL is too small"},
        {"14 bytes", "facet normal 1", "STL is too small"},
        {"15 bytes", "facet normal 12", "1"},
        {"binary of 1000", binarySTL(1000, 1000), "1000"},
        {"binary count off by one", binarySTL(1000, 999), "STL has no triangles"},
        {"84 bytes, count 0", zeroCount, "STL has no triangles"},
        {"84 bytes, count 0, spelled", spelled, "1"},
        {"ascii of 12, mixed case", asciiSTL(6) + asciiSTL(6, "FACET NORMAL"), "12"},
        {"words apart", asciiSTL(3, "facet  normal") + asciiSTL(1, "facet\nnormal"), "STL has no triangles"},
        {"overlapping prefix", "facet facet normal normal", "1"},
    };
    for (const auto& c : cases) {
        auto got = validateSTL(c.content);
        EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().message(), c.want) << c.name;
    }
}

// Candidates are tried in order: configured path, ProgramFiles, LOCALAPPDATA, then PATH. PATH
// holds a program from the start, so the earlier expectations also show that the other places win
// over it.
TEST(SpatialMesh, FindOpenSCAD) {
    test::TempDir dir;
    dir.write("configured", "");
    dir.write("pf/OpenSCAD/openscad.exe", "");
    dir.write("local/Programs/OpenSCAD/openscad.exe", "");
    dir.write("bin/openscad", "#!/bin/sh\n");
    ::chmod(dir.str("bin/openscad").c_str(), 0755);
    std::map<std::string, std::string> vars;
    Environment env = [&](const std::string& name) { return vars.count(name) ? vars[name] : std::string(); };
    ScopedPath path(dir.str("bin"));

    EXPECT_EQ(findOpenSCAD("  " + dir.str("configured") + " ", env), dir.str("configured"));
    vars["ProgramFiles"] = " " + dir.str("pf");
    vars["LOCALAPPDATA"] = dir.str("local");
    EXPECT_EQ(findOpenSCAD(dir.str("missing"), env), dir.str("pf") + "/OpenSCAD/openscad.exe");
    vars["ProgramFiles"] = dir.str("nothing");
    EXPECT_EQ(findOpenSCAD("", env), dir.str("local") + "/Programs/OpenSCAD/openscad.exe");
    vars.clear();
    EXPECT_EQ(findOpenSCAD("", env), dir.str("bin") + "/openscad");
    // none is built after path and so destroyed before it, which lets path restore the value the
    // test began with. No openscad lies directly in pf, and vars is empty, so no candidate
    // remains.
    ScopedPath none(dir.str("pf"));
    EXPECT_EQ(findOpenSCAD(dir.str("missing"), env), std::nullopt);
}

TEST(SpatialArtifacts, WithoutOpenSCADTheSourceStands) {
    DesignFixture f;
    sourceCapture withID, withoutID;
    withID.evidence.id = "ev-1";
    f.captures = {withoutID, withID};
    auto made = f.run();
    ASSERT_TRUE(made.ok()) << made.error().message();
    ASSERT_EQ(made->artifacts.size(), 1u);
    EXPECT_TRUE(made->experiments.empty());
    const auto& a = made->artifacts[0];
    const SpatialDesignSpec builtIn = fallbackSpatialDesign(f.project);
    const std::string specJSON = *canon::JSON(builtIn);
    // The stem holds the design's position, counted from 1, and the first 12 hex digits of the
    // spec's hash. Equal specs in one run therefore differ by position, and the same spec in a
    // later run gets the same name again.
    const std::string stem = "design_01_" + shaHex(specJSON).substr(0, 12);
    EXPECT_EQ(f.filesOnDisk(), (std::vector<std::string>{stem + ".design.json", stem + ".scad"}));
    EXPECT_EQ(fileMode(f.designDir()), 0700);
    ASSERT_EQ(a.files.size(), 2u);
    const std::pair<const char*, std::string> want[] = {{"application/json", specJSON},
                                                        {"application/x-openscad", compileOpenSCAD(builtIn)}};
    // The spec comes first in files and the source second; a mesh, when there is one, comes third.
    // Other tests rely on these positions.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string onDisk = *readFile(f.designDir() + "/" + a.files[i].name);
        EXPECT_EQ(onDisk, want[i].second) << a.files[i].name;
        EXPECT_EQ(fileMode(f.designDir() + "/" + a.files[i].name), 0600);
        EXPECT_EQ(a.files[i].mime_type, want[i].first);
        EXPECT_EQ(a.files[i].sha256, shaHex(onDisk));
        EXPECT_EQ(a.files[i].size_bytes, static_cast<std::int64_t>(onDisk.size()));
        EXPECT_EQ(*base64Decode(a.files[i].data_base64), onDisk);
    }
    EXPECT_EQ(a.design_spec_sha256, shaHex(specJSON));
    EXPECT_EQ(a.geometry_validation_status, "PARAMETRIC_CAD_VALIDATED");
    EXPECT_EQ(a.manufacturability_status, "CONCEPT_REVIEW_REQUIRED");
    EXPECT_EQ(a.novelty_status, "UNASSESSED");
    EXPECT_EQ(a.source_evidence_ids, std::vector<std::string>{"ev-1"});
    EXPECT_EQ(a.project_id, "design-1");

    ASSERT_EQ(made->knowledge.size(), 1u);
    const auto& k = made->knowledge[0];
    EXPECT_EQ(k.level, "DERIVED_RESULT");
    EXPECT_EQ(k.title, "Cable box Concept spatial design result");
    EXPECT_EQ(k.statement,
              "A provenance-linked parametric 3D concept was generated and passed structural schema and geometry "
              "validation. OpenSCAD source generated; mesh compiler not configured");
    EXPECT_EQ(k.evidence_ids, std::vector<std::string>{"ev-1"});
    EXPECT_EQ(k.supporting_count, 1);
    EXPECT_EQ(k.hypothesis, "");
    EXPECT_EQ(k.counterexample_status, "PENDING");
    EXPECT_EQ(k.scope, f.project.objective);

    // Without a usable evidence id the run still succeeds, and the empty list is left out of the
    // JSON instead of being written as an empty array.
    f.captures = {withoutID};
    made = f.run();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(json::encode(made->artifacts[0])->find("source_evidence_ids"), std::string::npos);
    EXPECT_EQ(made->knowledge[0].supporting_count, 0);
}

// A failed compile does not fail the stage: it shows in the experiment's status, the file count
// and the artifact's two status fields. PASSED needs a clean exit and a valid mesh, so exit code 0
// also occurs in rows that fail.
TEST(SpatialArtifacts, OpenSCADOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        std::string summary;
        std::int64_t exitCode;
        std::string output;  // what the script prints
    };
    // The first script writes 80 header bytes, a count of \350\003\000\000 (232 + 3 * 256 = 1000)
    // and 50000 bytes of records, which agrees with 84 + 50 * 1000. In the last row 40M is 40 *
    // 1048576 = 41943040 bytes, above the limit of 33554432.
    const Case cases[] = {
        {"binary mesh", "printf 'working\\n'; /usr/bin/head -c 80 /dev/zero > \"$2\"; printf '\\350\\003\\000\\000' >> \"$2\"; "
                        "/usr/bin/head -c 50000 /dev/zero >> \"$2\"\n",
         "OpenSCAD compiled a validated STL with 1000 triangles", 0, "working\n"},
        {"10-byte mesh", "printf '0123456789' > \"$2\"\n", "STL is too small", 0, ""},
        {"no triangles", "printf 'solid nothing here\\n' > \"$2\"\n", "STL has no triangles", 0, ""},
        {"failure", "echo 'Parsing design'; echo 'ERROR: Parser error in line 3' >&2; exit 3\n",
         "OpenSCAD failed with exit code 3: ERROR: Parser error in line 3", 3,
         "Parsing design\nERROR: Parser error in line 3\n"},
        {"clean exit without a mesh", "exit 0\n",
         "OpenSCAD exited cleanly but wrote no readable mesh: No such file or directory", 0, ""},
        {"mesh beyond the inline limit", "/usr/bin/truncate -s 40M \"$2\"\n",
         "OpenSCAD mesh of 41943040 bytes exceeds the inline limit of 33554432 bytes", 0, ""},
    };
    for (const auto& c : cases) {
        DesignFixture f;
        f.openscad(c.script);
        auto made = f.run();
        ASSERT_TRUE(made.ok()) << c.name << ": " << made.error().message();
        ASSERT_EQ(made->experiments.size(), 1u) << c.name;
        const auto& e = made->experiments[0];
        const auto& a = made->artifacts[0];
        const bool passed = c.summary.starts_with("OpenSCAD compiled");
        EXPECT_EQ(e.summary, c.summary) << c.name;
        EXPECT_EQ(e.status, passed ? "PASSED" : "FAILED") << c.name;
        EXPECT_EQ(e.exit_code, c.exitCode) << c.name;
        EXPECT_EQ(a.files.size(), passed ? 3u : 2u) << c.name;
        EXPECT_EQ(a.geometry_validation_status, passed ? "MESH_VALIDATED" : "PARAMETRIC_CAD_VALIDATED") << c.name;
        EXPECT_EQ(a.manufacturability_status, passed ? "DIGITAL_PROTOTYPE_READY" : "CONCEPT_REVIEW_REQUIRED") << c.name;
        EXPECT_TRUE(made->knowledge[0].statement.ends_with(c.summary)) << c.name;

        const std::string runner = f.app.config.openscad_path;
        const std::string specJSON = *canon::JSON(fallbackSpatialDesign(f.project));
        EXPECT_EQ(e.name, "Parametric CAD compilation and mesh validation");
        EXPECT_EQ(e.sandbox_backend, "OPENSCAD_AUDITED_PROCESS");
        EXPECT_EQ(e.project_id, "design-1");
        // The hash covers the text of the runner's path, not the bytes of the program, so the same
        // script at another path would give another value.
        EXPECT_EQ(e.runner_sha256, shaHex(runner));
        EXPECT_EQ(e.input_manifest_sha256, shaHex(specJSON));
        EXPECT_EQ(e.reproducibility_key, shaHex(specJSON + runner));
        // The manifest is spelled out by hand because its hash depends on the exact bytes: keys in
        // alphabetical order and no blanks. output_sha256 covers both output streams, as the
        // failure row shows. Summaries go in unescaped, so a row's summary must not hold a quote
        // or backslash.
        const std::string compile =
            R"({"design_spec_sha256":")" + shaHex(specJSON) + R"(","output_sha256":")" + shaHex(c.output) +
            R"(","project_id":"design-1","scad_sha256":")" + a.files[1].sha256 +
            R"(","schema":"ZELK_SPATIAL_COMPILE_EXPERIMENT_V1","status":")" + e.status + R"(","summary":")" +
            c.summary + R"("})";
        EXPECT_EQ(e.output_manifest_sha256, shaHex(compile)) << c.name;
        EXPECT_LE(e.started_at, e.finished_at);
        if (passed) {
            EXPECT_EQ(a.files[2].mime_type, "model/stl");
            EXPECT_EQ(a.files[2].sha256, shaHex(*readFile(f.designDir() + "/" + a.files[2].name)));
        }
    }
}

// A file without execute permission is recorded with exit code -1, and a program killed at the
// deadline with 137, which is 128 plus signal 9. Either way the stage returns an experiment rather
// than an error.
TEST(SpatialArtifacts, OpenSCADThatCannotStartOrNeverEnds) {
    DesignFixture f;
    f.openscad("exit 0\n");
    ::chmod(f.app.config.openscad_path.c_str(), 0644);
    auto made = f.run();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->experiments[0].exit_code, -1);
    EXPECT_TRUE(made->experiments[0].summary.starts_with("OpenSCAD could not be run: ")) << made->experiments[0].summary;

    f.openscad("/usr/bin/sleep 30\n");
    // The 300 ms leave time to reach the compiler, so the deadline strikes during the sleep. The
    // 10 s bound lies well below the 30 s sleep and fails if the stage waits for the script to
    // finish by itself.
    auto [ctx, release] = Context::withTimeout(Context::background(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    made = f.run(ctx);
    release();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->experiments[0].status, "FAILED");
    EXPECT_EQ(made->experiments[0].exit_code, 137);
    EXPECT_EQ(made->experiments[0].summary, "OpenSCAD was stopped: context deadline exceeded");
}

// Both runs use the same spec and so the same mesh path, where the first mesh still lies when the
// second begins. The second script exits with 0 and writes nothing; taking the old file would
// report PASSED with three files.
TEST(SpatialArtifacts, AStaleMeshIsNeverTaken) {
    DesignFixture f;
    f.openscad("printf 'solid a\\nfacet normal 0 0 1\\n' > \"$2\"\n");
    ASSERT_EQ(f.run()->experiments[0].status, "PASSED");
    f.openscad("exit 0\n");
    auto made = f.run();
    EXPECT_EQ(made->experiments[0].status, "FAILED");
    EXPECT_EQ(made->artifacts[0].files.size(), 2u);
}

// An unusable reply and an invalid design are treated differently. Failures of status, size or
// decoding, like an empty list, lead to the built-in design and a successful run; a decoded design
// that breaks a rule fails the whole stage.
TEST(SpatialArtifacts, ModelDesignsAndTheirFailures) {
    int status = 200;
    std::string answer;
    test::FakeServer model([&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    });
    const std::string good =
        R"({"name":"Clip","purpose":"Hold a cable","min_wall_thickness":1.2,"bounding_box":[20,10,5],)"
        R"("novelty_claim":" Snap fit without tools.","primitives":[{"type":"box","operation":"add","size":[20,10,5]}]})";
    const std::string bad = R"({"name":"Bad","purpose":"x","min_wall_thickness":1,"bounding_box":[1,1,1],)"
                            R"("primitives":[{"type":"SPHERE","operation":"ADD","radius":-1}]})";
    struct Case {
        const char* name;
        int status;
        std::string answer;
        std::string want;     // the stage's error, or the names of the designs made
        std::string console;  // what the stage prints
        std::size_t onDisk;   // design files left behind
    };
    const std::string many = R"(,"primitives":[)" + [] {
        std::string list;
        for (int i = 0; i < 257; ++i) list += std::string(i ? "," : "") + R"({"type":"SPHERE","operation":"ADD","radius":1})";
        return list;
    }() + "]}";
    // Designs are validated as they are reached: with the second of three invalid, the first has
    // already left its two files. The error counts designs from 0. 1e308 is a finite double and
    // fails validation, while 1e400 does not fit and fails decoding. Dropping three characters
    // from good removes "}]}", so a position can be added to its primitive. The last answer is 14
    // characters of JSON plus blanks, exactly 16 MiB, and is already refused.
    const Case cases[] = {
        {"three designs, the second invalid", 200, R"({"designs":[)" + good + "," + bad + "," + good + "]}",
         "design 1 invalid: primitive 0 has invalid sphere radius", "", 2},
        {"257 primitives", 200,
         R"({"designs":[{"name":"N","purpose":"P","min_wall_thickness":1,"bounding_box":[1,1,1])" + many + "]}",
         "design 0 invalid: spatial design primitive count must be 1-256", "", 0},
        {"huge coordinates", 200, R"({"designs":[)" + good.substr(0, good.size() - 3) + R"(,"position":[1e308,0,0]}]}]})",
         "design 0 invalid: primitive 0 has invalid transform", "", 0},
        {"two good designs", 200, R"({"designs":[)" + good + "," + good + "]}", "Clip|Clip|", "", 4},
        {"twenty designs", 200, R"({"designs":[)" + repeated(good, 20) + "]}", repeated("Clip|", 16, ""),
         "spatial design model: designs ignored beyond the first 16: 4\n", 32},
        {"no design", 200, R"({"designs":[]})", "Cable box Concept|", "", 2},
        {"not JSON", 200, "<html>", "Cable box Concept|", "spatial design model: ", 2},
        {"wrong types", 200, R"({"designs":[{"name":7}]})", "Cable box Concept|", "spatial design model: ", 2},
        {"model down", 503, "busy", "Cable box Concept|",
         "spatial design model: spatial design model HTTP 503: busy\n", 2},
        {"unknown type", 200, R"({"designs":[{"name":"N","purpose":"P","min_wall_thickness":1,"bounding_box":[1,1,1],)"
                              R"("primitives":[{"type":"PYRAMID","operation":"ADD"}]}]})",
         "design 0 invalid: primitive 0 has unsupported type PYRAMID", "", 0},
        {"number out of range", 200, R"({"designs":[{"name":"N","bounding_box":[1,1,1e400]}]})", "Cable box Concept|",
         "spatial design model: ", 2},
        {"16 MiB answer", 200, R"({"designs":[]})" + std::string((16u << 20) - 14, ' '), "Cable box Concept|",
         "spatial design model: response exceeds configured limit\n", 2},
    };
    for (const auto& c : cases) {
        DesignFixture f;
        f.app.config.research_model_url = model.url() + "/design";
        status = c.status;
        answer = c.answer;
        auto made = f.run();
        std::string got;
        if (!made.ok()) got = made.error().message();
        else
            for (const auto& a : made->artifacts) got += a.name + "|";
        EXPECT_EQ(got, c.want) << c.name;
        // An empty expectation is a prefix of whatever was printed, so the second condition
        // demands that both be empty or neither.
        EXPECT_TRUE(f.console.starts_with(c.console) && (c.console.empty() == f.console.empty())) << c.name << ": "
                                                                                                  << f.console;
        EXPECT_EQ(f.filesOnDisk().size(), c.onDisk) << c.name;
    }

    DesignFixture f;
    f.app.config.research_model_url = model.url() + "/design";
    status = 200;
    // good names neither units nor schema, so the mm and the schema checked below have been filled
    // in by the stage. Its novelty claim turns the result into a discovery candidate and is kept
    // as sent, leading blank included.
    answer = R"({"designs":[)" + good + "]}";
    auto made = f.run();
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->artifacts[0].novelty_status, "NOVEL_DISCOVERY_CANDIDATE");
    EXPECT_EQ(made->artifacts[0].units, "mm");
    EXPECT_EQ(made->knowledge[0].level, "NOVEL_DISCOVERY");
    EXPECT_EQ(made->knowledge[0].hypothesis, " Snap fit without tools.");
    EXPECT_EQ(made->knowledge[0].statement,
              " Snap fit without tools. This remains a digital hypothesis and requires independent replication, "
              "counterexample testing, multi-node validation, engineering analysis and physical testing.");
    auto onDisk = json::parse(*readFile(f.designDir() + "/" + made->artifacts[0].files[0].name));
    EXPECT_EQ(onDisk->find("schema")->asString(), "ZELK_SPATIAL_DESIGN_SPEC_V1") << "an empty schema is filled in";
}

// The script adds a line to runs at each compile, and the sink reads that file on arrival: one
// line at the first call, two at the second. A third line would mean that work went on after the
// refusal. The stage is called directly because the sink in DesignFixture::run accepts whatever it
// gets.
TEST(SpatialArtifacts, EachArtifactLeavesBeforeTheNextIsBuilt) {
    DesignFixture f;
    test::FakeServer model([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"designs":[)" + repeated(R"({"name":"Clip","purpose":"Hold","min_wall_thickness":1.2,)"
                                                    R"("bounding_box":[20,10,5],"primitives":[{"type":"box",)"
                                                    R"("operation":"add","size":[20,10,5]}]})",
                                                    3) +
                            "]}",
                        "application/json");
    });
    f.app.config.research_model_url = model.url() + "/design";
    f.openscad("echo built >> \"" + f.dir.str("runs") + "\"; printf 'solid a\\nfacet normal 0 0 1\\n' > \"$2\"\n");
    std::vector<std::string> runsAtArrival;
    auto refuseSecond = [&](const DesignArtifact&) -> Status {
        runsAtArrival.push_back(f.dir.read("runs"));
        if (runsAtArrival.size() == 2) return Error("refused");
        return {};
    };
    auto stage = createSpatialArtifacts(Context::background(), f.app, f.captures, f.project, refuseSecond);
    ASSERT_FALSE(stage.ok());
    EXPECT_EQ(stage.error().message(), "refused");
    EXPECT_EQ(runsAtArrival, (std::vector<std::string>{"built\n", "built\nbuilt\n"}));
    EXPECT_EQ(f.dir.read("runs"), "built\nbuilt\n") << "nothing is built after a refused artifact";

    // Once the run deadline has passed, no design is built.
    auto [ended, release] = Context::withTimeout(Context::background(), 1ms);
    // Sleeping past the 1 ms deadline makes sure the context has ended before the stage starts.
    // The model's answer would hold three designs, so the count of 1 shows that the built-in
    // design took its place. Only the end of the output is compared, since a line about the model
    // may precede it.
    std::this_thread::sleep_for(5ms);
    auto made = f.run(ended);
    release();
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_TRUE(made->artifacts.empty() && made->knowledge.empty() && made->experiments.empty());
    EXPECT_TRUE(f.console.ends_with("spatial design: run deadline passed; designs not built: 1\n")) << f.console;
    EXPECT_EQ(f.dir.read("runs"), "built\nbuilt\n");
}

// A disabled feature and an unsuitable project both give an empty success and create no designs
// directory. A bad id is an error instead, because it becomes part of the path: ../escape would
// lead out of designs into its parent.
TEST(SpatialArtifacts, OnlyForSpatialProjectsWhileEnabled) {
    DesignFixture f;
    f.app.config.spatial_design_enabled = false;
    auto made = f.run();
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->artifacts.empty() && made->knowledge.empty() && made->experiments.empty());
    f.app.config.spatial_design_enabled = true;
    f.project.project_kind = "RESEARCH";
    f.project.name = "Storage";
    f.project.objective = "Compare shelf layouts";
    made = f.run();
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->artifacts.empty());
    EXPECT_FALSE(fs::exists(f.app.home + "/designs"));

    f.project.project_kind = "SPATIAL_INVENTION";
    f.project.id = "../escape";
    made = f.run();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "project id \"../escape\" is not a plain directory name");
}

// The three built-in designs through the OpenSCAD the setup script installs.
TEST(SpatialArtifacts, BuiltInDesignsCompileWithOpenSCAD) {
    // The search has to come before the fixture, which replaces PATH for as long as it lives.
    auto installed = findProgram("openscad");
    if (!installed.ok()) GTEST_SKIP() << "openscad is not installed (scripts/setup.sh installs it)";
    DesignFixture f;
    f.app.config.openscad_path = *installed;
    for (const char* objective : {"A container for field sensors", "A door handle", "A 3D mechanism"}) {
        f.project.objective = objective;
        const auto start = std::chrono::steady_clock::now();
        auto made = f.run();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(made.ok()) << made.error().message();
        const auto& e = made->experiments.at(0);
        // The mesh exists as a third file after a pass, so this assertion has to come before
        // at(2).
        ASSERT_EQ(e.status, "PASSED") << objective << ": " << e.summary;
        const auto& mesh = made->artifacts[0].files.at(2);
        const std::string stl = *base64Decode(mesh.data_base64);
        std::size_t facets = 0;
        // Counting the closing words gives a number that does not depend on the stage's own count
        // of the opening ones, and it needs the mesh to be text. A plain box has 6 faces of two
        // triangles, 12 in all, so more than 12 means the other primitives changed the shape.
        for (std::size_t at = stl.find("endfacet"); at != std::string::npos; at = stl.find("endfacet", at + 1)) ++facets;
        EXPECT_GT(facets, 12u) << objective;
        EXPECT_EQ(e.summary, "OpenSCAD compiled a validated STL with " + std::to_string(facets) + " triangles");
        EXPECT_EQ(mesh.sha256, shaHex(*readFile(f.designDir() + "/" + mesh.name)));
        std::cout << objective << ": " << facets << " triangles, " << stl.size() << " bytes in " << took.count()
                  << " ms\n";
    }
}

}  // namespace
}  // namespace tessary
