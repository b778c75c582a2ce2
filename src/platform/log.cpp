/*
 * Turns a message into one escaped line and writes it whole to standard output or standard error.
 * Both writers build the complete line first, outside the lock, and hold the lock just for one
 * write and its flush.
 */
#include "platform/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tessary {

std::string escapeLogText(std::string_view message) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            // Two hex digits follow, high half first, so ESC (0x1b) becomes "\x1b". Tab is let
            // through as it is.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8 (U+0080 to U+009F): some terminals take U+009B as ESC [.
            auto low = static_cast<unsigned char>(message[++i]);
            out += "\\u00";
            out += hex[low >> 4];
            out += hex[low & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {
// One lock for both streams, which may end in the same terminal or file.
std::mutex outputMu;
}  // namespace

void consoleLine(std::string_view message) {
    std::string line = escapeLogText(message);
    line += '\n';
    std::lock_guard lock(outputMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void logLine(std::string_view message) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    // The stamp takes 20 characters and its terminator for a four-digit year.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += escapeLogText(message);
    line += '\n';
    std::lock_guard lock(outputMu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tessary
