#include "core/html_text.h"

#include <array>
#include <optional>

#include "core/html_entities.h"
#include "core/text.h"

// Each pattern is matched by searches that only move forward. A block or title match at "<" is
// decided by the first ">" after it and the first closing tag after that ">"; both searches
// keep their answer while later questions start before it, so no byte is scanned twice by the
// same search, where a regular-expression search per block rescans the rest of the page after
// every unclosed opener. Blocks, tags, references and white space are then handled in one pass
// that writes the text once.

namespace tessary {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// How often, in page bytes, a long extraction asks its context whether to go on.
constexpr std::size_t contextCheckBytes = 256u << 10;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text continues at pos with lowered (lower-case ASCII), ignoring letter case.
bool continuesWithFolded(std::string_view text, std::size_t pos, std::string_view lowered) {
    if (text.size() - pos < lowered.size()) return false;
    for (std::size_t i = 0; i < lowered.size(); ++i)
        if (lowerASCII(text[pos + i]) != lowered[i]) return false;
    return true;
}

// The first occurrence of lowered (lower-case ASCII, first byte not a letter) at or after from,
// ignoring letter case; npos when there is none.
std::size_t findFolded(std::string_view text, std::string_view lowered, std::size_t from) {
    for (std::size_t p = text.find(lowered[0], from); p != npos; p = text.find(lowered[0], p + 1))
        if (continuesWithFolded(text, p, lowered)) return p;
    return npos;
}

// findFolded for one needle, asked with starting points that never decrease: an answer is kept
// while the next question starts at or before it, so the text is scanned once in all.
class ForwardSearch {
public:
    ForwardSearch(std::string_view text, std::string_view lowered) : text_(text), lowered_(lowered) {}

    std::size_t from(std::size_t pos) {
        if (!(asked_ <= pos && pos <= found_)) {
            asked_ = pos;
            found_ = findFolded(text_, lowered_, pos);
        }
        return found_;
    }

private:
    std::string_view text_, lowered_;
    std::size_t asked_ = npos, found_ = 0;
};

struct Span {
    std::size_t begin, end;
};

struct BlockKind {
    std::string_view opener, closer;
};
constexpr std::array<BlockKind, 4> blockKinds = {{
    {"<script", "</script>"},
    {"<style", "</style>"},
    {"<noscript", "</noscript>"},
    {"<svg", "</svg>"},
}};

// The matches of the block pattern, leftmost first and without overlap. No two openers begin
// the same way, so at most one alternative can start at a "<". When its closer does not follow
// the opener's ">", it follows no later opener of its kind either, and when no ">" follows a
// "<", no block starts there or later.
class BlockFinder {
public:
    explicit BlockFinder(std::string_view page)
        : page_(page),
          tagEnd_(page, ">"),
          closers_{ForwardSearch(page, blockKinds[0].closer), ForwardSearch(page, blockKinds[1].closer),
                   ForwardSearch(page, blockKinds[2].closer), ForwardSearch(page, blockKinds[3].closer)} {}

    // The first block that starts at or after from; from must not decrease between calls.
    std::optional<Span> next(std::size_t from) {
        for (std::size_t p = page_.find('<', from); p != npos; p = page_.find('<', p + 1)) {
            for (std::size_t k = 0; k < blockKinds.size(); ++k) {
                if (!continuesWithFolded(page_, p, blockKinds[k].opener)) continue;
                // The opener holds no ">", so the first ">" after "<" ends its tag.
                std::size_t tagEnd = tagEnd_.from(p);
                if (tagEnd == npos) return std::nullopt;
                std::size_t close = closers_[k].from(tagEnd + 1);
                if (close != npos) return Span{p, close + blockKinds[k].closer.size()};
                break;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view page_;
    ForwardSearch tagEnd_;
    std::array<ForwardSearch, blockKinds.size()> closers_;
};

// A stretch of the page that the tag pass reads, and whether a blank (a removed block) follows it.
struct Piece {
    Span span;
    bool blankAfter;
};

// The text the tag pass reads, from a "<" or the start of the page on: the page itself, or the
// page with every block replaced by one blank, as the pieces between the blocks.
class Pieces {
public:
    Pieces(std::string_view page, std::size_t from, bool removeBlocks, const Context* ctx)
        : page_(page), pos_(from), lastCheck_(from), ctx_(ctx) {
        if (removeBlocks) blocks_.emplace(page);
    }

    // The next piece; false at the end, or when the context has ended (see err).
    bool next(Piece& piece) {
        if (pos_ > page_.size()) return false;
        if (ctx_ && pos_ - lastCheck_ >= contextCheckBytes) {
            lastCheck_ = pos_;
            if ((err_ = ctx_->err())) return false;
        }
        std::optional<Span> block = blocks_ ? blocks_->next(pos_) : std::nullopt;
        if (!block) {
            piece = {{pos_, page_.size()}, false};
            pos_ = page_.size() + 1;
            return true;
        }
        piece = {{pos_, block->begin}, true};
        pos_ = block->end;
        return true;
    }

    const std::optional<Error>& err() const { return err_; }

private:
    std::string_view page_;
    std::size_t pos_, lastCheck_;
    const Context* ctx_;
    std::optional<BlockFinder> blocks_;
    std::optional<Error> err_;
};

// Replaces every tag of the text that pieces stand for by one blank, handing the result to sink
// (raw(text) and blank()). A "<" opens a tag when a byte other than ">" follows it in that text,
// and the first ">" after that byte ends it; when no ">" comes, that "<" and everything after
// it is text, read again without looking for tags.
template <class Sink>
Status replaceTags(std::string_view page, bool removeBlocks, const Context* ctx, Sink& sink) {
    Pieces pieces(page, 0, removeBlocks, ctx);
    std::size_t openTag = npos;  // the "<" of a tag whose ">" has not come yet
    for (Piece piece; pieces.next(piece);) {
        const std::string_view text = page.substr(0, piece.span.end);
        std::size_t pos = piece.span.begin;
        while (pos < text.size()) {
            if (openTag != npos) {
                std::size_t close = text.find('>', pos);
                if (close == npos) break;
                sink.blank();
                openTag = npos;
                pos = close + 1;
                continue;
            }
            std::size_t open = text.find('<', pos);
            if (open == npos) {
                sink.raw(text.substr(pos));
                break;
            }
            sink.raw(text.substr(pos, open - pos));
            bool opens = open + 1 < text.size() ? text[open + 1] != '>' : piece.blankAfter;
            if (opens) openTag = open;
            else sink.raw(text.substr(open, 1));
            pos = open + 1;
        }
        if (piece.blankAfter && openTag == npos) sink.blank();
    }
    if (pieces.err()) return *pieces.err();
    if (openTag == npos) return {};

    Pieces rest(page, openTag, removeBlocks, ctx);
    for (Piece piece; rest.next(piece);) {
        sink.raw(page.substr(piece.span.begin, piece.span.end - piece.span.begin));
        if (piece.blankAfter) sink.blank();
    }
    if (rest.err()) return *rest.err();
    return {};
}

// The white space of the "\\s" class of regular expressions: ASCII blank, tab, line feed, form
// feed and carriage return (no vertical tab, nothing beyond ASCII).
constexpr bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The bytes the text sink must look at: references and white space.
constexpr std::array<bool, 256> sinkStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 256; ++c) stops[c] = c == '&' || isRegexSpace(static_cast<char>(c));
    return stops;
}();

// Builds the visible text: decodes character references and writes every run of white space
// as one blank. Every piece the tag pass hands over ends before a "<" or a blank, so no
// reference is cut.
class TextSink {
public:
    explicit TextSink(std::string& out) : out_(out) {}

    void raw(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            std::size_t run = i;
            while (run < text.size() && !sinkStops[static_cast<unsigned char>(text[run])]) ++run;
            out_.append(text.substr(i, run - i));
            if (run == text.size()) break;
            i = run;
            if (text[i] != '&') {
                blank();
                ++i;
                continue;
            }
            decoded_.clear();
            std::size_t used = decodeCharacterReference(text.substr(i), decoded_);
            if (used == 0) {
                out_ += '&';
                ++i;
                continue;
            }
            for (char c : decoded_) isRegexSpace(c) ? blank() : out_.push_back(c);
            i += used;
        }
    }

    // A blank at the very start would be trimmed anyway; leaving it out spares moving the text.
    void blank() {
        if (!out_.empty() && out_.back() != ' ') out_ += ' ';
    }

private:
    std::string& out_;
    std::string decoded_;
};

struct AppendSink {
    std::string& out;
    void raw(std::string_view text) { out.append(text); }
    void blank() { out += ' '; }
};

// Removes white space from both ends of s without copying the rest.
void trimInPlace(std::string& s) {
    std::string_view kept = trimSpaceView(s);
    std::size_t begin = static_cast<std::size_t>(kept.data() - s.data());
    s.erase(begin + kept.size());
    s.erase(0, begin);
}

std::string titleOf(std::string_view page) {
    std::size_t open = findFolded(page, "<title", 0);
    if (open == npos) return {};
    std::size_t tagEnd = page.find('>', open);
    if (tagEnd == npos) return {};
    std::size_t close = findFolded(page, "</title>", tagEnd + 1);
    if (close == npos) return {};
    return trimSpace(unescapeHTML(page.substr(tagEnd + 1, close - tagEnd - 1)));
}

}  // namespace

Result<HTMLText> textFromHTML(const Context& ctx, std::string_view page) {
    HTMLText result;
    result.title = titleOf(page);
    result.text.reserve(page.size());
    TextSink sink(result.text);
    if (auto s = replaceTags(page, true, &ctx, sink); !s.ok()) return s.error();
    trimInPlace(result.text);
    return result;
}

std::string stripTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendSink sink{out};
    (void)replaceTags(text, false, nullptr, sink);
    trimInPlace(out);
    return out;
}

}  // namespace tessary
