#include "platform/environment.h"

#include <cstdlib>

#include "platform/windows/wide.h"

namespace tessary {

// Read in UTF-16, so a value outside the local code page arrives intact.
Environment processEnvironment() {
    return [](const std::string& name) {
        const wchar_t* v = ::_wgetenv(widen(name).c_str());
        return v != nullptr ? narrow(v) : std::string();
    };
}

}  // namespace tessary
