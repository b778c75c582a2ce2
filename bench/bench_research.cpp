// Text extraction from a large page shaped like a real article.
#include <benchmark/benchmark.h>

#include <string>

#include "core/html_text.h"

namespace {

// About 1 MiB: a head with styles and scripts, a navigation bar, then article sections whose
// paragraphs mix links, emphasis, code and character references, with inline scripts and an
// svg icon now and then, indented as page generators do.
std::string articlePage() {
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
    for (int section = 0; page.size() < (1u << 20); ++section) {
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

void BM_TextFromHTML(benchmark::State& state) {
    const std::string page = articlePage();
    for (auto _ : state) benchmark::DoNotOptimize(tessary::textFromHTML(page));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_TextFromHTML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
