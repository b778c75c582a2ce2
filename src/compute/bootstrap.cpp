/*
 * Takes a node from the companion's answer to a submitted Tensor Index and a compute worker
 * configured for it. The start functions put runComputeBootstrap on a spawned task; once all three
 * archive flags are set it goes on to buildAndSubmit, which runs the script, parses the file the
 * script names, submits it signed and stores the outcome in config and state. bootstrapMu is held
 * for a whole run, app.mu only for short reads and writes. After DETECTING is published, each
 * error leaves through fail, which clears the running mark.
 */
#include "compute/bootstrap.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/control_plane.h"
#include "core/text.h"
#include "json/parse.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/paths.h"

namespace tessary {
namespace {

constexpr const char* companionBootstrapPath = "/api/tessary/bootstrap";
constexpr const char* submitPath = "/api/v1/compute/bootstrap/tensor-index";
// The left operand is a size_t, so the shift is done in that type: 2 << 20 is 2,097,152 bytes.
constexpr std::size_t companionAnswerLimit = std::size_t{2} << 20;
constexpr std::size_t scriptErrorLimit = std::size_t{1} << 20;  // the last MiB of standard error
constexpr std::size_t tensorIndexLimit = std::size_t{256} << 20;

constexpr const char* detectingMessage = "Detecting the Full-Weight archive and compute toolchain.";
constexpr const char* waitingMessage =
    "This node is not an accepted Full-Weight Archive node. Compute tools remain installed; Inventory generation "
    "will run automatically on an eligible Full-Weight node.";
constexpr const char* submittedMessage =
    "Physical Tensor Index was signed, submitted, and used to create the Compute Manifest and topology-aware "
    "Compute Group.";
constexpr const char* interruptedMessage = "The previous compute bootstrap was interrupted before it finished.";
constexpr const char* interruptedError = "the agent ended during the run; start the bootstrap again";

// Both halves of the submission answer have this shape. The two ids go into the state; of the
// statuses only the group's is used, in the closing message.
struct IdAndStatus {
    std::string id;
    std::string status;
    template <class V> void fields(V& v) {
        v("id", id);
        v("status", status);
    }
};

struct SubmitAnswer {
    IdAndStatus tensor_index;
    IdAndStatus compute_group;
    template <class V> void fields(V& v) {
        v("tensor_index", tensor_index);
        v("compute_group", compute_group);
    }
};

// Publishes FAILED with message and error text, and hands back the error the run returns.
Error fail(App& app, const char* message, const std::string& errorText, Error returned) {
    // The last argument clears the running mark, so a failed run does not keep
    // startComputeBootstrap from accepting the next one. The published text and the returned error
    // may differ: a failed script publishes its bare text, while the returned error has "ignition
    // bootstrap: " in front.
    setComputeBootstrapState(app, "FAILED", message, errorText, false);
    return returned;
}
Error fail(App& app, const char* message, const Error& error) { return fail(app, message, error.message(), error); }

Status requireFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(fsPath(path), ec)) return {};
    // is_regular_file also says false without setting a code, for a directory for example. The
    // code is filled in here so that the text below names a failure.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Error("stat " + path + ": " + ec.message());
}

struct ScriptOutcome {
    std::optional<IgnitionScriptResult> result;  // the last result line
    std::optional<Error> failure;                // the build failed; the text is the one published
};

// Why the build failed, when it did: the script did not succeed, or its output could not be read.
std::optional<Error> buildFailure(const ProcessExit& exit, const LineOutput& lines) {
    // The order picks the most telling cause: a stopped process is reported as killed before its
    // exit code is looked at, and an overlong line counts only when the script otherwise
    // succeeded.
    if (exit.stopped) return exit.stopped->wrap("powershell.exe killed");
    if (exit.code != 0) return Error("powershell.exe exited with status " + std::to_string(exit.code));
    if (lines.overflowed())
        return Error("read ignition output: line longer than " + std::to_string(defaultLineLimit) + " bytes");
    return std::nullopt;
}

// Runs the ignition script, publishing the phases it prints and remembering its last result
// line. Errors: the script could not be started.
Result<ScriptOutcome> runIgnitionScript(App& app, const Context& ctx, const CompanionComputeBootstrap& companion,
                                        const ComputeBootstrapSettings& settings, const std::string& workspace) {
    ScriptOutcome outcome;
    LineOutput lines([&](std::string_view raw) {
        const std::string_view line = trimSpaceView(raw);
        IgnitionScriptResult parsed;
        // A fresh parsed for each line keeps values of an earlier line from leaking into this one.
        if (line.empty() || !json::decode(line, parsed).ok()) return;  // free text is allowed
        if (!parsed.phase.empty()) setComputeBootstrapState(app, parsed.phase, parsed.message, "", true);
        // Has to follow the publishing above, because parsed is moved from here. A line with ok
        // but no tensor_index_path is progress only; when several lines qualify, the later one
        // replaces the earlier.
        if (parsed.ok && !parsed.tensor_index_path.empty()) outcome.result = std::move(parsed);
    });
    TailOutput errors(scriptErrorLimit);
    Command command;
    command.program = "powershell.exe";
    // Each option and value is an argument of its own. -NoProfile keeps a user's PowerShell
    // profile from running first and writing to the output read for result lines.
    command.args = {"-NoProfile",
                    "-ExecutionPolicy", "Bypass",
                    "-File", joinPath(settings.toolsRoot, ignitionScriptName),
                    "-CheckpointRoot", companion.ondrel_source_dir,
                    "-ArchiveManifest", companion.archive_manifest_path,
                    "-OutputRoot", workspace,
                    "-ToolsRoot", settings.toolsRoot};
    command.env = settings.scriptEnv;
    command.out = &lines;
    command.err = &errors;
    auto exit = runProcess(ctx, command);
    // A script that could not be started is the Result's error, one that ran and failed is
    // outcome.failure; buildAndSubmit publishes a different message for each.
    if (!exit.ok()) return exit.error();
    lines.finish();
    if (auto failure = buildFailure(*exit, lines)) {
        // The script's own words win over the generic reason. With nothing on standard error, an
        // exit with code 3 reads "powershell.exe exited with status 3".
        std::string text = trimSpace(errors.bytes());
        outcome.failure = Error(text.empty() ? failure->message() : text);
    }
    return outcome;
}

Status submit(App& app, json::Value tensorIndex, SubmitAnswer& answer) {
    ComputeBootstrapSubmitBody body;
    // Node id, URL and token come from app.companion, not from the fields of the same names in the
    // bootstrap answer. The body must be complete before signBody takes it; schema and the two
    // flags keep their defaults.
    body.node_id = app.companion.node_id;
    body.timestamp = now();
    body.tensor_index = std::move(tensorIndex);
    auto request = signBody(*app.signer, std::move(body));
    if (!request.ok()) return request.error();
    return apiJSON(*app.client, "POST", apiURL(app.companion, submitPath), app.companion.auth_token, *request,
                   &answer);
}

// Steps after the companion said yes: the script, its Tensor Index and the submission.
Status buildAndSubmit(App& app, const Context& ctx, const CompanionComputeBootstrap& companion,
                      const ComputeBootstrapSettings& settings) {
    // Checked before the long build because the hash is needed at its end, as
    // compute_manifest_sha256. A value of blanks only counts as missing.
    if (trimSpace(companion.archive_manifest_sha256).empty()) {
        const char* text = "verified archive Manifest SHA-256 is missing";
        return fail(app, "Full-Weight archive metadata is incomplete.", text, Error(text));
    }
    // Gives a missing script its own message; otherwise PowerShell would start and the failure
    // would look like a failed build.
    if (auto s = requireFile(joinPath(settings.toolsRoot, ignitionScriptName)); !s.ok())
        return fail(app, "The one-click ignition tool is not installed.", s.error());
    const std::string workspace = joinPath(settings.toolsRoot, "ignition");
    if (auto s = makeDirs(workspace); !s.ok()) return fail(app, "Unable to create the ignition workspace.", s.error());

    auto ran = runIgnitionScript(app, ctx, companion, settings, workspace);
    if (!ran.ok()) return fail(app, "Unable to start the one-click ignition process.", ran.error());
    const ScriptOutcome& script = *ran;
    // Tested before the result: a script may print a result line and still exit with an error, and
    // that result must not be submitted.
    if (script.failure)
        return fail(app, "The local Inventory or Tensor Index build failed.", script.failure->message(),
                    script.failure->wrap("ignition bootstrap"));
    // Exit code 0 alone is not enough, since without a result line there is no path to read.
    if (!script.result) {
        const char* text = "ignition bootstrap completed without a Tensor Index result";
        return fail(app, "The local build did not return a Tensor Index.", text, Error(text));
    }
    auto content = readFile(script.result->tensor_index_path, tensorIndexLimit);
    if (!content.ok()) return fail(app, "Unable to read the generated Tensor Index.", content.error());
    auto tensorIndex = json::parse(*content);
    if (!tensorIndex.ok()) return fail(app, "The generated Tensor Index is invalid JSON.", tensorIndex.error());

    SubmitAnswer answer;
    if (auto s = submit(app, std::move(*tensorIndex), answer); !s.ok())
        return fail(app, "Signed Tensor Index submission to the Control Plane failed.", s.error());

    {
        // Reached only after the submission succeeded, so a failed run leaves the earlier ids and
        // launcher settings as they were. One lock spans state and config, so a reader holding
        // app.mu sees both changes or neither.
        std::unique_lock lock(app.mu);
        LocalState& state = app.state;
        state.compute_inventory_path = script.result->inventory_path;
        state.compute_tensor_index_path = script.result->tensor_index_path;
        // A non-empty id here makes later runs without force return at once. If the answer carried
        // an empty id, the next run would do the work again.
        state.compute_tensor_index_id = answer.tensor_index.id;
        state.compute_group_bootstrap_id = answer.compute_group.id;
        LocalConfig& config = app.config;
        // From here on probeComputeLauncher runs this launcher and lets the class, checkpoint and
        // manifest hash below override what the launcher reports.
        config.compute_enabled = true;
        config.compute_launcher = joinPath(settings.toolsRoot, grok1LauncherName);
        config.compute_runtime_class = "GROK1_JAX_SHARD";
        config.compute_checkpoint_id = companion.checkpoint_id;
        config.compute_manifest_sha256 = toLowerASCII(companion.archive_manifest_sha256);
        config.updated_at = now();
    }
    (void)app.save();
    std::string message = submittedMessage;
    // A group status of "READY" ends the message with " Current group status: READY."; an empty
    // one adds nothing.
    if (!answer.compute_group.status.empty()) message += " Current group status: " + answer.compute_group.status + ".";
    setComputeBootstrapState(app, "SUBMITTED", message, "", false);
    return {};
}

bool markedRunning(App& app) {
    std::shared_lock lock(app.mu);
    return app.state.compute_bootstrap_running;
}

}  // namespace

ComputeBootstrapSettings computeBootstrapSettings(const App& app) {
    ComputeBootstrapSettings settings;
    // Only the tools folder depends on the App; scriptEnv stays empty and the times keep their
    // defaults of 3 seconds and 48 hours.
    settings.toolsRoot = joinPath(app.companionDir, "compute");
    return settings;
}

void setComputeBootstrapState(App& app, const std::string& phase, const std::string& message,
                              const std::string& error, bool running) {
    {
        // The caller must not hold app.mu, which is taken here and released before save. All the
        // fields change under one lock, so no reader sees a new phase beside an old error; an
        // empty error wipes that of an earlier run.
        std::unique_lock lock(app.mu);
        LocalState& state = app.state;
        state.compute_bootstrap_running = running;
        state.compute_bootstrap_phase = phase;
        state.compute_bootstrap_message = message;
        state.compute_bootstrap_error = error;
        state.compute_bootstrap_updated_at = now();
    }
    (void)app.save();
}

bool recoverInterruptedComputeBootstrap(App& app) {
    // runComputeBootstrap sets and clears the mark while holding bootstrapMu, so the lock comes
    // first and the mark is read under it: a mark still set then belongs to no live run.
    // try_to_lock avoids waiting for a run that may take hours, and keeping the lock while
    // publishing stops a new run from slipping in between.
    std::unique_lock runs(app.bootstrapMu, std::try_to_lock);
    if (!runs.owns_lock() || !markedRunning(app)) return false;
    setComputeBootstrapState(app, "FAILED", interruptedMessage, interruptedError, false);
    return true;
}

Result<CompanionComputeBootstrap> companionBootstrap(const App& app, const Context& ctx) {
    HttpRequest request;
    request.url = app.endpoints.companion + companionBootstrapPath;
    request.maxBodyBytes = companionAnswerLimit;
    request.context = &ctx;
    auto response = app.client->send(request);
    if (!response.ok()) return response.error();
    // Any answer outside 200 to 299 is an error that quotes the body, trimmed and passed through
    // boundedPeerText.
    if (response->status < 200 || response->status > 299)
        return Error("Companion bootstrap endpoint returned " + std::to_string(response->status) + ": " +
                     boundedPeerText(trimSpace(response->body)));
    CompanionComputeBootstrap answer;
    if (auto s = json::decode(response->body, answer); !s.ok()) return s.error();
    return answer;
}

Status runComputeBootstrap(App& app, const Context& ctx, bool force, const ComputeBootstrapSettings& settings) {
    // Waits for a run already going on instead of refusing; the refusal is made in
    // startComputeBootstrap.
    std::lock_guard runs(app.bootstrapMu);
    {
        std::shared_lock lock(app.mu);
        // Tested under bootstrapMu, so a run that waited behind a successful one finds the stored
        // id and ends without work. Returning before DETECTING leaves the published phase
        // untouched.
        if (!app.state.compute_tensor_index_id.empty() && !force) return {};
    }
    setComputeBootstrapState(app, "DETECTING", detectingMessage, "", true);
    auto companion = companionBootstrap(app, ctx);
    if (!companion.ok())
        return fail(app, "Unable to read the local Companion compute bootstrap information.", companion.error());
    // All three flags must be true. Otherwise the run ends as a success, not as FAILED, with the
    // mark cleared so that a later start is accepted.
    if (!companion->full_weight || !companion->archive_full_verified || !companion->archive_attestation_accepted) {
        setComputeBootstrapState(app, "WAITING_FULL_WEIGHT_NODE", waitingMessage, "", false);
        return {};
    }
    return buildAndSubmit(app, ctx, *companion, settings);
}

Status startComputeBootstrap(App& app, bool force, const ComputeBootstrapSettings& settings) {
    // The mark is set only once the task runs, so two starts close together can both pass; the
    // second then waits at bootstrapMu.
    if (markedRunning(app) && !recoverInterruptedComputeBootstrap(app)) return Error(alreadyRunningMessage);
    // force and settings are copied because the caller returns before the task is done; app is
    // captured by reference and must outlive the task.
    return app.spawn([&app, force, settings] {
        auto [ctx, release] = Context::withTimeout(app.lifetime(), settings.runLimit);
        if (auto s = runComputeBootstrap(app, ctx, force, settings); !s.ok())
            logLine("compute bootstrap: " + s.error().message());
        release();
    });
}

void maybeAutoComputeBootstrap(App& app, const ComputeBootstrapSettings& settings) {
    {
        // The lock ends with this block so that it is not held during the wait below.
        std::shared_lock lock(app.mu);
        if (!app.config.compute_bootstrap_auto || !app.state.compute_tensor_index_id.empty() ||
            app.state.compute_bootstrap_running)
            return;
    }
    // Returns false when the wait was cut short, and then nothing is started. A run or Tensor
    // Index that appeared during the wait is caught by the checks in startComputeBootstrap and
    // runComputeBootstrap.
    if (!app.lifetime().sleepFor(settings.autoStartDelay)) return;
    (void)startComputeBootstrap(app, false, settings);
}

}  // namespace tessary
