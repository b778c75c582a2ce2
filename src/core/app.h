// The App: the agent's one central object, shared by every task, and the helpers that every
// part of the agent uses for files, time and digests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/config.h"
#include "core/endpoints.h"
#include "json/record.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace tessary {

// The shared mutex that guards the App's configuration and state. Every release of an exclusive
// hold advances generation(), so two reads of the same generation, each under a hold of the
// mutex, saw the same config and state: what is derived from them (the status document of the
// local API) is kept until the generation moves. Changes to config and state are made under an
// exclusive hold, as App's contract says; a change made without one goes unnoticed.
class StateMutex {
public:
    void lock() { mu_.lock(); }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() {
        generation_.fetch_add(1, std::memory_order_release);
        mu_.unlock();
    }
    void lock_shared() { mu_.lock_shared(); }
    bool try_lock_shared() { return mu_.try_lock_shared(); }
    void unlock_shared() { mu_.unlock_shared(); }
    // Stable while any hold lasts; read without a hold it may lag behind a change in progress.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    std::shared_mutex mu_;
    std::atomic<std::uint64_t> generation_{0};
};

// Thread safety: mu guards config, state and cancel; take it only to copy or assign fields,
// never across a network call, a child process or file work. home, companionDir, companion,
// privateKey, signer, client and endpoints never change after newApp and are read without the
// lock.
struct App {
    mutable StateMutex mu;
    std::string home;
    std::string companionDir;  // the companion's home directory, where its tools lie
    CompanionConfig companion;
    LocalConfig config;
    LocalState state;
    Ed25519PrivateKey privateKey{};
    std::unique_ptr<Ed25519Signer> signer;
    std::unique_ptr<HttpClient> client;
    Endpoints endpoints;         // the outside services' addresses
    Context::CancelFunc cancel;  // empty while the agent is not started
    std::mutex bootstrapMu;      // held for a whole compute bootstrap run; taken before mu
    std::atomic<bool> manualCycleRunning{false};  // a cycle requested through the local API runs
    // The local API's status document as last written and the generation of mu it shows; kept by
    // the local API (src/api/serve.cpp), here so that it lives and goes with the App it shows.
    struct StatusCache {
        std::mutex mu;
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> body;  // empty until first written
    };
    StatusCache statusCache;

    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // Cancels the agent, ends the lifetime and waits for every spawned task.
    ~App();

    // Writes config.json, then state.json, from one consistent copy. Saves never interleave.
    // Each file is written only when its bytes differ from those this App wrote last, so an
    // unchanged file costs nothing; a change made to a file outside the agent is overwritten at
    // the next change made through it. config.json is flushed to disk; state.json is not: a
    // crash of the machine may lose its latest times and counters, never a sequence number
    // (nextSequence flushes what it needs).
    Status save();
    // For state that changes on every tick (poll times, counters, last errors): writes
    // state.json as save does when it was last written stateWriteInterval ago or longer, and
    // otherwise leaves the change to the next save or saveSoon past the interval. Whoever stops
    // calling it (a loop that ends) calls save once more. Errors are dropped: the next write
    // carries the change.
    void saveSoon();
    // The next report sequence number, in state and never handed out before, also across a crash:
    // numbers are reserved in blocks of sequenceBlock by writing the ceiling to sequence_ceiling
    // and state.json and flushing both before the first number of the block is handed out; below the ceiling a
    // number costs no file work. Error: the new ceiling could not be written (no number is
    // handed out then).
    Result<std::uint64_t> nextSequence();
    // Reads state.json from home into state; a missing or malformed file gives the empty state,
    // and a value of the wrong type leaves that one field empty. Numbering goes on above every
    // number that may have been handed out before.
    void loadState();

    // Runs task on a thread of its own; the App waits for it before it goes. The threads of
    // tasks that have ended are joined by the next spawn() or waitForTasks(), so finished tasks
    // hold no stacks. An error when no thread can be started.
    Status spawn(std::function<void()> task);
    // Waits up to timeout for every spawned task to end; false when some still run.
    bool waitForTasks(std::chrono::milliseconds timeout);
    // Holds off every save for as long as the returned lock lives (for a clean exit).
    std::unique_lock<std::mutex> blockSaves() { return std::unique_lock(saveMu_); }

    // Ends when the process is ending, never on a pause: work that outlives a pause (a compute
    // bootstrap run) is bound to it, so its child processes go with the process.
    const Context& lifetime() const { return lifetime_.first; }
    void endLifetime() { lifetime_.second(); }

private:
    std::pair<Context, Context::CancelFunc> lifetime_ = Context::withCancel(Context::background());
    std::mutex saveMu_;
    std::string writtenConfig_;  // the bytes of config.json as last written; guarded by saveMu_
    std::string writtenState_;   // the same for state.json
    std::chrono::steady_clock::time_point stateWrittenAt_ = std::chrono::steady_clock::time_point::min();  // guarded by saveMu_
    std::uint64_t sequenceCeiling_ = 0;  // the reserved numbers end here; guarded by mu, moved under saveMu_
    std::mutex tasksMu_;
    std::condition_variable tasksDone_;
    std::map<std::thread::id, std::thread> running_;
    std::vector<std::thread> finished_;  // ended, not yet joined

    void joinFinished();
    // Writes state.json from a copy taken under mu, when it changed; with reserving, always, and
    // flushed to disk, with reserving as the ceiling. The caller holds saveMu_.
    Status writeState(std::optional<std::uint64_t> reserving = std::nullopt);
    std::string ceilingPath() const;  // the flushed copy of the ceiling
};

inline constexpr auto clientLimit = std::chrono::seconds(180);
inline constexpr std::uint64_t sequenceBlock = 64;  // sequence numbers reserved by one flushed write
inline constexpr auto stateWriteInterval = std::chrono::seconds(5);  // saveSoon writes at most this often

// Builds the App from the companion's configuration, the key, config.json with the
// environment, and state.json; saves both files. Any error ends the process.
Result<std::unique_ptr<App>> newApp(const Environment& env = processEnvironment());

std::string defaultHome(const Environment& env = processEnvironment());
std::string companionHome(const Environment& env = processEnvironment());

// Reads a JSON file into record by the lenient reading rules; a missing file is an error of
// kind NotFound. Every error names the file, and a wrongly typed value its member
// ("/home/config.json: poll_seconds: expected an integer").
template <class T>
Status readJSON(const std::string& path, T& record) {
    auto bytes = readFile(path);
    if (!bytes.ok()) return bytes.error();
    if (auto s = json::decodeFile(*bytes, record); !s.ok()) return s.error().wrap(path);
    return {};
}

// value as JSON indented by two blanks with a final line feed: the text of a JSON file.
template <class T>
Result<std::string> fileJSON(const T& value) {
    auto text = json::encodeIndented(value);
    if (!text.ok()) return text.error();
    *text += '\n';
    return text;
}

// Writes value as fileJSON gives it, replacing the old file.
template <class T>
Status writeJSON(const std::string& path, const T& value, DirectorySync sync = DirectorySync::now) {
    auto text = fileJSON(value);
    if (!text.ok()) return text.error();
    return replaceFile(path, *text, sync);
}

// The node's 64-byte Ed25519 private key from the first PEM block of the file: a PKCS #8
// Ed25519 key, or the 64 raw bytes of seed and public key.
Result<Ed25519PrivateKey> parsePrivate(const std::string& path);

// The current UTC time, RFC 3339 with one to nine fractional digits ("2026-12-14T09:46:54.1234567Z").
std::string now();
// The UTC time as sixteen characters without separators ("20250101T000000Z").
std::string compactUTC(std::chrono::system_clock::time_point when);
// Lower-case hexadecimal SHA-256 of bytes, and of a digest taken another way.
std::string shaHex(std::string_view bytes);
std::string hexDigest(const Sha256Digest& digest);

}  // namespace tessary
