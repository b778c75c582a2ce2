// Command lines for CreateProcessW. Windows hands a program one string, which the program splits
// itself: a program built with the Microsoft C runtime (and CommandLineToArgvW) follows one set
// of rules, cmd.exe running a batch file another. Used only by the process layer.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tessary {

// program and args quoted so that the C runtime gives them back as they are: an argument that is
// empty or holds a space, tab, line break or quote goes in quotes, with a quote escaped and
// backslashes doubled before a quote and before the closing quote.
std::string commandLine(const std::string& program, const std::vector<std::string>& args);

// The command line that has cmd.exe run batchFile with args: "/d /s /c" followed by the quoted
// batch file and arguments, all in one pair of quotes that cmd.exe strips. Inside quotes cmd.exe
// takes & | < > ^ ( ) literally, but it still expands %NAME% (and !NAME! with delayed expansion),
// and a quote would end the quoting: text holding a quote, %, !, a line break or a NUL cannot be
// passed safely and is refused. cmdPath is the cmd.exe to name as the first word.
Result<std::string> batchCommandLine(const std::string& cmdPath, const std::string& batchFile,
                                     const std::vector<std::string>& args);

}  // namespace tessary
