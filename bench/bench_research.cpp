// Text extraction from a large page shaped like a real article and from crafted pages of the
// same size, one whole capture of such a page over loopback, and the design checks: the mesh
// count of a large ASCII mesh and the source of the largest design.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/html_text.h"
#include "loopback_server.h"
#include "research/capture.h"
#include "research/spatial_artifacts.h"

namespace {

using namespace tessary;

// At least size bytes: a head with styles and scripts, a navigation bar, then article sections whose
// paragraphs mix links, emphasis, code and character references, with inline scripts and an
// svg icon now and then, indented as page generators do.
std::string articlePage(std::size_t size) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
        "  <title>Passive heat sinks &mdash; a field guide</title>\n"
        "  <link rel=\"stylesheet\" href=\"/assets/site.css\">\n"
        "  <style>body{font-family:sans-serif;margin:0}nav a{padding:4px 8px}.note{color:#555}</style>\n"
        "  <script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments)}</script>\n"
        "</head>\n<body>\n  <nav class=\"top\">\n";
    for (int i = 0; i < 30; ++i)
        page += "    <a href=\"/section/" + std::to_string(i) + "\" class=\"nav-link\">Section " + std::to_string(i) +
                "</a>\n";
    page += "  </nav>\n  <main>\n";
    for (int section = 0; page.size() < size; ++section) {
        page += "    <section id=\"s" + std::to_string(section) + "\">\n      <h2>Fin geometry, part " +
                std::to_string(section) + "</h2>\n";
        for (int p = 0; p < 6; ++p)
            page += "      <p class=\"body\">Natural convection around <em>plate fins</em> depends on the spacing "
                    "&amp; the height of each fin; see <a href=\"https://example.org/papers/" +
                    std::to_string(p) +
                    "\" rel=\"noopener\">the measurements</a> in&nbsp;table&nbsp;3, where <code>h = 5.2 W/m&sup2;K"
                    "</code> at &Delta;T&nbsp;=&nbsp;40&deg;C. Wider gaps lower the pressure drop but reduce the "
                    "surface &ndash; an optimum lies near 6&#8239;mm.</p>\n";
        page += "      <script type=\"application/ld+json\">{\"@type\":\"Article\",\"section\":" +
                std::to_string(section) + "}</script>\n";
        page += "      <svg class=\"icon\" viewBox=\"0 0 16 16\"><path d=\"M1 1h14v14H1z\"/></svg>\n    </section>\n";
    }
    page += "  </main>\n</body>\n</html>\n";
    return page;
}

void extractText(benchmark::State& state, const std::string& page) {
    for (auto _ : state) benchmark::DoNotOptimize(textFromHTML(Context::background(), page));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

// The article, 1 MiB: the yardstick for the crafted pages below.
void BM_TextFromHTML(benchmark::State& state) { extractText(state, articlePage(1u << 20)); }
BENCHMARK(BM_TextFromHTML)->Unit(benchmark::kMillisecond);

// A crafted page: head, then unit repeated until the page holds at least 1 MiB, then tail.
struct CraftedPage {
    const char* name;
    std::string head, unit, tail;
};

std::string repeated(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    while (count-- > 0) out += text;
    return out;
}

// Pages that aim at the extraction's slow paths: each must cost no more than a few times the
// article per byte (bench/extraction_families.sh prints the ratios).
const CraftedPage craftedPages[] = {
    {"lt_flood", "", "<", ""},
    {"lt_space", "", "< ", ""},
    {"empty_tags", "", "<>", ""},
    {"tiny_tags", "", "<a>", ""},
    {"end_tag_openers", "", "</", ""},
    {"comment_openers", "", "<!--", ""},
    {"comment_without_end", "<!--", "commented out - -- text ", ""},
    {"bang_flood", "", "<!", ""},
    {"question_flood", "", "<?", ""},
    {"unterminated_attribute", "", "<a href=\"/x ", ""},
    {"unterminated_quote", "<p title='", "it is a \"quote\" ", ""},
    {"deep_inline_tags", "", "<b><i><span><em>x", ""},
    {"many_attributes", "", "<div" + repeated(" data-x=\"v\"", 4000) + ">text ", ""},
    {"whitespace_runs", "", " \t\r\n\f  ", ""},
    {"script_without_end", "<script>", "var a = b < c && d > e;\n", ""},
    {"script_of_end_tag_openers", "<script>", "</", ""},
    {"style_without_end", "", "<style>p{}", ""},
    {"unclosed_style_blocks", "", "<style><script></script>", ""},
    {"tag_open_across_blocks", "<", "<svg>x</svg>", ""},
    {"title_openers", "", "<title>", ""},
    {"title_of_references", "<title>", "&amp;&lt;&eacute;&#233;&#x41;&hellip;&nbsp;", "</title>"},
    {"references", "", "&amp;&lt;&eacute;&#233;&#x41;&hellip;&nbsp;", ""},
    {"title_of_amp", "<title>", "&amp;", "</title>"},
    {"legacy_prefixes", "", "&ampx&notit", ""},
    {"ampersand_flood", "", "&", ""},
    {"long_name_without_semicolon", "", "&CounterClockwiseContourIntegra", ""},
    {"numeric_without_digits", "", "&#", ""},
    {"hex_without_digits", "", "&#x", ""},
    {"huge_decimal_references", "", "&#" + std::string(4096, '9') + ";", ""},
    {"huge_hex_references", "", "&#x" + std::string(4096, 'f'), ""},
    {"nul_bytes", "", std::string(1, '\0'), ""},
    {"invalid_utf8", "", "\xff\xfe\xc0\x80\xed\xa0\x80 \xc3(", ""},
};

std::string craftedPage(const CraftedPage& crafted, std::size_t size) {
    std::string page = crafted.head;
    page.reserve(size + crafted.unit.size() + crafted.tail.size());
    while (page.size() < size) page += crafted.unit;
    return page + crafted.tail;
}

[[maybe_unused]] const bool craftedRegistered = [] {
    for (const CraftedPage& crafted : craftedPages)
        benchmark::RegisterBenchmark((std::string("BM_TextFromHTMLCrafted/") + crafted.name).c_str(),
                                     [&crafted](benchmark::State& state) {
                                         extractText(state, craftedPage(crafted, 1u << 20));
                                     })
            ->Unit(benchmark::kMillisecond);
    return true;
}();

// One extraction of the article in a process that has done nothing else: run it alone, with
// --benchmark_filter=BM_TextFromHTMLFirstCall, so neither the heap nor the caches are warm.
void BM_TextFromHTMLFirstCall(benchmark::State& state) { extractText(state, articlePage(1u << 20)); }
BENCHMARK(BM_TextFromHTMLFirstCall)->Unit(benchmark::kMillisecond)->Iterations(1);

// robots.txt (answered 404), the page, text extraction, hashing and the two evidence files,
// written durably; 100 KiB page.
void BM_CaptureOverLoopback(benchmark::State& state) {
    const std::string page = articlePage(100u << 10);
    LoopbackServer site([&](const ServerRequest& req, ServerResponse& res) {
        if (req.target != "/article") {
            res.status = 404;
            return;
        }
        res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        res.body = page;
    });
    const auto home = std::filesystem::temp_directory_path() / "tessary-bench-capture";
    App app;
    app.home = home.string();
    app.client = std::make_unique<HttpClient>(clientLimit);
    app.config.user_agent = "TessaryBench/1";
    ResearchProject project;
    project.id = "bench";
    project.source_policy.respect_robots = true;
    for (auto _ : state) {
        auto capture = captureSource(Context::background(), app, site.url() + "/article", project);
        if (!capture.ok()) state.SkipWithError(capture.error().message().c_str());
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_CaptureOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// An ASCII STL of at least size bytes, facets as OpenSCAD writes them.
std::string asciiMesh(std::size_t size) {
    std::string mesh = "solid OpenSCAD_Model\n";
    mesh.reserve(size + 256);
    while (mesh.size() < size)
        mesh += "  facet normal -0.980785 0.19509 0\n    outer loop\n      vertex 11.5 14.5 -1\n"
                "      vertex 11.5 14.5 7\n      vertex 12.0 17.0 7\n    endloop\n  endfacet\n";
    return mesh + "endsolid OpenSCAD_Model\n";
}

// Goal: at least 1 GB/s.
void BM_ValidateSTLAscii50MiB(benchmark::State& state) {
    const std::string mesh = asciiMesh(50u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(validateSTL(mesh));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mesh.size()));
}
BENCHMARK(BM_ValidateSTLAscii50MiB)->Unit(benchmark::kMillisecond);

// A design of 256 primitives of every kind: validation and the OpenSCAD source.
void BM_ValidateAndCompile256Primitives(benchmark::State& state) {
    SpatialDesignSpec spec;
    spec.name = "Lattice";
    spec.purpose = "Benchmark";
    spec.min_wall_thickness = 1;
    spec.bounding_box = {500, 500, 500};
    const char* types[] = {"BOX", "CYLINDER", "SPHERE"};
    for (int i = 0; i < 256; ++i) {
        SpatialPrimitive p;
        p.id = "p" + std::to_string(i);
        p.type = types[i % 3];
        p.operation = i % 4 == 3 ? "SUBTRACT" : "ADD";
        p.position = {i * 1.25, i * 0.5, -i * 0.125};
        p.rotation = {0, i % 90 * 1.0, 45};
        p.size = {10.5, 4, 2.25};
        p.radius = 3.333333;
        p.height = 12;
        spec.primitives.push_back(p);
    }
    for (auto _ : state) {
        SpatialDesignSpec copy = spec;
        if (!validateSpatialDesign(copy).ok()) state.SkipWithError("invalid design");
        benchmark::DoNotOptimize(compileOpenSCAD(copy));
    }
}
BENCHMARK(BM_ValidateAndCompile256Primitives)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
