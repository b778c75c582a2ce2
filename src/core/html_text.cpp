#include "core/html_text.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/html_entities.h"
#include "core/text.h"

// Each pattern is matched by searches that only move forward. A block or title match at "<" is
// decided by the first ">" after it and the first closing tag after that ">"; both searches
// keep their answer while later questions start before it, so no byte is scanned twice by the
// same search, where a regular-expression search per block rescans the rest of the page after
// every unclosed opener. Blocks, tags, references and white space are then handled in one pass;
// only the text after a "<" that no ">" follows in its piece is written before it is known to be
// text, and taken back when a ">" comes after all.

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

// text.find(c, from), without a library call when c is near: a page made of one byte over and
// over would otherwise pay such a call per byte.
std::size_t findByte(std::string_view text, char c, std::size_t from) {
    constexpr std::size_t nearBytes = 8;
    const std::size_t near = std::min(text.size(), from + nearBytes);
    for (std::size_t p = from; p < near; ++p)
        if (text[p] == c) return p;
    return text.find(c, near);
}

// The first occurrence of lowered (lower-case ASCII, first byte not a letter) at or after from,
// ignoring letter case; npos when there is none.
std::size_t findFolded(std::string_view text, std::string_view lowered, std::size_t from) {
    for (std::size_t p = findByte(text, lowered[0], from); p != npos; p = findByte(text, lowered[0], p + 1))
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

// The bytes that may follow the "<" of a block opener, in either letter case.
constexpr std::array<bool, 256> blockSecondBytes = [] {
    std::array<bool, 256> second{};
    for (const BlockKind& kind : blockKinds) {
        second[static_cast<unsigned char>(kind.opener[1])] = true;
        second[static_cast<unsigned char>(kind.opener[1] - 'a' + 'A')] = true;
    }
    return second;
}();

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
        for (std::size_t p = findByte(page_, '<', from); p != npos; p = findByte(page_, '<', p + 1)) {
            if (p + 1 == page_.size() || !blockSecondBytes[static_cast<unsigned char>(page_[p + 1])]) continue;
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

// The text the tag pass reads: the page itself, or, given the page's blocks, the page with every
// block replaced by one blank, as the pieces between them.
class Pieces {
public:
    Pieces(std::string_view page, BlockFinder* blocks, const Context* ctx)
        : page_(page), ctx_(ctx), blocks_(blocks) {}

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
    std::size_t pos_ = 0, lastCheck_ = 0;
    const Context* ctx_;
    BlockFinder* blocks_;
    std::optional<Error> err_;
};

// Replaces every tag of the text that pieces stand for by one blank, handing the result to sink
// (raw(text) and blank(), and size() and truncate(size) to take text back). A "<" opens a tag
// when a byte other than ">" follows it in that text, and the first ">" after that byte ends
// it; when no ">" comes, that "<" and everything after it is text without tags. So a tag still
// open at the end of a piece is written as text at once, and taken back when its ">" comes.
template <class Sink>
Status replaceTags(std::string_view page, bool removeBlocks, const Context* ctx, Sink& sink) {
    std::optional<BlockFinder> blocks;
    if (removeBlocks) blocks.emplace(page);
    Pieces pieces(page, blocks ? &*blocks : nullptr, ctx);
    std::size_t openTag = npos;    // the "<" of a tag whose ">" has not come yet
    std::size_t beforeTag = npos;  // the sink's size before that tag was written as text
    for (Piece piece; pieces.next(piece);) {
        const std::string_view text = page.substr(0, piece.span.end);
        std::size_t pos = piece.span.begin;
        std::size_t textFrom = pos;  // where the text not yet handed to sink begins
        while (pos < text.size()) {
            if (openTag != npos) {
                std::size_t close = findByte(text, '>', pos);
                if (close == npos) break;
                if (beforeTag != npos) sink.truncate(beforeTag);
                sink.blank();
                openTag = beforeTag = npos;
                pos = textFrom = close + 1;
                continue;
            }
            std::size_t open = findByte(text, '<', pos);
            if (open == npos) break;
            pos = open + 1;
            bool opens = pos < text.size() ? text[pos] != '>' : piece.blankAfter;
            if (!opens) continue;
            sink.raw(text.substr(textFrom, open - textFrom));
            openTag = open;
        }
        if (openTag != npos && beforeTag == npos) {
            beforeTag = sink.size();
            textFrom = openTag;
        }
        sink.raw(text.substr(textFrom));
        if (piece.blankAfter) sink.blank();
    }
    if (pieces.err()) return *pieces.err();
    return {};
}

// The white space of the "\\s" class of regular expressions: ASCII blank, tab, line feed, form
// feed and carriage return (no vertical tab, nothing beyond ASCII).
constexpr bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The bytes the text sink must look at: white space, and in text not yet decoded references.
constexpr std::array<bool, 256> stopsAt(bool references) {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 256; ++c) stops[c] = (references && c == '&') || isRegexSpace(static_cast<char>(c));
    return stops;
}
constexpr std::array<bool, 256> decodedTextStops = stopsAt(false), rawTextStops = stopsAt(true);

// The title element's content: as the page holds it, and with its references decoded.
struct TitleContent {
    std::string_view raw;
    std::string decoded;
};

// Builds the visible text: decodes character references and writes every run of white space
// as one blank. Every piece the tag pass hands over ends before a "<" or a blank, so no
// reference is cut, and a piece decodes alone as it does in the page. A piece that is the
// title's content exactly (the same bytes of the page) is not decoded a second time.
class TextSink {
public:
    TextSink(std::string& out, const std::optional<TitleContent>& title) : out_(out), title_(title) {}

    void raw(std::string_view text) {
        if (title_ && text.data() == title_->raw.data() && text.size() == title_->raw.size())
            write(title_->decoded, decodedTextStops);
        else
            write(text, rawTextStops);
    }

    // A blank at the very start would be trimmed anyway; leaving it out spares moving the text.
    void blank() {
        if (!out_.empty() && out_.back() != ' ') out_ += ' ';
    }

    std::size_t size() const { return out_.size(); }
    void truncate(std::size_t size) { out_.resize(size); }

private:
    void write(std::string_view text, const std::array<bool, 256>& stops) {
        std::size_t from = 0;  // where the bytes to write as they stand begin
        for (std::size_t i = 0;;) {
            while (i < text.size() && !stops[static_cast<unsigned char>(text[i])]) ++i;
            if (i == text.size()) break;
            const char c = text[i];
            // A blank after a byte written as it stands is a run of one and stays as it is.
            if (c == ' ' && i > from && text[i - 1] != ' ') {
                ++i;
                continue;
            }
            std::size_t used = 1;
            if (c == '&') {
                decoded_.clear();
                used = decodeCharacterReference(text.substr(i), decoded_);
                if (used == 0) {  // an "&" that begins no reference stands as it is
                    ++i;
                    continue;
                }
            }
            out_.append(text.substr(from, i - from));
            if (c == '&') write(decoded_, decodedTextStops);
            else blank();
            i += used;
            from = i;
        }
        out_.append(text.substr(from));
    }

    std::string& out_;
    const std::optional<TitleContent>& title_;
    std::string decoded_;
};

struct AppendSink {
    std::string& out;
    void raw(std::string_view text) { out.append(text); }
    void blank() { out += ' '; }
    std::size_t size() const { return out.size(); }
    void truncate(std::size_t size) { out.resize(size); }
};

// Removes white space from both ends of s without copying the rest.
void trimInPlace(std::string& s) {
    std::string_view kept = trimSpaceView(s);
    std::size_t begin = static_cast<std::size_t>(kept.data() - s.data());
    s.erase(begin + kept.size());
    s.erase(0, begin);
}

std::optional<TitleContent> titleContent(std::string_view page) {
    std::size_t open = findFolded(page, "<title", 0);
    if (open == npos) return std::nullopt;
    std::size_t tagEnd = page.find('>', open);
    if (tagEnd == npos) return std::nullopt;
    std::size_t close = findFolded(page, "</title>", tagEnd + 1);
    if (close == npos) return std::nullopt;
    std::string_view raw = page.substr(tagEnd + 1, close - tagEnd - 1);
    return TitleContent{raw, unescapeHTML(raw)};
}

}  // namespace

Result<HTMLText> textFromHTML(const Context& ctx, std::string_view page) {
    HTMLText result;
    std::optional<TitleContent> title = titleContent(page);
    result.text.reserve(page.size());
    TextSink sink(result.text, title);
    if (auto s = replaceTags(page, true, &ctx, sink); !s.ok()) return s.error();
    trimInPlace(result.text);
    if (title) {
        result.title = std::move(title->decoded);
        trimInPlace(result.title);
    }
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
