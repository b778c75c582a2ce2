#include "json/parse.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/write.h"

namespace tessary::json {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX escape at text[i] (which holds the backslash), or -1.
int escapedUnit(const std::string& text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(text[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// At the backslash text[i] of a string: rewrites a \u escape of a lone surrogate to \ufffd in
// place (same length), so the tokenizer neither refuses a lone high surrogate nor emits bytes
// that are not UTF-8. Returns the index of the escape's last character (of the second escape of
// a valid pair).
std::size_t replaceLoneSurrogate(std::string& text, std::size_t i) {
    int unit = escapedUnit(text, i);
    if (unit < 0) return i + 1;  // a two-character escape
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
        int next = escapedUnit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) return i + 11;
    }
    if (high || low) text.replace(i + 2, 4, "fffd");
    return i + 5;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

std::size_t skipDigits(std::string_view s, std::size_t i) {
    while (i < s.size() && isDigit(s[i])) ++i;
    return i;
}

}  // namespace

bool isNumberLiteral(std::string_view s) {
    std::size_t i = s.starts_with('-') ? 1 : 0;
    if (i == s.size() || !isDigit(s[i])) return false;
    i = s[i] == '0' ? i + 1 : skipDigits(s, i);
    if (i < s.size() && s[i] == '.') {
        std::size_t fraction = i + 1;
        i = skipDigits(s, fraction);
        if (i == fraction) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t exponent = i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-') ? i + 2 : i + 1;
        i = skipDigits(s, exponent);
        if (i == exponent) return false;
    }
    return i == s.size();
}

namespace {

// At text[i], outside strings, where a run of number bytes begins: the tokenizer refuses a
// literal outside the range of a double ("1e400", a 400-digit integer) even while it keeps the
// literal's text, so a run that is one valid literal is handed to it as a small number of the
// same length ("0", "-0", "0.0…") and TreeBuilder takes the text back from the original. A run
// that is no valid literal is left for the tokenizer to report. Returns the index of the run's
// last byte.
std::size_t maskNumber(std::string& text, std::size_t i) {
    std::size_t end = i;
    while (end < text.size() && isNumberByte(text[end])) ++end;
    const std::size_t length = end - i;
    if (!isNumberLiteral(std::string_view(text).substr(i, length))) return end - 1;
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end), '0');
    if (length == 2) text[i] = '-';
    if (length > 2) text[i + 1] = '.';
    return end - 1;
}

// Prepares a copy of the text for the tokenizer, every byte keeping its offset: lone surrogate
// escapes in strings are replaced, number literals outside strings masked.
void prepareForTokenizer(std::string& text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            else if (c == '-' || isDigit(c)) i = maskNumber(text, i);
        } else if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            i = replaceLoneSurrogate(text, i);
        }
    }
}

// The tokenizer's input. A type of its own, so that the tokenizer reads it in place and not
// through a local copy (as it does a StringStream): the stream then stands right after a number
// while the number is reported.
struct TextStream : rapidjson::StringStream {
    using rapidjson::StringStream::StringStream;
};

// The lists a parse keeps only the first entries of (see parseKeepingFirst).
struct ListCut {
    const std::string_view* path = nullptr;  // names from the top value down
    std::size_t pathLength = 0;
    std::size_t keep = 0;
};

// Builds the value tree from the tokenizer's events. A number's text comes from the original
// text, where it ends at the stream's position. With a cut, the entries past the kept ones of
// a cut list are followed only for their nesting and counted.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    TreeBuilder(std::string_view original, const TextStream& stream, std::optional<ListCut> cut = std::nullopt)
        : original_(original), stream_(stream), cut_(cut) {}

    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool RawNumber(const char*, rapidjson::SizeType n, bool) {
        if (skipping()) return add(Value());
        return add(Value::number(std::string(original_.substr(stream_.Tell() - n, n))));
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (skipping()) return add(Value());
        return add(Value(toValidUtf8({s, n})));
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (skipDepth_ == 0) keys_.push_back(toValidUtf8({s, n}));
        return true;
    }
    bool StartObject() { return open(Object{}); }
    bool StartArray() { return open(Array{}); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool tooDeep() const { return tooDeep_; }
    Value result() { return std::move(root_); }
    std::size_t dropped() const { return dropped_; }

private:
    // Whether the next value of the innermost container is one to drop, or lies inside one.
    bool skipping() const {
        if (skipDepth_ > 0) return true;
        if (!cut_ || stack_.empty() || levels_.back() != static_cast<int>(cut_->pathLength)) return false;
        const Value& list = stack_.back();
        return list.isArray() && list.asArray().size() >= cut_->keep;
    }
    // How many path names lead to a container opened now, or -1 when it is off the path.
    int levelOfNext() const {
        if (!cut_) return -1;
        if (stack_.empty()) return 0;
        const int parent = levels_.back();
        if (parent < 0 || parent >= static_cast<int>(cut_->pathLength) || !stack_.back().isObject()) return -1;
        return equalsIgnoringCase(keys_.back(), cut_->path[parent]) ? parent + 1 : -1;
    }

    bool add(Value v) {
        if (skipping()) {
            if (skipDepth_ == 0) ++dropped_;
            return true;
        }
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& parent = stack_.back();
        if (parent.isArray()) {
            parent.asArray().push_back(std::move(v));
        } else {
            parent.asObject().emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        }
        return true;
    }
    bool open(Value container) {
        if (stack_.size() + skipDepth_ >= maxDepth) {
            tooDeep_ = true;
            return false;
        }
        if (skipping()) {
            ++skipDepth_;
            return true;
        }
        levels_.push_back(levelOfNext());
        stack_.push_back(std::move(container));
        return true;
    }
    bool close() {
        if (skipDepth_ > 0) {
            if (--skipDepth_ == 0) ++dropped_;
            return true;
        }
        Value done = std::move(stack_.back());
        stack_.pop_back();
        levels_.pop_back();
        return add(std::move(done));
    }

    std::string_view original_;
    const TextStream& stream_;
    std::optional<ListCut> cut_;
    std::vector<Value> stack_;
    std::vector<int> levels_;  // per open container: as levelOfNext gave it
    std::vector<std::string> keys_;
    Value root_;
    std::size_t skipDepth_ = 0;  // containers open inside a dropped entry, itself included
    std::size_t dropped_ = 0;
    bool tooDeep_ = false;
};

template <unsigned flags>
Result<KeptFirst> parseWith(std::string_view text, std::optional<ListCut> cut = std::nullopt) {
    std::string buffer(text);  // the tokenizer needs a NUL after the text
    prepareForTokenizer(buffer);
    TextStream stream(buffer.c_str());
    rapidjson::Reader reader;
    TreeBuilder builder(text, stream, cut);
    auto parsed = reader.Parse<flags | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(stream,
                                                                                                            builder);
    // The tokenizer ends at a NUL byte, which can only stand after the value in a valid text.
    constexpr bool whole = !(flags & rapidjson::kParseStopWhenDoneFlag);
    if (whole && !parsed.IsError() && stream.Tell() < text.size())
        parsed.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    if (parsed.IsError()) {
        if (builder.tooDeep())
            return Error("json: nesting deeper than " + std::to_string(maxDepth) + " levels");
        if (parsed.Code() == rapidjson::kParseErrorDocumentEmpty || parsed.Offset() >= text.size())
            return Error("unexpected end of JSON input");
        return Error(std::string("json: ") + rapidjson::GetParseError_En(parsed.Code()) + " at offset " +
                     std::to_string(parsed.Offset()));
    }
    return KeptFirst{builder.result(), builder.dropped()};
}

Result<Value> valueOf(Result<KeptFirst> parsed) {
    if (!parsed.ok()) return parsed.error();
    return std::move(parsed->value);
}

}  // namespace

Result<Value> parse(std::string_view text) { return valueOf(parseWith<rapidjson::kParseStopWhenDoneFlag>(text)); }

Result<Value> parseWhole(std::string_view text) { return valueOf(parseWith<rapidjson::kParseDefaultFlags>(text)); }

Result<KeptFirst> parseKeepingFirst(std::string_view text, std::initializer_list<std::string_view> path,
                                    std::size_t keep) {
    return parseWith<rapidjson::kParseStopWhenDoneFlag>(text, ListCut{path.begin(), path.size(), keep});
}

}  // namespace tessary::json
