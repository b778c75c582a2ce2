// The error of the Windows call that just failed, worded as the process layer words errors.
// Used only inside the platform layer.
#pragma once

#include <windows.h>

#include <string>

#include "base/result.h"
#include "platform/windows/wide.h"

namespace tessary {

inline Error lastError(const std::string& what) { return Error(what + ": " + windowsErrorText(::GetLastError())); }

}  // namespace tessary
