// The generic JSON value. Numbers keep the literal text they were read or built with, so
// 1.50, -0 and 30-digit integers pass through unchanged. Objects keep their members in the
// order they were read, duplicates included; lookups take the last occurrence.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::json {

// A number literal, unchecked; it is written exactly as it stands.
struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
public:
    enum class Type { null, boolean, number, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}                                 // NOLINT(google-explicit-constructor)
    Value(bool b) : v_(b) {}                                 // NOLINT(google-explicit-constructor)
    Value(Number n) : v_(std::move(n)) {}                    // NOLINT(google-explicit-constructor)
    Value(std::string s) : v_(std::move(s)) {}               // NOLINT(google-explicit-constructor)
    Value(std::string_view s) : v_(std::string(s)) {}        // NOLINT(google-explicit-constructor)
    Value(const char* s) : v_(std::string(s)) {}             // NOLINT(google-explicit-constructor)
    Value(Array a) : v_(std::move(a)) {}                     // NOLINT(google-explicit-constructor)
    Value(Object o) : v_(std::move(o)) {}                    // NOLINT(google-explicit-constructor)
    static Value number(std::string text) { return Value(Number{std::move(text)}); }
    // An object whose members stand in ascending key order, as a map is written.
    static Value fromMap(std::map<std::string, Value> members);

    // Copies and destruction of deeply nested values must not recurse once per level: a hostile
    // document may nest thousands of levels deep.
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::null; }
    bool isBool() const { return type() == Type::boolean; }
    bool isNumber() const { return type() == Type::number; }
    bool isString() const { return type() == Type::string; }
    bool isArray() const { return type() == Type::array; }
    bool isObject() const { return type() == Type::object; }

    bool asBool() const { return std::get<bool>(v_); }
    const std::string& numberText() const { return std::get<Number>(v_).text; }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const Object& asObject() const { return std::get<Object>(v_); }
    Object& asObject() { return std::get<Object>(v_); }

    // The last member named exactly key, or null when this is not an object or has none.
    const Value* find(std::string_view key) const;
    // Replaces the last member named key, or appends one; turns a null into an object.
    Value& set(std::string key, Value value);

    bool operator==(const Value&) const = default;

    // "null", "boolean", "number", "string", "array" or "object".
    static const char* typeName(Type t);

private:
    void releaseChildren() noexcept;

    std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace tessary::json
