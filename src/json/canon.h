// The canonical JSON form: the exact bytes that every signature and content digest covers.
// Compact, object keys in ascending byte order at every depth (a repeated key keeps its last
// value), texts escaped by the one rule of appendString, numbers as their literal text.
//
// Generic values (json::Value, texts, numbers, booleans, maps of text to text or to generic
// values, lists of texts or of generic values) are written directly; an absent map or list
// given directly is {} or []. Every other value (records, other maps and lists) is first
// encoded by the record writer and parsed back, so its absent lists are null and its invalid
// UTF-8 arrives as U+FFFD.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace tessary::canon {

void writeGeneric(std::string& out, const json::Value& v);

namespace detail {
template <class T> struct IsGenericList : std::false_type {};
template <> struct IsGenericList<std::vector<std::string>> : std::true_type {};
template <> struct IsGenericList<std::vector<json::Value>> : std::true_type {};
template <class T> struct IsGenericMap : std::false_type {};
template <> struct IsGenericMap<std::map<std::string, std::string>> : std::true_type {};
template <> struct IsGenericMap<std::map<std::string, json::Value>> : std::true_type {};
template <class T> struct IsOptionalGeneric : std::false_type {};
template <class T> struct IsOptionalGeneric<std::optional<T>>
    : std::bool_constant<IsGenericList<T>::value || IsGenericMap<T>::value> {};
}  // namespace detail

// Appends the canonical form of v to out. On error out may hold a partial text.
template <class T>
Status write(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, json::Value>) {
        writeGeneric(out, v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
        out += "null";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, const char*> ||
                         std::is_same_v<T, std::string_view>) {
        json::appendString(out, v);
    } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, json::Number>) {
        json::Encoder encoder(out, {});
        return encoder.value(v);
    } else if constexpr (detail::IsGenericList<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            if (auto s = write(out, v[i]); !s.ok()) return s;
        }
        out += ']';
    } else if constexpr (detail::IsGenericMap<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : v) {  // std::map orders keys by their bytes
            if (!first) out += ',';
            first = false;
            json::appendString(out, key);
            out += ':';
            if (auto s = write(out, element); !s.ok()) return s;
        }
        out += '}';
    } else if constexpr (detail::IsOptionalGeneric<T>::value) {
        if (v) return write(out, *v);
        out += detail::IsGenericList<typename T::value_type>::value ? "[]" : "{}";
    } else {
        auto generic = json::toValue(v);
        if (!generic.ok()) return generic.error();
        writeGeneric(out, *generic);
    }
    return {};
}

// The canonical bytes of v, without a final line feed.
template <class T>
Result<std::string> JSON(const T& v) {
    std::string out;
    if (auto s = write(out, v); !s.ok()) return s.error();
    return out;
}

}  // namespace tessary::canon
