/*
 * Sinks for a byte stream that arrives in pieces of any size: one keeps its beginning, one its
 * end, and one cuts it into lines for a handler. The first two go on counting the bytes they no
 * longer keep. The line sink needs finish() after the last write to deliver a line without a line
 * feed, and it stops for good at the first line over its limit.
 */
#include "platform/process.h"

#include <algorithm>
#include <utility>

namespace tessary {

void CapturedOutput::write(std::string_view bytes) {
    total_ += bytes.size();
    // With a limit of 10 and 8 bytes held, a piece of 5 adds its first 2.
    if (bytes_.size() < limit_) bytes_.append(bytes.substr(0, limit_ - bytes_.size()));
}

void TailOutput::write(std::string_view bytes) {
    total_ += bytes.size();
    if (limit_ == 0) return;
    if (bytes.size() >= limit_) {
        ring_.assign(bytes.substr(bytes.size() - limit_));
        start_ = 0;
        return;
    }
    // While the ring fills, start_ stays 0; once it is full, start_ marks the oldest byte, the
    // next to be overwritten.
    if (ring_.size() < limit_) {
        const std::size_t room = limit_ - ring_.size();
        ring_.append(bytes.substr(0, room));
        bytes.remove_prefix(std::min(room, bytes.size()));
    }
    while (!bytes.empty()) {
        // Stops at the ring's end and wraps: with "abcde" full at limit 5, writing "fg" leaves
        // "fgcde" and start_ 2, which bytes() reads back as "cdefg".
        const std::size_t n = std::min(bytes.size(), limit_ - start_);
        ring_.replace(start_, n, bytes.substr(0, n));
        start_ = (start_ + n) % limit_;
        bytes.remove_prefix(n);
    }
}

std::string TailOutput::bytes() const { return ring_.substr(start_) + ring_.substr(0, start_); }

LineOutput::LineOutput(LineHandler onLine, std::size_t limit, std::size_t bufferSize)
    : onLine_(std::move(onLine)), limit_(limit) {
    pending_.reserve(std::min(bufferSize, limit));
}

void LineOutput::overflow() {
    overflowed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
}

void LineOutput::emit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Checked after the carriage return is gone: at limit 4 "abcd\r" passes and "abcde" overflows.
    if (line.size() > limit_) return overflow();
    onLine_(line);
}

void LineOutput::write(std::string_view bytes) {
    while (!overflowed_ && !bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // One byte more than the limit may wait: it can be the carriage return that is dropped.
        if (pending_.size() + piece.size() > limit_ + 1) return overflow();
        if (end == std::string_view::npos) {
            pending_.append(piece);
            return;
        }
        bytes.remove_prefix(end + 1);
        // A line that lies whole in this piece goes out without a copy. Either way the handler
        // gets a view that it must not keep after it returns.
        if (pending_.empty()) {
            emit(piece);
        } else {
            pending_.append(piece);
            emit(pending_);
            pending_.clear();
        }
    }
}

void LineOutput::finish() {
    // Input that ended in a line feed leaves nothing pending, so no extra empty line is reported.
    if (overflowed_ || pending_.empty()) return;
    emit(pending_);
    pending_.clear();
}

}  // namespace tessary
