// The commands of the tessary-devplane program:
//
//   enroll --companion-home DIR [--node-id ID] [--display-name NAME] [--region R]
//          [--server-url URL] [--db FILE]
//   serve [--listen HOST:PORT] [--db FILE] [--site DIR] [--long-poll-seconds N]
//   add-project FILE.json [--db FILE]
//   add-inference-task FILE.json [--db FILE]
//   add-compute-task FILE.json [--db FILE]
//   approve NODE ROLE [--db FILE]
//   assign-compute NODE GROUP SHARD[,SHARD...] [--db FILE]
//   companion-standin [--listen HOST:PORT] [--companion-home DIR]
//
// The database is --db, else $TESSARY_DEVPLANE_DB, else devplane.db in the working directory.
// Results go to out, one line each; errors to err. Exit status: 0 on success, 1 on failure,
// 2 on a usage error.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/http_server.h"

namespace tessary::devplane {

inline constexpr const char* defaultListen = "127.0.0.1:8790";
inline constexpr const char* defaultServerURL = "http://127.0.0.1:8790";
// The longest --long-poll-seconds: the agent gives up on a control-plane exchange after 180 s.
inline constexpr std::chrono::seconds maxLongPoll{120};
// Connections serve keeps open at once, unless --max-connections says otherwise (and never more
// than half the descriptors the process may open).
inline constexpr std::size_t defaultMaxConnections = 4096;
inline constexpr std::size_t maxMaxConnections = 1'000'000;

class Service;

// Lets another thread (the one watching for termination signals) end a running serve command.
// Thread safe.
class ServeStopper {
public:
    // Stops the server being served (answering its waiting polls first), or makes the next one
    // stop as soon as it is attached.
    void stop();
    // Called by serve with its server and service before serving and with nullptr afterwards.
    void attach(HttpServer* server, const Service* service);

private:
    void stopAttached();

    std::mutex mu_;
    HttpServer* server_ = nullptr;
    const Service* service_ = nullptr;
    bool stopped_ = false;
};

// Runs the command named by args[0] with the remaining arguments.
int runCommand(const std::vector<std::string>& args, const Environment& env, std::ostream& out, std::ostream& err,
               ServeStopper* stopper = nullptr);

}  // namespace tessary::devplane
