// The environment a child starts with, as UTF-16 "NAME=value" entries, and the program a bare
// name stands for in it. Names are compared as Windows compares them, ignoring case. Used only by
// the process layer.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tessary {

std::vector<std::wstring> inheritedEnvironment();
// The inherited environment with each added "NAME=value" entry (UTF-8) replacing an inherited or
// earlier entry of the same name.
std::vector<std::wstring> childEnvironment(const std::vector<std::string>& added);
// The block CreateProcessW takes: entries sorted by name, each ended by a NUL, and one more NUL.
std::wstring environmentBlock(std::vector<std::wstring> env);

// A name with a slash, backslash or drive is returned as it is; a bare name is looked up in the
// absolute directories of env's Path, with the extensions of its PATHEXT.
Result<std::string> findProgram(const std::string& program, const std::vector<std::wstring>& env);
// Whether cmd.exe is what runs the file: a .bat or .cmd file.
bool isBatchFile(const std::string& path);

}  // namespace tessary
