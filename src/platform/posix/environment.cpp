/*
 * Provides a lookup that reads the process environment at each call; an unset name gives an empty
 * string.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace tessary {

Environment processEnvironment() {
    return [](const std::string& name) {
        const char* v = std::getenv(name.c_str());
        return std::string(v ? v : "");
    };
}

}  // namespace tessary
