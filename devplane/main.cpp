// tessary-devplane: the reference control plane for local use and tests.
#include <iostream>
#include <string>
#include <vector>

#include "devplane/commands.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    using namespace tessary;
    std::vector<std::string> args(argv + 1, argv + argc);
    devplane::ServeStopper stopper;
    // Only the servers run long enough to be stopped; the other commands end on a signal at once.
    if (!args.empty() && (args[0] == "serve" || args[0] == "companion-standin")) handleTermination([&stopper] { stopper.stop(); });
    return devplane::runCommand(args, processEnvironment(), std::cout, std::cerr, &stopper);
}
