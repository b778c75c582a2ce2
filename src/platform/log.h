// The process log: standard error, one line per message, each prefixed with the local date
// and time ("2026/12/14 17:46:54 "). Thread safe; lines never interleave. Control characters in
// a message (line feeds, carriage returns, ESC, the C1 controls) are written escaped ("\n",
// "\x1b", "\u009b"), so one event is always one line and a peer's text cannot forge a line or
// drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

void logLine(std::string_view message);

// The message on standard output, escaped as logLine escapes it, with no time stamp: the few
// console lines an operator watches for.
void consoleLine(std::string_view message);

// The message as logLine writes it, without the time stamp and line feed.
std::string escapeLogText(std::string_view message);

}  // namespace tessary
