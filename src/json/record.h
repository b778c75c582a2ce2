// Record binding. A record declares its JSON members once, in order:
//
//   struct Example {
//       std::string id;
//       std::optional<std::vector<std::string>> tags;  // absent is null, empty is []
//       template <class V> void fields(V& v) {
//           v("id", id, json::omitEmpty);
//           v("tags", tags);
//       }
//   };
//
// and gets from that list the compact and indented writers (encode, encodeIndented), the
// lenient reader (decode, bind) and, through those, the canonical form.
//
// Field types: std::string, bool, integers, double, float, json::Value (a raw fragment, written
// compactly; null means absent), json::Number, std::optional<T>, std::vector<T>,
// std::array<T, N> (always N elements: a shorter list read zeroes the rest, a longer one is cut),
// std::map<std::string, T> and other records. Writing: members in declaration order; with
// omitEmpty a member is left out when it is false, 0, "", an empty or absent list or map, an
// absent optional or a null raw fragment; an absent optional is written null; maps are
// written with keys in byte order. Reading: a member matches a field exactly or ignoring
// ASCII letter case, later duplicates win, unknown members are ignored; null leaves a text,
// number, boolean or record unchanged and empties a list, map or optional; a value of the
// wrong type leaves its field unchanged, reading goes on and the first such error is returned.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"

namespace tessary::json {

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

namespace detail {

struct FieldProbe {
    template <class T, class... Flags>
    void operator()(const char*, T&, Flags...) {}
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T, class C, class A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
concept Record = requires(T& t, detail::FieldProbe& p) { t.fields(p); };

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) return v.empty();
    else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == 0;
    else if constexpr (std::is_same_v<T, Value>) return v.isNull();
    else if constexpr (std::is_same_v<T, Number>) return v.text.empty();
    else if constexpr (detail::IsOptional<T>::value) {
        if constexpr (detail::IsVector<typename T::value_type>::value || detail::IsMap<typename T::value_type>::value)
            return !v || v->empty();
        else return !v.has_value();
    }
    else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) return v.empty();
    else return false;  // records are never empty
}

// ---- writing ----

class Encoder {
public:
    Encoder(std::string& out, Layout layout) : out_(out), layout_(layout) {}

    template <class T>
    Status value(const T& v) {
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            appendString(out_, v);
        } else if constexpr (std::is_same_v<T, const char*>) {
            appendString(out_, v);
        } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            appendInteger(out_, static_cast<std::int64_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            appendInteger(out_, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
            return appendDouble(out_, v);
        } else if constexpr (std::is_same_v<T, float>) {
            return appendFloat(out_, v);
        } else if constexpr (std::is_same_v<T, Number>) {
            out_ += v.text;
        } else if constexpr (std::is_same_v<T, Value>) {
            appendValue(out_, v, layout_);
        } else if constexpr (detail::IsOptional<T>::value) {
            if (!v) out_ += "null";
            else return value(*v);
        } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
            return sequence(v);
        } else if constexpr (detail::IsMap<T>::value) {
            return mapping(v);
        } else {
            static_assert(Record<T>, "no JSON form for this type");
            return record(v);
        }
        return {};
    }

    // Member visitor used by Record::fields.
    template <class T, class... Flags>
    void operator()(const char* key, const T& field, Flags...) {
        constexpr bool omit = (std::is_same_v<Flags, OmitEmpty> || ...);
        if (!status_.ok()) return;
        if constexpr (omit) {
            if (isEmptyValue(field)) return;
        }
        member(key);
        if (auto s = value(field); !s.ok()) status_ = s;
    }

private:
    void member(std::string_view key) {
        if (count_++ > 0) out_ += ',';
        layout_.newline(out_);
        appendString(out_, key);
        out_ += layout_.colon();
    }

    template <class Body>
    Status container(char open, char close, Body body) {
        Layout outer = layout_;
        std::size_t outerCount = count_;
        Status outerStatus = status_;
        layout_.depth++;
        count_ = 0;
        status_ = {};
        out_ += open;
        body();
        Status result = status_;
        if (count_ > 0) outer.newline(out_);
        out_ += close;
        layout_ = outer;
        count_ = outerCount;
        status_ = outerStatus;
        return result;
    }

    template <class R>
    Status record(const R& r) {
        return container('{', '}', [&] { const_cast<R&>(r).fields(*this); });
    }

    template <class V>
    Status sequence(const V& list) {
        return container('[', ']', [&] {
            for (const auto& element : list) {
                if (!status_.ok()) return;
                if (count_++ > 0) out_ += ',';
                layout_.newline(out_);
                status_ = value(element);
            }
        });
    }

    template <class M>
    Status mapping(const M& map) {
        return container('{', '}', [&] {
            for (const auto& [key, element] : map) {
                if (!status_.ok()) return;
                member(key);
                status_ = value(element);
            }
        });
    }

    std::string& out_;
    Layout layout_;
    std::size_t count_ = 0;
    Status status_;
};

// Compact JSON of any bindable value.
template <class T>
Result<std::string> encode(const T& v) {
    std::string out;
    Encoder encoder(out, Layout{});
    if (auto s = encoder.value(v); !s.ok()) return s.error();
    return out;
}

// JSON indented by two blanks per level, without a final line feed.
template <class T>
Result<std::string> encodeIndented(const T& v) {
    std::string out;
    Encoder encoder(out, Layout{true, 0});
    if (auto s = encoder.value(v); !s.ok()) return s.error();
    return out;
}

// The generic value of any bindable value as encode followed by parse gives it: the reference
// that toValue must match.
template <class T>
Result<Value> toValueThroughText(const T& v) {
    auto text = encode(v);
    if (!text.ok()) return text.error();
    return parse(*text);
}

// Builds the generic value of a bindable value straight from its fields, equal to what
// toValueThroughText gives: texts and keys made valid UTF-8 (U+FFFD), numbers as the encoder
// writes them, the encoder's errors. What only a parse of the text can decide (a json::Number or
// a raw fragment that is not valid JSON as it stands, nesting past maxDepth) is left to the text
// route: needsTextRoute() then says so and the built value is incomplete.
class ValueBuilder {
public:
    template <class T>
    Status value(const T& v, Value& out) {
        if (textRoute_) return {};
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                      std::is_same_v<T, const char*>) {
            out = Value(toValidUtf8(v));
        } else if constexpr (std::is_same_v<T, bool>) {
            out = Value(v);
        } else if constexpr (std::is_integral_v<T>) {
            std::string text;
            if constexpr (std::is_signed_v<T>) appendInteger(text, static_cast<std::int64_t>(v));
            else appendInteger(text, static_cast<std::uint64_t>(v));
            out = Value(Number{std::move(text)});
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
            std::string text;
            Status s;
            if constexpr (std::is_same_v<T, double>) s = appendDouble(text, v);
            else s = appendFloat(text, v);
            if (!s.ok()) return s;
            out = Value(Number{std::move(text)});
        } else if constexpr (std::is_same_v<T, Number>) {
            if (!isNumberLiteral(v.text)) textRoute_ = true;
            else out = Value(v);
        } else if constexpr (std::is_same_v<T, Value>) {
            if (!readsBackAsIs(v, depth_)) textRoute_ = true;
            else out = v;
        } else if constexpr (detail::IsOptional<T>::value) {
            if (!v) out = Value();
            else return value(*v, out);
        } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
            return sequence(v, out);
        } else if constexpr (detail::IsMap<T>::value) {
            return mapping(v, out);
        } else {
            static_assert(Record<T>, "no JSON form for this type");
            return record(v, out);
        }
        return {};
    }

    // Member visitor used by Record::fields.
    template <class T, class... Flags>
    void operator()(const char* key, const T& field, Flags...) {
        constexpr bool omit = (std::is_same_v<Flags, OmitEmpty> || ...);
        if (!status_.ok() || textRoute_) return;
        if constexpr (omit) {
            if (isEmptyValue(field)) return;
        }
        members_->emplace_back(toValidUtf8(key), Value());
        if (auto s = value(field, members_->back().second); !s.ok()) status_ = s;
    }

    bool needsTextRoute() const { return textRoute_; }

private:
    // Whether a raw fragment nested inside depth containers comes back from its written text
    // unchanged: valid UTF-8 texts and keys, number literals, nesting within maxDepth.
    static bool readsBackAsIs(const Value& v, std::size_t depth);

    // Opens a container; false when that would nest past what a parse accepts.
    bool open() {
        if (depth_ >= maxDepth) {
            textRoute_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    template <class R>
    Status record(const R& r, Value& out) {
        if (!open()) return {};
        Object members;
        Object* outerMembers = members_;
        Status outerStatus = status_;
        members_ = &members;
        status_ = {};
        const_cast<R&>(r).fields(*this);
        Status result = status_;
        members_ = outerMembers;
        status_ = outerStatus;
        --depth_;
        if (result.ok() && !textRoute_) out = Value(std::move(members));
        return result;
    }

    template <class V>
    Status sequence(const V& list, Value& out) {
        if (!open()) return {};
        Array elements;
        elements.reserve(list.size());
        Status result;
        for (const auto& element : list) {
            elements.emplace_back();
            result = value(element, elements.back());
            if (!result.ok() || textRoute_) break;
        }
        --depth_;
        if (result.ok() && !textRoute_) out = Value(std::move(elements));
        return result;
    }

    template <class M>
    Status mapping(const M& map, Value& out) {
        if (!open()) return {};
        Object members;
        members.reserve(map.size());
        Status result;
        for (const auto& [key, element] : map) {
            members.emplace_back(toValidUtf8(key), Value());
            result = value(element, members.back().second);
            if (!result.ok() || textRoute_) break;
        }
        --depth_;
        if (result.ok() && !textRoute_) out = Value(std::move(members));
        return result;
    }

    Object* members_ = nullptr;
    Status status_;
    std::size_t depth_ = 0;  // containers open around the value being built
    bool textRoute_ = false;
};

// The generic value of any bindable value: exactly what encode followed by parse gives
// (toValueThroughText), built without the text where the fields allow.
template <class T>
Result<Value> toValue(const T& v) {
    ValueBuilder builder;
    Value out;
    Status s = builder.value(v, out);
    if (builder.needsTextRoute()) return toValueThroughText(v);
    if (!s.ok()) return s.error();
    return out;
}

// ---- reading ----

bool equalsIgnoringCase(std::string_view a, std::string_view b);

class Binder {
public:
    template <class T>
    void value(const Value& v, T& target) {
        if (v.isNull()) {
            if constexpr (detail::IsOptional<T>::value) target.reset();
            else if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) target.clear();
            else if constexpr (std::is_same_v<T, Value>) target = Value();
            return;
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (v.isString()) target = v.asString();
            else mismatch(v, "string");
        } else if constexpr (std::is_same_v<T, bool>) {
            if (v.isBool()) target = v.asBool();
            else mismatch(v, "boolean");
        } else if constexpr (std::is_integral_v<T>) {
            if (!v.isNumber()) return mismatch(v, "integer");
            T parsed{};
            const std::string& text = v.numberText();
            const char* begin = text.data();
            if constexpr (std::is_unsigned_v<T>) {
                if (!text.empty() && text[0] == '-') return mismatch(v, "unsigned integer");
            }
            auto r = std::from_chars(begin, begin + text.size(), parsed);
            if (r.ec != std::errc() || r.ptr != begin + text.size()) return mismatch(v, "integer");
            target = parsed;
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!v.isNumber()) return mismatch(v, "number");
            T parsed{};
            const std::string& text = v.numberText();
            auto r = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return mismatch(v, "number");
            target = parsed;
        } else if constexpr (std::is_same_v<T, Number>) {
            if (v.isNumber()) target.text = v.numberText();
            else mismatch(v, "number");
        } else if constexpr (std::is_same_v<T, Value>) {
            target = v;
        } else if constexpr (detail::IsOptional<T>::value) {
            if (!target) target.emplace();
            value(v, *target);
        } else if constexpr (detail::IsVector<T>::value) {
            if (!v.isArray()) return mismatch(v, "array");
            target.clear();
            target.resize(v.asArray().size());
            for (std::size_t i = 0; i < target.size(); ++i) element(PathStep{{}, i}, v.asArray()[i], target[i]);
        } else if constexpr (detail::IsArray<T>::value) {
            if (!v.isArray()) return mismatch(v, "array");
            target = T{};
            for (std::size_t i = 0; i < std::min(target.size(), v.asArray().size()); ++i)
                element(PathStep{{}, i}, v.asArray()[i], target[i]);
        } else if constexpr (detail::IsMap<T>::value) {
            if (!v.isObject()) return mismatch(v, "object");
            target.clear();
            for (const auto& [key, member] : v.asObject()) element(PathStep{key}, member, target[key]);
        } else {
            static_assert(Record<T>, "no JSON form for this type");
            if (!v.isObject()) return mismatch(v, "object");
            const Object* outer = members_;
            members_ = &v.asObject();
            target.fields(*this);
            members_ = outer;
        }
    }

    // Member visitor used by Record::fields.
    template <class T, class... Flags>
    void operator()(const char* key, T& field, Flags...) {
        for (const auto& [name, member] : *members_) {
            if (name == key || equalsIgnoringCase(name, key)) {
                const char* outerField = field_;
                field_ = key;
                element(PathStep{key}, member, field);
                field_ = outerField;
            }
        }
    }

    const std::optional<Error>& firstError() const { return error_; }
    // The first error as a person editing the file reads it: the member's path and the kind of
    // value it takes ("budget.max_sources: expected an integer", "questions[2]: expected a
    // string"); without a path, "expected an object". Empty while there is no error.
    const std::string& firstErrorInFile() const { return errorInFile_; }

private:
    static constexpr std::size_t noIndex = static_cast<std::size_t>(-1);
    struct PathStep {
        std::string_view key;          // a member's name
        std::size_t index = noIndex;  // a list entry's position
    };

    template <class T>
    void element(PathStep step, const Value& v, T& target) {
        path_.push_back(step);
        value(v, target);
        path_.pop_back();
    }
    void mismatch(const Value& v, const char* wanted);

    const Object* members_ = nullptr;
    const char* field_ = nullptr;
    std::vector<PathStep> path_;
    std::optional<Error> error_;
    std::string errorInFile_;
};

// Fills target from a generic value by the reading rules above.
template <class T>
Status bind(const Value& v, T& target) {
    Binder binder;
    binder.value(v, target);
    if (binder.firstError()) return *binder.firstError();
    return {};
}

// Parses text and fills target; a syntax error changes nothing.
template <class T>
Status decode(std::string_view text, T& target) {
    auto v = parse(text);
    if (!v.ok()) return v.error();
    return json::bind(*v, target);
}

// decode for the text of a file a person edits: a value of the wrong type is told as
// Binder::firstErrorInFile gives it.
template <class T>
Status decodeFile(std::string_view text, T& target) {
    auto v = parse(text);
    if (!v.ok()) return v.error();
    Binder binder;
    binder.value(*v, target);
    if (binder.firstError()) return Error(binder.firstErrorInFile());
    return {};
}

}  // namespace tessary::json
