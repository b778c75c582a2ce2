#include "json/value.h"

namespace tessary::json {

const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    const auto& members = asObject();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

Value& Value::set(std::string key, Value value) {
    if (isNull()) v_ = Object{};
    auto& members = asObject();
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return it->second = std::move(value);
    return members.emplace_back(std::move(key), std::move(value)).second;
}

const char* Value::typeName(Type t) {
    switch (t) {
        case Type::null: return "null";
        case Type::boolean: return "boolean";
        case Type::number: return "number";
        case Type::string: return "string";
        case Type::array: return "array";
        case Type::object: return "object";
    }
    return "value";
}

}  // namespace tessary::json
