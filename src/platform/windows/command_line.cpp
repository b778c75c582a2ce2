#include "platform/windows/command_line.h"

#include <algorithm>
#include <string_view>

namespace tessary {
namespace {

bool needsQuotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// A run of backslashes is doubled when a quote follows it (the argument's own, escaped, or the
// closing one); elsewhere backslashes stand for themselves.
void appendQuoted(std::string& line, std::string_view arg) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(2 * backslashes + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

void appendArgument(std::string& line, std::string_view arg) {
    if (!line.empty()) line += ' ';
    if (needsQuotes(arg)) appendQuoted(line, arg);
    else line += arg;
}

// Characters cmd.exe cannot be kept from reading, even in quotes.
bool unsafeForBatch(std::string_view text) {
    return text.find_first_of(std::string_view("\"%!\r\n\0", 6)) != std::string_view::npos;
}

}  // namespace

// The program's own name is split by simpler rules (no escapes, a quote only toggles quoting),
// and a path holds no quote, so plain quotes are enough for it.
std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = '"' + program + '"';
    for (const auto& arg : args) appendArgument(line, arg);
    return line;
}

Result<std::string> batchCommandLine(const std::string& cmdPath, const std::string& batchFile,
                                     const std::vector<std::string>& args) {
    if (unsafeForBatch(batchFile) || std::any_of(args.begin(), args.end(), unsafeForBatch))
        return Error("argument unsafe for a batch file");
    std::string inner = '"' + batchFile + '"';
    for (const auto& arg : args) inner += " \"" + arg + '"';
    return '"' + cmdPath + "\" /d /s /c \"" + inner + '"';
}

}  // namespace tessary
