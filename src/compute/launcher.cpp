/*
 * Finds the compute launcher, runs it as a child process and turns its JSON answers into a probe
 * result or new shard state. probeComputeLauncher and syncComputeAssignments both go through
 * runLauncher, which builds the command with launcherCommand, bounds the output and reduces every
 * failure to one Error. Both copy what they need under app.mu and let go of it before the process
 * runs, so a slow launcher does not block other users of config and state. computeHardware uses no
 * launcher: it reads the companion's status over HTTP.
 */
#include "compute/launcher.h"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "json/parse.h"
#include "platform/paths.h"

namespace tessary {
namespace {

constexpr const char* notConfigured = "Grok-1 compute launcher is not configured";
constexpr const char* statusPath = "/api/status";

// Debian and others ship only "python3"; the launcher contract names "python".
Result<std::string> findPython() {
    auto python = findProgram("python");
    if (python.ok()) return python;
    if (auto python3 = findProgram("python3"); python3.ok()) return python3;
    // When both names fail, the error for "python" is returned, as that is the name the contract
    // uses.
    return python.error();
}

bool endsWithPy(const std::string& path) {
    // The size test must come first: for a shorter path, size() - 3 would wrap around to a huge
    // offset. Case is ignored, so "RUN.PY" matches too.
    return path.size() >= 3 && equalFoldASCII(std::string_view(path).substr(path.size() - 3), ".py");
}

// "stat PATH: <reason>" when path names nothing.
Status statPath(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(fsPath(path), ec);
    if (!ec && status.type() == std::filesystem::file_type::not_found)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    // Every failure gets the kind NotFound, also one where the path could not be examined, so the
    // reason is in the text and not in the kind.
    if (ec) return Error("stat " + path + ": " + ec.message(), ErrorKind::NotFound);
    return {};
}

// Keeps the first limit bytes of standard output and stops the launcher once it writes more:
// an answer that long is refused anyway.
class BoundedOutput final : public OutputSink {
public:
    BoundedOutput(std::size_t limit, Context::CancelFunc stop) : captured_(limit), stop_(std::move(stop)) {}
    void write(std::string_view bytes) override {
        captured_.write(bytes);
        // Runs again for each later chunk, and runLauncher calls its own copy as well, so stop_
        // has to bear repeated calls.
        if (captured_.truncated()) stop_();
    }
    const std::string& bytes() const { return captured_.bytes(); }
    bool truncated() const { return captured_.truncated(); }

private:
    CapturedOutput captured_;
    Context::CancelFunc stop_;
};

// Callers recognise a failed probe by its error text; the other fields keep their defaults.
ComputeProbe failedProbe(std::string error) {
    ComputeProbe probe;
    probe.error = std::move(error);
    return probe;
}

struct CompanionStatus {
    ComputeHardware metrics;
    template <class V> void fields(V& v) { v("metrics", metrics); }
};

struct ShardSyncInput {
    std::vector<std::string> assigned_shard_ids;
    std::string compute_group_id;
    template <class V> void fields(V& v) {
        v("assigned_shard_ids", assigned_shard_ids);
        v("compute_group_id", compute_group_id);
    }
};

// A non-empty error means the launcher turned the assignment down, even when it exited with 0.
struct ShardSyncOutput {
    std::vector<std::string> loaded_shard_ids;
    std::string error;
    template <class V> void fields(V& v) {
        v("loaded_shard_ids", loaded_shard_ids);
        v("error", error);
    }
};

}  // namespace

std::string defaultComputeLauncher(const App& app) {
    return joinPath(app.companionDir, {"compute", defaultComputeLauncherName});
}

std::string computeLauncherPath(const App& app) {
    std::string launcher;
    {
        std::shared_lock lock(app.mu);
        launcher = trimSpace(app.config.compute_launcher);
    }
    // A configured path of blanks counts as unset. The default is returned without a look at the
    // disk; if it is missing, launcherCommand reports that.
    return launcher.empty() ? defaultComputeLauncher(app) : launcher;
}

Result<Command> launcherCommand(const std::string& path, std::vector<std::string> args) {
    const std::string launcher = trimSpace(path);
    if (launcher.empty()) return Error(notConfigured);
    // Comes before the search for Python, so a missing script is reported as such and not as a
    // missing interpreter.
    if (auto s = statPath(launcher); !s.ok()) return s.error();
    Command command;
    if (endsWithPy(launcher)) {
        auto python = findPython();
        if (!python.ok()) return python.error();
        command.program = std::move(*python);
        // The script becomes the interpreter's first argument: "w.py" with {"--probe"} turns into
        // python with {"w.py", "--probe"}. Any other launcher is run directly with args unchanged.
        args.insert(args.begin(), launcher);
    } else {
        command.program = launcher;
    }
    command.args = std::move(args);
    return command;
}

Result<std::string> runLauncher(const Context& ctx, const std::string& path, std::vector<std::string> args,
                                std::string input, bool stderrInError) {
    auto command = launcherCommand(path, std::move(args));
    if (!command.ok()) return command.error();
    // A context derived from ctx lets BoundedOutput end this process without cancelling the
    // caller's own context.
    auto [runCtx, stop] = Context::withCancel(ctx);
    BoundedOutput out(computeOutputLimit, stop);
    TailOutput err(computeErrorLimit);
    command->input = std::move(input);
    // The command holds only pointers to the two sinks, so both must live until runProcess has
    // returned.
    command->out = &out;
    command->err = &err;

    std::optional<Error> failure;
    auto exit = runProcess(runCtx, *command);
    stop();
    // The order matters: too much output makes BoundedOutput stop the process, so truncation is
    // tested before exit->stopped, or the overflow would be reported as a cancellation. The exit
    // code counts last, for a process that ended by itself.
    if (!exit.ok()) failure = exit.error();
    else if (out.truncated())
        failure = Error("compute launcher output exceeds " + std::to_string(computeOutputLimit) + " bytes");
    else if (exit->stopped) failure = *exit->stopped;
    else if (exit->code != 0) failure = Error("exit status " + std::to_string(exit->code));
    if (!failure) return out.bytes();
    const std::string said = trimSpace(err.bytes());
    // Adds the launcher's words but keeps the kind, so callers can still tell a cancellation from
    // a failure. Exit code 2 with "no device" on standard error gives "exit status 2: no device".
    if (stderrInError && !said.empty()) return Error(failure->message() + ": " + said, failure->kind());
    return *failure;
}

ComputeProbe probeComputeLauncher(App& app, const Context& ctx) {
    bool enabled;
    std::string launcher, runtimeClass, checkpoint, manifest;
    {
        std::shared_lock lock(app.mu);
        const LocalConfig& c = app.config;
        enabled = c.compute_enabled;
        launcher = trimSpace(c.compute_launcher);
        runtimeClass = trimSpace(c.compute_runtime_class);
        checkpoint = trimSpace(c.compute_checkpoint_id);
        manifest = toLowerASCII(trimSpace(c.compute_manifest_sha256));
    }
    if (!enabled) return failedProbe("compute worker disabled");
    // The default is taken only if it exists. Otherwise the path stays empty and the probe fails
    // with the "not configured" text instead of a stat error about a file nobody chose.
    if (launcher.empty() && statPath(defaultComputeLauncher(app)).ok()) launcher = defaultComputeLauncher(app);

    auto output = runLauncher(ctx, launcher, {"--probe"}, "", false);
    if (!output.ok()) return failedProbe(output.error().message());
    ComputeProbe probe;
    if (auto s = decodeSingleJSON(*output, probe); !s.ok())
        return failedProbe("invalid compute launcher probe JSON: " + s.error().message());
    // Configured values win over what the launcher reports. The fallbacks below come after them,
    // so "REFERENCE" appears only when neither side named a class.
    if (!runtimeClass.empty()) probe.runtime_class = runtimeClass;
    if (!checkpoint.empty()) probe.checkpoint_id = checkpoint;
    if (!manifest.empty()) probe.model_manifest_sha256 = manifest;
    if (probe.runtime_class.empty()) probe.runtime_class = "REFERENCE";
    if (probe.runtime_version.empty()) probe.runtime_version = "unknown";
    return probe;
}

ComputeHardware computeHardware(App& app, const Context& ctx) {
    HttpRequest request;
    request.url = app.endpoints.companion + statusPath;
    request.maxBodyBytes = companionStatusLimit;
    request.context = &ctx;
    auto answer = app.client->send(request);
    // No error is reported: without an answer the caller gets a default ComputeHardware. The HTTP
    // status is not looked at, only what the body decodes to.
    if (!answer.ok()) return {};
    CompanionStatus status;
    (void)json::decode(answer->body, status);  // what decoded counts; the rest stays empty
    return status.metrics;
}

Status syncComputeAssignments(App& app, const Context& ctx, const std::string& groupId,
                              const std::vector<std::string>& assigned) {
    const std::string launcher = computeLauncherPath(app);
    std::vector<std::string> stored;
    {
        std::shared_lock lock(app.mu);
        stored = app.state.compute_assigned_shards;
    }
    // With the same shards in any order the launcher is not run; only the group id is updated, and
    // a failed save is ignored.
    if (sameStringSet(stored, assigned)) {
        {
            std::unique_lock lock(app.mu);
            app.state.compute_group_id = groupId;
        }
        (void)app.save();
        return {};
    }

    auto input = json::encode(ShardSyncInput{assigned, groupId});
    if (!input.ok()) return input.error();
    auto output = runLauncher(ctx, launcher, {"--sync-shards-json", "-"}, std::move(*input), true);
    if (!output.ok()) return output.error();
    ShardSyncOutput answer;
    // State is written only after the exit code, the JSON and the answer's error have all passed.
    // A failure leaves the old shard list, so the next call with this assignment runs the launcher
    // again.
    if (auto s = decodeSingleJSON(*output, answer); !s.ok()) return s.error().wrap("invalid assignment sync response");
    if (!answer.error.empty()) return Error(answer.error);
    {
        // Group, assigned and loaded shards change under one lock, so a reader never sees new
        // assignments beside the old loaded list.
        std::unique_lock lock(app.mu);
        app.state.compute_group_id = groupId;
        app.state.compute_assigned_shards = assigned;
        app.state.compute_loaded_shards = std::move(answer.loaded_shard_ids);
    }
    return app.save();
}

// Takes copies because it sorts them. Duplicates count: {a, a, b} and {a, b, b} have equal sizes
// but compare as different.
bool sameStringSet(std::vector<std::string> a, std::vector<std::string> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace tessary
