// Small readers and builders of generic JSON values shared by the control plane's units.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"
#include "json/value.h"

namespace tessary::devplane {

// The parsed text, or null when it does not parse.
inline json::Value parsedOrNull(const std::string& text) {
    auto v = json::parse(text);
    return v.ok() ? std::move(*v) : json::Value();
}

// The text member key of an object, or empty when it is absent or not a text.
inline std::string textMember(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && v->isString() ? v->asString() : std::string();
}

inline json::Value textList(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
}

}  // namespace tessary::devplane
