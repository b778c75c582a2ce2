/*
 * Fetches a source over HTTP and turns the answer into an evidence record, its extracted text and
 * files on disk. captureSource runs the whole path: URL, domain and robots checks come before the
 * source request, then the status and size checks, text extraction, licence detection, hashing and
 * writing. captureCandidate calls it and then adjusts the returned record in memory, after the
 * files are written. The settings are copied out of App once per capture, so one capture uses the
 * same values throughout.
 */
#include "research/capture.h"

#include <array>
#include <shared_mutex>

#include "core/html_text.h"
#include "core/text.h"
#include "core/url.h"
#include "research/project_directory.h"
#include "research/source_policy.h"
#include "platform/paths.h"

namespace tessary {
namespace {

constexpr std::int64_t defaultSourceLimit = 16 << 20;
// HTML, XHTML, JSON and plain text are preferred equally, XML slightly less. The last entry still
// accepts other types at a lower preference.
constexpr const char* acceptedTypes =
    "text/html,application/xhtml+xml,application/json,text/plain,application/xml;q=0.9,*/*;q=0.5";

struct CaptureSettings {
    std::string userAgent;
    std::int64_t maxSourceBytes = 0;
    std::vector<std::string> additionalAllowedDomains;
};

CaptureSettings captureSettings(const App& app) {
    // The lock covers only this copy and is released on return, so it is not held during the
    // network calls that follow.
    std::shared_lock lock(app.mu);
    return {app.config.user_agent, app.config.max_source_bytes, app.config.additional_allowed_domains};
}

// The configured limit, lowered by the project's positive max_bytes; 16 MiB when below 1.
std::size_t sourceLimit(std::int64_t configured, std::int64_t projectMax) {
    // The project can lower a configured limit but not raise it: with 1000 configured, a project
    // value of 400 gives 400 and one of 5000 leaves 1000.
    std::int64_t limit = configured;
    if (projectMax > 0 && projectMax < limit) limit = projectMax;
    if (limit < 1) limit = defaultSourceLimit;
    return static_cast<std::size_t>(limit);
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalFoldASCII(text.substr(0, prefix.size()), prefix);
}

bool looksLikeHTML(std::string_view mediaType, std::string_view body) {
    // This also matches "application/xhtml+xml". The two tests on the body catch pages sent with
    // another type or none.
    if (mediaType.find("html") != std::string_view::npos) return true;
    if (startsWithFold(trimSpaceView(body), "<!doctype")) return true;
    // Only the first 500 bytes are searched, so a plain text that mentions the tag further on is
    // not taken for a page.
    return toLowerASCII(body.substr(0, 500)).find("<html") != std::string::npos;
}

// Writes the text file, then the record beside it; a record that cannot be written is no
// failure.
Result<std::string> writeEvidenceFiles(const std::string& home, const std::string& projectID,
                                       const EvidenceRecord& record, const std::string& text) {
    auto dir = makeProjectDirectory(home, "evidence", projectID);
    if (!dir.ok()) return dir.error();
    // The name is the hash of the fetched body, not of the text stored in the file. Capturing the
    // same body again in the same project replaces the same pair of files.
    const std::string path = joinPath(*dir, record.content_sha256 + ".txt");
    if (auto s = replaceFile(path, text, DirectorySync::byCaller); !s.ok()) return s.error();
    if (auto json = json::encodeIndented(record); json.ok())
        (void)replaceFile(path + ".json", *json, DirectorySync::byCaller);
    // Both writes leave the directory sync to this function, which does it once after the second.
    syncDirectory(path);
    return path;
}

}  // namespace

DetectedLicense detectLicense(const HttpResponse& response, std::string_view text) {
    std::string header = response.header("X-License");
    // Trimming serves only the test for blank; the header value is returned with its spaces.
    if (!trimSpace(header).empty()) return {header, "ELIGIBLE"};
    // The order here decides, not the position in the text: a text that has "public domain" before
    // "mit license" gives "MIT LICENSE". Phrases must be lower case because they are sought in
    // lower-cased text.
    static constexpr std::array<std::string_view, 5> phrases{
        "apache license, version 2.0", "mit license", "creative commons attribution", "cc-by", "public domain"};
    const std::string lower = toLowerASCII(text);
    for (auto phrase : phrases)
        if (lower.find(phrase) != std::string::npos) return {toUpperASCII(phrase), "ELIGIBLE"};
    return {"UNKNOWN", "UNKNOWN"};
}

Result<sourceCapture> captureSource(const Context& ctx, App& app, const std::string& rawURL,
                                    const ResearchProject& project) {
    auto parsed = parseURL(trimSpace(rawURL));
    if (!parsed) return Error("parse \"" + trimSpace(rawURL) + "\": invalid URL");
    const URL& url = *parsed;
    if (url.scheme != "https" && url.scheme != "http") return Error("unsupported source scheme");
    const std::string host = url.hostname();
    if (host.empty()) return Error("source URL has no host");
    const CaptureSettings settings = captureSettings(app);
    if (!domainAllowed(host, settings.additionalAllowedDomains, project.source_policy))
        return Error("source domain is not allowed");

    std::string robotsStatus = "NOT_CHECKED";
    // When the project does not ask for robots rules, no robots check is made and the record says
    // "NOT_CHECKED".
    if (project.source_policy.respect_robots) {
        auto verdict = robotsAllowed(ctx, *app.client, url, settings.userAgent);
        if (!verdict.allowed) return Error("robots policy blocked source: " + verdict.status);
        robotsStatus = verdict.status;
    }

    const std::size_t limit = sourceLimit(settings.maxSourceBytes, project.budget.max_bytes);
    HttpRequest request;
    request.url = url.text();
    request.headers = {{"User-Agent", settings.userAgent}, {"Accept", acceptedTypes}};
    // The extra byte separates a full body from one that is too long. With a limit of 100, a body
    // of 100 bytes passes the size test below and one of 101 is refused.
    request.maxBodyBytes = limit + 1;
    request.readErrorBody = false;  // a source that fails on its status is never read
    request.context = &ctx;
    auto response = app.client->send(request);
    if (!response.ok()) return response.error();
    if (response->status < 200 || response->status > 299)
        return Error("source HTTP " + std::to_string(response->status));
    const std::string& body = response->body;
    if (body.size() > limit) return Error("source exceeds configured byte limit");

    const std::string contentType = response->header("Content-Type");
    // Parameters are cut off: "text/html; charset=utf-8" becomes "text/html". Without a semicolon
    // the whole value is kept.
    const std::string mediaType = contentType.substr(0, contentType.find(';'));
    HTMLText extracted;
    if (looksLikeHTML(mediaType, body)) {
        auto html = textFromHTML(ctx, body);
        if (!html.ok()) return html.error();
        extracted = std::move(*html);
    } else {
        extracted.text = body;
    }
    // captureCandidate recognises this host-and-path form when it decides whether to put in the
    // candidate's title, so the two must change together.
    if (extracted.title.empty()) extracted.title = host + url.path;
    // The cut comes before licence detection, the semantic hash, the excerpt and the file, so all
    // of them work from the same shortened text.
    if (extracted.text.size() > storedTextLimit) extracted.text.resize(storedTextLimit);
    const DetectedLicense license = detectLicense(*response, extracted.text);

    EvidenceRecord record;
    record.project_id = project.id;
    record.source_url = url.text();
    auto finalURL = parseURL(response->finalUrl);
    // A final address that does not parse is kept as the client reported it.
    record.canonical_url = finalURL ? finalURL->text() : response->finalUrl;
    record.source_type = sourceType(url, mediaType);
    record.title = extracted.title;
    record.mime_type = mediaType;
    // This hash covers the whole body, the next one only the extracted text. A change in markup
    // alone alters the first and can leave the second as it was.
    record.content_sha256 = shaHex(body);
    record.semantic_sha256 = shaHex(extracted.text);
    record.captured_at = now();
    record.robots_status = robotsStatus;
    record.license = license.license;
    record.license_status = license.status;
    record.trust_score = trustForURL(url);
    record.excerpt = extracted.text.substr(0, excerptLimit);

    // The record is encoded here, so fields set later do not reach the file.
    auto path = writeEvidenceFiles(app.home, project.id, record, extracted.text);
    if (!path.ok()) return path.error();
    return sourceCapture{std::move(record), std::move(extracted.text), std::move(*path)};
}

Result<sourceCapture> captureCandidate(const Context& ctx, App& app, const ResearchProject& project,
                                       const SourceCandidate& candidate) {
    auto capture = captureSource(ctx, app, candidate.url, project);
    if (!capture.ok()) return capture.error();
    EvidenceRecord& e = capture->evidence;
    if (!candidate.title.empty()) {
        std::string_view bare = candidate.canonical_url;
        if (bare.starts_with("https://")) bare.remove_prefix(8);
        if (bare.starts_with("http://")) bare.remove_prefix(7);
        if (e.title.starts_with(bare)) e.title = candidate.title;
    }
    if (!candidate.source_type.empty()) e.source_type = candidate.source_type;
    if (!candidate.published_at.empty()) e.published_at = candidate.published_at;
    // Licence and status change together, and a licence the capture found itself is not
    // overwritten.
    if (e.license_status != "ELIGIBLE" && candidate.license_status == "ELIGIBLE") {
        e.license = candidate.license;
        e.license_status = "ELIGIBLE";
    }
    if (candidate.trust_score > e.trust_score) e.trust_score = candidate.trust_score;
    return capture;
}

}  // namespace tessary
