#include "json/parse.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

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

// Rewrites every \u escape of a lone surrogate to \ufffd in place (same length), so the
// tokenizer neither refuses a lone high surrogate nor emits bytes that are not UTF-8.
void replaceLoneSurrogates(std::string& text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        int unit = escapedUnit(text, i);
        if (unit < 0) {
            ++i;  // a two-character escape: skip the escaped character
            continue;
        }
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high) {
            int next = escapedUnit(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                i += 11;  // a valid pair
                continue;
            }
        }
        if (high || low) text.replace(i + 2, 4, "fffd");
        i += 5;
    }
}

// Builds the value tree from the tokenizer's events.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return add(Value::number(std::string(s, n))); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return add(Value(toValidUtf8({s, n}))); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        keys_.push_back(toValidUtf8({s, n}));
        return true;
    }
    bool StartObject() { return open(Value(Object{})); }
    bool StartArray() { return open(Value(Array{})); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    bool tooDeep() const { return tooDeep_; }
    Value result() { return std::move(root_); }

private:
    bool add(Value v) {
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
        if (stack_.size() >= maxDepth) {
            tooDeep_ = true;
            return false;
        }
        stack_.push_back(std::move(container));
        return true;
    }
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    bool tooDeep_ = false;
};

template <unsigned flags>
Result<Value> parseWith(std::string_view text) {
    std::string buffer(text);  // the tokenizer needs a NUL after the text
    replaceLoneSurrogates(buffer);
    rapidjson::StringStream stream(buffer.c_str());
    rapidjson::Reader reader;
    TreeBuilder builder;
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
    return builder.result();
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseWith<rapidjson::kParseStopWhenDoneFlag>(text); }

Result<Value> parseWhole(std::string_view text) { return parseWith<rapidjson::kParseDefaultFlags>(text); }

}  // namespace tessary::json
