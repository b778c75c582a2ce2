#include "core/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/text.h"
#include "platform/log.h"
#include "platform/paths.h"

#ifndef TESSARY_PRODUCT_URL
#define TESSARY_PRODUCT_URL "https://tessary.zelk.network"
#endif

namespace tessary {
namespace {

// A home below base: separators made the platform's, "." and ".." resolved.
std::string homeBelow(const std::string& base, std::initializer_list<std::string_view> names) {
    return pathText(fsPath(joinPath(base, names)).lexically_normal().make_preferred());
}

// A configuration field fed by an environment variable.
struct EnvField {
    const char* variable;
    std::string LocalConfig::*field;
    bool lowerCase;
};

// Variables that only fill the default: any value stored in config.json wins.
const EnvField defaultOnlyFields[] = {
    {"ZELK_TESSARY_RESEARCH_MODEL_URL", &LocalConfig::research_model_url, false},
    {"ZELK_TESSARY_RESEARCH_MODEL_API_KEY", &LocalConfig::research_model_api_key, false},
    {"ZELK_TESSARY_EXPERIMENT_LAUNCHER", &LocalConfig::experiment_launcher, false},
};

// Variables that win over config.json whenever they are set to a non-blank value.
const EnvField searchAndInferenceOverrides[] = {
    {"ZELK_TESSARY_BRAVE_SEARCH_API_KEY", &LocalConfig::brave_search_api_key, false},
    {"ZELK_TESSARY_GITHUB_TOKEN", &LocalConfig::github_token, false},
    {"ZELK_TESSARY_OPENALEX_MAILTO", &LocalConfig::openalex_mailto, false},
    {"ZELK_TESSARY_OPENSCAD_PATH", &LocalConfig::openscad_path, false},
    {"ZELK_TESSARY_INFERENCE_URL", &LocalConfig::inference_backend_url, false},
    {"ZELK_TESSARY_INFERENCE_API_KEY", &LocalConfig::inference_backend_api_key, false},
    {"ZELK_TESSARY_INFERENCE_MODEL", &LocalConfig::inference_model, false},
    {"ZELK_TESSARY_INFERENCE_CHECKPOINT", &LocalConfig::inference_checkpoint_id, false},
    {"ZELK_TESSARY_INFERENCE_MANIFEST_SHA256", &LocalConfig::inference_model_manifest_sha256, true},
};
const EnvField computeOverrides[] = {
    {"ZELK_GROK1_COMPUTE_LAUNCHER", &LocalConfig::compute_launcher, false},
    {"ZELK_GROK1_COMPUTE_RUNTIME_CLASS", &LocalConfig::compute_runtime_class, false},
    {"ZELK_GROK1_COMPUTE_CHECKPOINT", &LocalConfig::compute_checkpoint_id, false},
    {"ZELK_GROK1_COMPUTE_MANIFEST_SHA256", &LocalConfig::compute_manifest_sha256, true},
};

std::string envValue(const Environment& env, const EnvField& f) {
    std::string v = trimSpace(env(f.variable));
    return f.lowerCase ? toLowerASCII(v) : v;
}

template <std::size_t N>
void applyEnv(const Environment& env, const EnvField (&fields)[N], LocalConfig& config, bool onlyWhenSet) {
    for (const auto& f : fields) {
        std::string v = envValue(env, f);
        if (!onlyWhenSet || !v.empty()) config.*f.field = v;
    }
}

LocalConfig defaultConfig(const Environment& env) {
    LocalConfig config;
    config.user_agent = "ZELK-Tessary/0.3.0D (+" TESSARY_PRODUCT_URL ")";
    applyEnv(env, defaultOnlyFields, config, false);
    applyEnv(env, searchAndInferenceOverrides, config, false);
    applyEnv(env, computeOverrides, config, false);
    config.created_at = config.updated_at = now();
    return config;
}

// state.json: the state and the ceiling of the sequence numbers reserved, left out while none
// are (a file without it was written when every number was saved before it was used).
struct StateFile {
    LocalState state;
    std::uint64_t sequence_reserved = 0;
    template <class V> void fields(V& v) {
        state.fields(v);
        v("sequence_reserved", sequence_reserved, json::omitEmpty);
    }
};

bool isResearchOnly(const std::string& mode) { return equalFoldASCII(mode, "RESEARCH_ONLY"); }

void migrate(LocalConfig& config) {
    if (config.format == configFormat) return;
    config.format = configFormat;
    config.enabled = true;
    config.compute_bootstrap_auto = true;
    if (isResearchOnly(config.mode) || trimSpace(config.mode).empty()) config.mode = modeAutonomousEvolution;
}

void normaliseMode(LocalConfig& config) {
    if (isResearchOnly(config.mode)) config.mode = modeResearch;
    if (config.mode != modeResearch && config.mode != modeAutonomousEvolution) config.mode = modeAutonomousEvolution;
}

void applyLimits(LocalConfig& config) {
    if (config.search_request_delay_ms > 10000 || config.search_request_delay_ms < 0) config.search_request_delay_ms = 250;
    config.spatial_design_enabled = true;
    config.inference_enabled = true;
    config.compute_enabled = true;
    if (config.compute_max_concurrent < 1 || config.compute_max_concurrent > 8) config.compute_max_concurrent = 1;
}

Result<LocalConfig> loadConfig(const std::string& path, const Environment& env) {
    LocalConfig config = defaultConfig(env);
    if (auto s = readJSON(path, config); !s.ok() && !s.error().is(ErrorKind::NotFound)) return s.error();
    migrate(config);
    normaliseMode(config);
    applyEnv(env, searchAndInferenceOverrides, config, true);
    applyLimits(config);
    applyEnv(env, computeOverrides, config, true);
    return config;
}

}  // namespace

namespace {

// The error with the file's path before it, unless it names the file already (as the errors
// of reading one do).
Error namingFile(const Error& error, const std::string& path) {
    return error.message().find(path) == std::string::npos ? error.wrap(path) : error;
}

// Where per-user data lives when Windows' variables are unset (Linux and the like): the XDG
// data home, else ~/.local/share. Never a relative path while HOME is set.
std::string xdgDataHome(const Environment& env) {
    std::string xdg = env("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = env("HOME");
    return home.empty() ? std::string() : joinPath(home, {".local", "share"});
}

}  // namespace

std::string defaultHome(const Environment& env) {
    std::string home = trimSpace(env("ZELK_TESSARY_HOME"));
    if (!home.empty()) return home;
    std::string base = env("LOCALAPPDATA");
    if (base.empty()) base = env("USERPROFILE");
    if (base.empty()) base = xdgDataHome(env);
    return homeBelow(base, {"ZELK", "Tessary"});
}

std::string companionHome(const Environment& env) {
    std::string home = trimSpace(env("ZELK_COMPANION_HOME"));
    if (!home.empty()) return home;
    std::string base = env("LOCALAPPDATA");
    if (base.empty()) base = xdgDataHome(env);
    return homeBelow(base, {"ZELK"});
}

Result<std::unique_ptr<App>> newApp(const Environment& env) {
    auto app = std::make_unique<App>();
    app->home = defaultHome(env);
    if (auto s = makeDirs(app->home); !s.ok()) return s.error();

    app->companionDir = companionHome(env);
    std::string companionPath = joinPath(app->companionDir, "config.json");
    if (auto s = readJSON(companionPath, app->companion); !s.ok()) return s.error().wrap("load Companion config");
    const auto& c = app->companion;
    if (c.server_url.empty() || c.auth_token.empty() || c.node_id.empty() || c.node_private_path.empty())
        return Error("Companion must be configured before Tessary");

    auto key = parsePrivate(c.node_private_path);
    if (!key.ok()) return namingFile(key.error(), c.node_private_path);
    app->privateKey = *key;
    auto signer = Ed25519Signer::create(*key);
    if (!signer.ok()) return signer.error();
    app->signer = std::make_unique<Ed25519Signer>(*signer);

    auto config = loadConfig(joinPath(app->home, "config.json"), env);
    if (!config.ok()) return config.error();
    app->config = std::move(*config);

    app->loadState();

    app->client = std::make_unique<HttpClient>(clientLimit);
    app->endpoints = endpointsFrom(env);
    (void)app->save();  // the agent runs on when the first save fails
    return app;
}

App::~App() {
    {
        std::unique_lock lock(mu);
        if (cancel) cancel();
    }
    endLifetime();
    waitForTasks(std::chrono::milliseconds::max());
}

Status App::spawn(std::function<void()> task) {
    joinFinished();
    std::lock_guard lock(tasksMu_);
    try {
        std::thread thread([this, task = std::move(task)]() mutable {
            task();
            task = nullptr;  // what the task holds goes before the App may
            std::lock_guard done(tasksMu_);
            auto self = running_.find(std::this_thread::get_id());
            finished_.push_back(std::move(self->second));
            running_.erase(self);
            tasksDone_.notify_all();
        });
        running_.emplace(thread.get_id(), std::move(thread));
    } catch (const std::system_error& e) {
        return Error(std::string("start a task: ") + e.what());
    }
    return {};
}

void App::joinFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(tasksMu_);
        finished.swap(finished_);
    }
    for (auto& t : finished) t.join();
}

bool App::waitForTasks(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(tasksMu_);
        auto allDone = [this] { return running_.empty(); };
        if (timeout == std::chrono::milliseconds::max()) tasksDone_.wait(lock, allDone);
        else if (!tasksDone_.wait_for(lock, timeout, allDone)) return false;
    }
    joinFinished();
    return true;
}

namespace {

constexpr std::string_view earlierRunMark = "before this start";

// A worker's last error as the previous process left it: until a tick of this one replaces it,
// it reads as that run's, with the time of its last poll ("before this start (…): …").
void markEarlierRun(std::string& error, const std::string& lastPollAt) {
    if (error.empty() || error.starts_with(earlierRunMark)) return;
    error = std::string(earlierRunMark) + (lastPollAt.empty() ? "" : " (" + lastPollAt + ")") + ": " + error;
}

}  // namespace

// The ceiling also stands in a small file of its own, which is only ever replaced with a flush:
// state.json is mostly replaced without one, and a power loss may leave it empty, but numbering
// still resumes above every number handed out.
std::string App::ceilingPath() const { return joinPath(home, "sequence_ceiling"); }

void App::loadState() {
    StateFile file;
    // A bad file gives the empty state, a wrongly typed value that field's default.
    const std::string path = joinPath(home, "state.json");
    if (auto s = readJSON(path, file); !s.ok() && !s.error().is(ErrorKind::NotFound))
        logLine("load state: " + s.error().message() + " (not read, started empty)");
    std::uint64_t ceiling = 0;
    if (auto text = readFile(ceilingPath(), 64); text.ok()) ceiling = std::strtoull(text->c_str(), nullptr, 10);
    file.state.sequence = std::max({file.state.sequence, file.sequence_reserved, ceiling});
    markEarlierRun(file.state.inference_last_error, file.state.inference_last_poll_at);
    markEarlierRun(file.state.compute_last_error, file.state.compute_last_poll_at);
    std::unique_lock lock(mu);
    state = std::move(file.state);
    sequenceCeiling_ = 0;  // nothing reserved by this process yet
}

Status App::save() {
    std::lock_guard saving(saveMu_);
    LocalConfig configCopy;
    {
        std::shared_lock lock(mu);
        configCopy = config;
    }
    auto configText = fileJSON(configCopy);
    if (!configText.ok()) return configText.error();
    if (*configText != writtenConfig_) {
        if (auto s = replaceFile(joinPath(home, "config.json"), *configText); !s.ok()) return s;
        writtenConfig_ = std::move(*configText);
    }
    return writeState();
}

void App::saveSoon() {
    std::lock_guard saving(saveMu_);
    if (stateWrittenAt_ + stateWriteInterval <= std::chrono::steady_clock::now()) (void)writeState();
}

Status App::writeState(std::optional<std::uint64_t> reserving) {
    StateFile file;
    {
        std::shared_lock lock(mu);
        file.state = state;
        file.sequence_reserved = reserving.value_or(sequenceCeiling_);
    }
    auto text = fileJSON(file);
    if (!text.ok()) return text.error();
    if (!reserving && *text == writtenState_) return {};
    const std::string path = joinPath(home, "state.json");
    if (auto s = reserving ? replaceFile(path, *text) : replaceFileUnsynced(path, *text); !s.ok()) return s;
    writtenState_ = std::move(*text);
    stateWrittenAt_ = std::chrono::steady_clock::now();
    return {};
}

Result<std::uint64_t> App::nextSequence() {
    for (;;) {
        {
            std::unique_lock lock(mu);
            if (state.sequence < sequenceCeiling_) return ++state.sequence;
        }
        // The ceiling moves on disk before it moves here, and here before saveMu_ is released, so
        // no later write of state.json carries a ceiling below a number handed out.
        std::lock_guard saving(saveMu_);
        std::uint64_t ceiling;
        {
            std::shared_lock lock(mu);
            if (state.sequence < sequenceCeiling_) continue;  // another task reserved meanwhile
            ceiling = state.sequence + sequenceBlock;
        }
        if (auto s = replaceFile(ceilingPath(), std::to_string(ceiling) + "\n"); !s.ok()) return s.error();
        if (auto s = writeState(ceiling); !s.ok()) return s.error();
        std::unique_lock lock(mu);
        sequenceCeiling_ = ceiling;
    }
}

namespace {

struct UTCTime {
    std::chrono::year_month_day date;
    std::chrono::hh_mm_ss<std::chrono::nanoseconds> time;
    int year() const { return static_cast<int>(date.year()); }
    unsigned month() const { return static_cast<unsigned>(date.month()); }
    unsigned day() const { return static_cast<unsigned>(date.day()); }
    int hours() const { return static_cast<int>(time.hours().count()); }
    int minutes() const { return static_cast<int>(time.minutes().count()); }
    int seconds() const { return static_cast<int>(time.seconds().count()); }
};

UTCTime utcTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto days = floor<std::chrono::days>(t);
    return {year_month_day(days), hh_mm_ss(floor<nanoseconds>(t - days))};
}

}  // namespace

std::string now() {
    const UTCTime t = utcTime(std::chrono::system_clock::now());
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", t.year(), t.month(), t.day(), t.hours(),
                          t.minutes(), t.seconds());
    std::string out(buf, static_cast<std::size_t>(n));
    if (auto nanos = t.time.subseconds().count(); nanos > 0) {
        std::string fraction = std::to_string(nanos);
        fraction.insert(0, 9 - fraction.size(), '0');
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += '.' + fraction;
    }
    return out + 'Z';
}

std::string compactUTC(std::chrono::system_clock::time_point when) {
    const UTCTime t = utcTime(when);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", t.year(), t.month(), t.day(), t.hours(),
                          t.minutes(), t.seconds());
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string hexDigest(const Sha256Digest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string shaHex(std::string_view bytes) { return hexDigest(sha256(bytes)); }

}  // namespace tessary
