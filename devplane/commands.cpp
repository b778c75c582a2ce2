/*
 * Turns a command line into one operation on the control-plane database, or into a running HTTP
 * server. runCommand answers help and version itself, looks the command up in a table, has its
 * arguments split against that entry's flags and positional count, and checks serve's values
 * before serve runs. Commands that change the database open the store, make one call on it and
 * print one line on success. The two serving commands bind an address, then block in
 * serveUntilStopped until another thread ends them through a ServeStopper. Mistakes in typing exit
 * with 2, failed work with 1.
 */
#include "devplane/commands.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "core/app.h"
#include "core/config.h"
#include "core/project.h"
#include "core/text.h"
#include "devplane/companion_standin.h"
#include "devplane/database.h"
#include "devplane/ids.h"
#include "devplane/json_helpers.h"
#include "devplane/service.h"
#include "devplane/store.h"
#include "json/canon.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/files.h"
#include "platform/log.h"

namespace tessary::devplane {

// Sets the flag and stops the server under one lock. Whichever of stop and attach comes first, the
// second sees what the first left, so a stop that arrives before the server exists is not lost.
void ServeStopper::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopAttached();
}

// Waits while a stop is in progress, so once attach(nullptr, nullptr) returns, stop no longer uses
// the old pointers and the caller may destroy the server. stopped_ is not reset, so a server
// attached after a stop is stopped at once; with null pointers that does nothing.
void ServeStopper::attach(HttpServer* server, const Service* service) {
    std::lock_guard lock(mu_);
    server_ = server;
    service_ = service;
    if (stopped_) stopAttached();
}

void ServeStopper::stopAttached() {
    if (service_) service_->close();  // waiting polls answer now rather than hold the server
    if (server_) server_->stop();
}

namespace {

constexpr const char* usageText =
    "usage:\n"
    "  tessary-devplane enroll --companion-home DIR [--node-id ID] [--display-name NAME] [--region R]\n"
    "                          [--server-url URL] [DATABASE]\n"
    "  tessary-devplane serve [--listen HOST:PORT] [DATABASE] [--site DIR] [--long-poll-seconds N]\n"
    "                         [--max-connections N] [--inference-lease-seconds N] [--compute-lease-seconds N]\n"
    "                         [--compute-silence-seconds N] [--project-silence-seconds N] [--project-attempts N]\n"
    "  tessary-devplane add-project FILE.json [DATABASE]\n"
    "  tessary-devplane add-inference-task FILE.json [DATABASE]\n"
    "  tessary-devplane add-compute-task FILE.json [DATABASE]\n"
    "  tessary-devplane approve NODE ROLE [DATABASE]\n"
    "  tessary-devplane assign-compute NODE GROUP SHARD[,SHARD...] [DATABASE]\n"
    "  tessary-devplane companion-standin [--listen 127.0.0.1:8791] [--companion-home DIR]\n"
    "  tessary-devplane version\n"
    "DATABASE is --database postgresql://... (a libpq connection URI; several serve processes may share it)\n"
    "or --db FILE (SQLite); without either $TESSARY_DEVPLANE_DB, else devplane.db. A task record may set\n"
    "\"lease_seconds\". Every command takes --help.\n";

// A mistake in how the command was typed. runCommand prints it with the usage text and returns 2,
// unlike an Error from a command's work, which returns 1.
struct UsageError {
    std::string message;
};

struct Arguments {
    std::map<std::string, std::string> flags;
    std::vector<std::string> positional;

    std::optional<std::string> flag(const std::string& name) const {
        auto it = flags.find(name);
        return it == flags.end() ? std::nullopt : std::optional(it->second);
    }
};

// Splits "--name value", "--name=value" and positional arguments; only the given flags exist.
std::variant<Arguments, UsageError> parseArguments(const std::vector<std::string>& args,
                                                   const std::set<std::string>& known, std::size_t positional) {
    Arguments out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.starts_with("--")) {
            out.positional.push_back(a);
            continue;
        }
        auto eq = a.find('=');
        // Without '=', eq is npos and substr takes the whole word. The first '=' splits, so
        // "--db=a=b" gives the name "--db" and the value "a=b".
        std::string name = a.substr(0, eq);
        if (!known.contains(name)) return UsageError{"unknown option " + name};
        std::string value;
        if (eq != std::string::npos) value = a.substr(eq + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else return UsageError{"option " + name + " needs a value"};
        out.flags[name] = value;
    }
    // The count must match exactly, since the commands index positional without checking its size.
    if (out.positional.size() != positional)
        return UsageError{args[0] + " takes " + std::to_string(positional) + " argument" + (positional == 1 ? "" : "s")};
    return out;
}

// Tries --database, then --db, then the environment variable, then the fixed file name. An empty
// value counts as not given at each step, so "--db=" falls through to the environment.
std::string databasePath(const Arguments& a, const Environment& env) {
    for (const char* flag : {"--database", "--db"})
        if (auto db = a.flag(flag); db && !db->empty()) return *db;
    std::string fromEnv = env("TESSARY_DEVPLANE_DB");
    return fromEnv.empty() ? "devplane.db" : fromEnv;
}

// The serve flags that set how long work may stay with a node.
struct DurationSetting {
    const char* flag;
    std::chrono::seconds StoreSettings::*member;
};
constexpr DurationSetting durationSettings[] = {
    {"--inference-lease-seconds", &StoreSettings::inferenceLease},
    {"--compute-lease-seconds", &StoreSettings::computeLease},
    {"--compute-silence-seconds", &StoreSettings::computeSilence},
    {"--project-silence-seconds", &StoreSettings::projectSilence},
};
constexpr std::size_t maxSettingSeconds = 30 * 24 * 3600;
constexpr std::size_t maxProjectAttempts = 1000;

std::variant<StoreSettings, UsageError> storeSettings(const Arguments& a);

// Wraps DER bytes as PEM text with base64 lines of at most 64 characters. For 100 base64
// characters the loop runs at i = 0 and 64 and writes lines of 64 and 36.
std::string pem(const std::string& label, const std::string& der) {
    std::string b64 = base64Encode(der);
    std::string out = "-----BEGIN " + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// Creates a node's key, token and config file in the companion home, then registers the node. The
// store is opened before any file is written, so a database that cannot be opened leaves no key or
// config behind. Registration comes last, so a node enters the database only once its files are
// written. runCommand has already refused an empty home.
Status enroll(const Arguments& a, const Environment& env, std::ostream& out) {
    std::string home = a.flag("--companion-home").value_or("");
    std::string nodeId = trimSpace(a.flag("--node-id").value_or(""));
    if (nodeId.empty()) nodeId = freshId("node");
    const std::string displayName = a.flag("--display-name").value_or("Devplane node");
    const std::string region = a.flag("--region").value_or("local");
    const std::string serverURL = a.flag("--server-url").value_or(defaultServerURL);

    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    if (auto s = makeDirs(home); !s.ok()) return s.error().wrap("create companion home");
    std::error_code ec;
    // The config records the key path and data folder, so they are made absolute; a relative path
    // would depend on the directory its reader is started from.
    const std::filesystem::path dir = std::filesystem::absolute(home, ec).lexically_normal();
    if (ec) return Error("companion home " + home + ": " + ec.message());

    const Ed25519PrivateKey key = ed25519Generate();
    const std::string keyPath = (dir / "node.pem").string();
    if (auto s = replaceFile(keyPath, pem("PRIVATE KEY", ed25519ToPkcs8(key))); !s.ok())
        return s.error().wrap("write node key");

    CompanionConfig companion;
    companion.server_url = serverURL;
    companion.auth_token = freshToken();
    companion.node_id = nodeId;
    companion.node_private_path = keyPath;
    companion.display_name = displayName;
    companion.region = region;
    companion.data_dir = dir.string();
    const std::string configPath = (dir / "config.json").string();
    if (auto s = writeJSON(configPath, companion); !s.ok()) return s.error().wrap("write companion config");

    Enrollment enrollment;
    enrollment.node_id = nodeId;
    // The key holds its public half from byte 32 on. Only that half goes into the enrollment; the
    // private key is written to node.pem.
    std::copy(key.begin() + 32, key.end(), enrollment.public_key.begin());
    enrollment.token = companion.auth_token;
    enrollment.display_name = displayName;
    enrollment.region = region;
    if (auto s = (*store)->enroll(enrollment); !s.ok()) return s;
    out << "enrolled node " << nodeId << ": " << configPath << "\n";
    return {};
}

// A JSON object read from a file.
Result<json::Value> readObject(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes.ok()) return bytes.error();
    auto value = json::parse(*bytes);
    if (!value.ok()) return value.error().wrap(path);
    if (!value->isObject()) return Error(path + ": not a JSON object");
    return value;
}

// Fills an empty "id" of the record with a fresh identifier; returns the identifier.
std::string ensureId(json::Value& record, const std::string& prefix) {
    std::string id = textMember(record, "id");
    if (id.empty()) {
        // Written back into the caller's record, so the stored JSON carries the same identifier
        // that is passed to the store beside it.
        id = freshId(prefix);
        record.set("id", id);
    }
    return id;
}

// Typed view of an inference task file. Binding the record to it is a check made before the
// database is opened; the record itself, not this struct, is what gets stored.
struct InferenceTaskShape {
    std::string id;
    json::Value request;
    std::string request_sha256;
    std::string requested_model;
    std::string status;
    template <class V> void fields(V& v) {
        v("id", id);
        v("request", request);
        v("request_sha256", request_sha256);
        v("requested_model", requested_model);
        v("status", status);
    }
};

// Typed view of a compute task file, used to check the record and to pick out the group and
// shards, which addTask takes separately.
struct ComputeTaskShape {
    std::string id, session_id, logical_step_id, operation, shard_id, kv_cache_id, compute_group_id;
    std::int64_t layer = 0, expert = 0, attempt = 0;
    bool speculative = false;
    std::vector<std::string> input_object_ids, tensor_names, assigned_shard_ids;
    std::vector<double> route_weights;
    std::vector<std::int64_t> token_ids;
    json::Value request;
    template <class V> void fields(V& v) {
        v("id", id);
        v("session_id", session_id);
        v("logical_step_id", logical_step_id);
        v("operation", operation);
        v("shard_id", shard_id);
        v("layer", layer);
        v("expert", expert);
        v("attempt", attempt);
        v("speculative", speculative);
        v("input_object_ids", input_object_ids);
        v("route_weights", route_weights);
        v("kv_cache_id", kv_cache_id);
        v("request", request);
        v("tensor_names", tensor_names);
        v("token_ids", token_ids);
        v("compute_group_id", compute_group_id);
        v("assigned_shard_ids", assigned_shard_ids);
    }
};

// Binds the record to ResearchProject only to check it: shape is not read afterwards, and the
// record itself is written to the store. When the store answers false, the identifier is already
// queued, and the command fails.
Status addProject(const Arguments& a, const Environment& env, std::ostream& out) {
    const std::string& file = a.positional[0];
    auto record = readObject(file);
    if (!record.ok()) return record.error();
    ResearchProject shape;
    if (auto s = json::bind(*record, shape); !s.ok()) return s.error().wrap(file);
    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    const std::string id = ensureId(*record, "project");
    auto added = (*store)->addProject(id, json::write(*record));
    if (!added.ok()) return added.error();
    if (!*added) return Error("project " + id + " is already queued");
    out << "queued project " << id << "\n";
    return {};
}

Status addInferenceTask(const Arguments& a, const Environment& env, std::ostream& out) {
    const std::string& file = a.positional[0];
    auto record = readObject(file);
    if (!record.ok()) return record.error();
    InferenceTaskShape shape;
    if (auto s = json::bind(*record, shape); !s.ok()) return s.error().wrap(file);
    if (!shape.request.isObject()) return Error(file + ": member \"request\" must be the chat-completions request object");
    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    const std::string id = ensureId(*record, "inference-task");
    // The hash is taken over the canonical text of the parsed request, not the file's own bytes,
    // so spacing in the file does not affect it. A hash already given in the file is kept.
    if (shape.request_sha256.empty()) {
        std::string canonical;
        canon::writeGeneric(canonical, shape.request);
        record->set("request_sha256", shaHex(canonical));
    }
    // Replaces whatever status the file gave, so a newly added task starts as QUEUED.
    record->set("status", "QUEUED");
    auto added = (*store)->addTask(Worker::inference, id, json::write(*record), "", {});
    if (!added.ok()) return added.error();
    if (!*added) return Error("inference task " + id + " is already queued");
    out << "queued inference task " << id << "\n";
    return {};
}

// Works like addInferenceTask, but passes the compute group and shard list to addTask as arguments
// of their own. They must be bound into shape before they are erased from the record, since they
// are read from shape afterwards.
Status addComputeTask(const Arguments& a, const Environment& env, std::ostream& out) {
    const std::string& file = a.positional[0];
    auto record = readObject(file);
    if (!record.ok()) return record.error();
    ComputeTaskShape shape;
    if (auto s = json::bind(*record, shape); !s.ok()) return s.error().wrap(file);
    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    const std::string id = ensureId(*record, "compute-task");
    // The assignment travels beside the task, not inside it.
    std::erase_if(record->asObject(), [](const json::Member& m) {
        return json::equalsIgnoringCase(m.first, "compute_group_id") ||
               json::equalsIgnoringCase(m.first, "assigned_shard_ids");
    });
    auto added = (*store)->addTask(Worker::compute, id, json::write(*record), shape.compute_group_id,
                                   shape.assigned_shard_ids);
    if (!added.ok()) return added.error();
    if (!*added) return Error("compute task " + id + " is already queued");
    out << "queued compute task " << id << "\n";
    return {};
}

// The store answers with a count. Zero means no application matched, and it is made an error so
// that a mistyped node or role does not look like success.
Status approve(const Arguments& a, const Environment& env, std::ostream& out) {
    const std::string& node = a.positional[0];
    const std::string& role = a.positional[1];
    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    auto approved = (*store)->approve(node, role);
    if (!approved.ok()) return approved.error();
    if (*approved == 0) return Error("node " + node + " has no application for role " + role);
    out << "approved role " << role << " for node " << node << "\n";
    return {};
}

Status assignCompute(const Arguments& a, const Environment& env, std::ostream& out) {
    ComputeAssignment assignment{a.positional[0], a.positional[1], {}, {}};
    std::string_view list = a.positional[2];
    // With "a, b" (size 4), start 0 gives end 1 and "a"; start 2 finds no comma, so end is 4 and "
    // b" trims to "b"; start 5 ends the loop. The <= lets start equal the size, so "a," and an
    // empty list yield an empty shard and are refused.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(',', start), list.size());
        std::string shard = trimSpace(list.substr(start, end - start));
        if (shard.empty()) return Error("a shard identifier must not be empty");
        assignment.assigned_shard_ids.push_back(std::move(shard));
        start = end + 1;
    }
    auto store = Store::open(databasePath(a, env));
    if (!store.ok()) return store.error();
    auto assigned = (*store)->assignCompute(assignment);
    if (!assigned.ok()) return assigned.error();
    if (!*assigned) return Error("node " + assignment.node_id + " is not enrolled");
    out << "assigned " << assignment.assigned_shard_ids.size() << " shards of compute group "
        << assignment.compute_group_id << " to node " << assignment.node_id << "\n";
    return {};
}

// A number from low to high, digits only.
std::optional<std::size_t> wholeNumber(const std::string& text, std::size_t low, std::size_t high) {
    // At most nine digits, so the value stays below 1000000000 and stoul cannot overflow. Signs
    // and spaces are refused; leading zeros are accepted but count towards the nine, so "007" is
    // 7.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::size_t value = std::stoul(text);
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::chrono::seconds> longPollSeconds(const std::string& text) {
    auto seconds = wholeNumber(text, 0, static_cast<std::size_t>(maxLongPoll.count()));
    if (!seconds) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

// The default passes through the same check as a given value, so an absent flag yields 4096 and
// nullopt means that the given text was refused.
std::optional<std::size_t> maxConnections(const Arguments& a) {
    return wholeNumber(a.flag("--max-connections").value_or(std::to_string(defaultMaxConnections)), 1,
                       maxMaxConnections);
}

// "http://host:port" for the address a server was bound to.
std::string boundURL(const std::string& listen, int port) {
    return "http://" + listen.substr(0, listen.rfind(':')) + ":" + std::to_string(port);
}

// Serves until the stopper (if any) stops the server, then logs that name stopped.
Status serveUntilStopped(HttpServer& server, const Service* service, ServeStopper* stopper, const std::string& name) {
    if (stopper) stopper->attach(&server, service);
    auto served = server.serve();
    // Detached before the result is looked at, so a failed serve also leaves the stopper without
    // pointers to a server that is about to be destroyed.
    if (stopper) stopper->attach(nullptr, nullptr);
    if (!served.ok()) return served.error();
    logLine(name + " stopped");
    return {};
}

// Runs the control-plane server until it is stopped. It unwraps the parsed flags without checking
// them, so runCommand must have validated them first: dereferencing an empty optional is undefined
// behaviour, and std::get throws on the wrong alternative.
Status serve(const Arguments& a, const Environment& env, ServeStopper* stopper) {
    const std::string listen = a.flag("--listen").value_or(defaultListen);
    const std::string db = databasePath(a, env);
    ServiceOptions options;
    options.siteDir = a.flag("--site").value_or("");
    options.longPoll = *longPollSeconds(a.flag("--long-poll-seconds").value_or(std::to_string(defaultLongPoll.count())));
    // The address is taken before the database is opened, so a serve that cannot listen leaves
    // no database behind; nothing is accepted until serving starts, when the service exists.
    ServerLimits limits = servingLimits(options);
    limits.maxConnections = *maxConnections(a);
    prepareHeapForServing();
    // Declared before the server, so it is destroyed after it. The handler captures the pointer by
    // reference because it is still null when the server is constructed.
    std::unique_ptr<Service> service;
    HttpServer server([&service](const ServerRequest& request, ServerResponse& response) {
        response = service->handle(request);
    }, limits);
    auto port = server.bind(listen);
    if (!port.ok()) return port.error();
    auto store = Store::open(db, std::get<StoreSettings>(storeSettings(a)));
    if (!store.ok()) return store.error();
    service = std::make_unique<Service>(**store, options);
    // The database goes through displayTarget so that a password in a connection URI is masked in
    // the log.
    logLine("tessary-devplane listening on " + boundURL(listen, *port) + " (database " + Database::displayTarget(db) +
            ")");
    return serveUntilStopped(server, service.get(), stopper, "tessary-devplane");
}

// Without --companion-home the answers are built from a default CompanionConfig; with it, a
// config.json that cannot be read ends the command before an address is bound.
Status companionStandin(const Arguments& a, ServeStopper* stopper) {
    const std::string listen = a.flag("--listen").value_or(companionStandinListen);
    CompanionConfig companion;
    if (auto home = a.flag("--companion-home")) {
        const std::string path = (std::filesystem::path(*home) / "config.json").string();
        if (auto s = readJSON(path, companion); !s.ok()) return s.error().wrap("load Companion config");
    }
    HttpServer server([&companion](const ServerRequest& request, ServerResponse& response) {
        response = companionStandinAnswer(request, companion);
    });
    auto port = server.bind(listen);
    if (!port.ok()) return port.error();
    logLine("companion stand-in listening on " + boundURL(listen, *port) + " (a partial-weight node)");
    return serveUntilStopped(server, nullptr, stopper, "companion stand-in");
}

struct Command {
    const char* name;
    std::set<std::string> flags;
    std::size_t positional;
};

// Starts from the StoreSettings defaults and overwrites only the fields whose flags were given. A
// serve command runs it twice: runCommand calls it to report a bad value, then serve calls it to
// get the settings.
std::variant<StoreSettings, UsageError> storeSettings(const Arguments& a) {
    StoreSettings settings;
    for (const auto& [flag, member] : durationSettings) {
        auto text = a.flag(flag);
        if (!text) continue;
        auto seconds = wholeNumber(*text, 1, maxSettingSeconds);
        if (!seconds)
            return UsageError{std::string(flag) + " takes a whole number of seconds from 1 to " +
                              std::to_string(maxSettingSeconds)};
        settings.*member = std::chrono::seconds(*seconds);
    }
    if (auto text = a.flag("--project-attempts")) {
        auto attempts = wholeNumber(*text, 1, maxProjectAttempts);
        if (!attempts) return UsageError{"--project-attempts takes a whole number from 1 to " + std::to_string(maxProjectAttempts)};
        settings.projectAttempts = static_cast<int>(*attempts);
    }
    return settings;
}

const Command commands[] = {
    {"enroll", {"--companion-home", "--node-id", "--display-name", "--region", "--server-url", "--db", "--database"}, 0},
    {"serve",
     {"--listen", "--db", "--database", "--site", "--long-poll-seconds", "--max-connections",
      "--inference-lease-seconds", "--compute-lease-seconds", "--compute-silence-seconds", "--project-silence-seconds",
      "--project-attempts"},
     0},
    {"add-project", {"--db", "--database"}, 1},
    {"add-inference-task", {"--db", "--database"}, 1},
    {"add-compute-task", {"--db", "--database"}, 1},
    {"approve", {"--db", "--database"}, 2},
    {"assign-compute", {"--db", "--database"}, 3},
    {"companion-standin", {"--listen", "--companion-home"}, 0},
};

}  // namespace

int runCommand(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err,
               ServeStopper* stopper) {
    // Reports a mistake on err and gives exit status 2; an empty problem prints just the usage
    // text.
    auto usage = [&](const std::string& problem) {
        if (!problem.empty()) err << "tessary-devplane: " << problem << "\n";
        err << usageText;
        return 2;
    };
    if (args.empty()) return usage("");
    // Comes before the command is looked up, so --help works with missing arguments and even after
    // an unknown command. args is not empty here, so begin() + 1 is valid.
    if (args[0] == "help" || args[0] == "--help" || args[0] == "-h" ||
        std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        out << usageText;
        return 0;
    }
    if (args[0] == "version" || args[0] == "--version") {
        out << "tessary-devplane " << versionText << "\n";
        return 0;
    }
    const Command* command = nullptr;
    for (const auto& c : commands)
        if (args[0] == c.name) command = &c;
    if (!command) return usage("unknown command " + args[0]);
    auto parsed = parseArguments(args, command->flags, command->positional);
    if (auto* problem = std::get_if<UsageError>(&parsed)) return usage(problem->message);
    const Arguments& a = std::get<Arguments>(parsed);
    // databasePath would quietly prefer --database, so giving both is refused.
    if (a.flag("--db") && a.flag("--database")) return usage("give the database as --database or --db, not both");

    Status status;
    const std::string name = command->name;
    if (name == "enroll") {
        if (a.flag("--companion-home").value_or("").empty()) return usage("enroll needs --companion-home DIR");
        status = enroll(a, env, out);
    } else if (name == "serve") {
        // An absent flag is checked as "0", which passes; serve supplies the real default.
        if (!longPollSeconds(a.flag("--long-poll-seconds").value_or("0")))
            return usage("--long-poll-seconds takes a whole number of seconds from 0 to " +
                         std::to_string(maxLongPoll.count()));
        if (!maxConnections(a))
            return usage("--max-connections takes a whole number from 1 to " + std::to_string(maxMaxConnections));
        if (auto site = a.flag("--site"); site && !std::filesystem::is_directory(*site))
            return usage("--site " + *site + ": no such directory");
        auto settings = storeSettings(a);
        if (auto* problem = std::get_if<UsageError>(&settings)) return usage(problem->message);
        status = serve(a, env, stopper);
    } else if (name == "add-project") {
        status = addProject(a, env, out);
    } else if (name == "add-inference-task") {
        status = addInferenceTask(a, env, out);
    } else if (name == "add-compute-task") {
        status = addComputeTask(a, env, out);
    } else if (name == "approve") {
        status = approve(a, env, out);
    } else if (name == "companion-standin") {
        status = companionStandin(a, stopper);
    } else {
        // Reached by elimination, as assign-compute is the one table entry not tested above. A
        // command added to the table needs its own branch, or it would run assignCompute.
        status = assignCompute(a, env, out);
    }
    if (!status.ok()) {
        err << "tessary-devplane " << name << ": " << status.error().message() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace tessary::devplane
