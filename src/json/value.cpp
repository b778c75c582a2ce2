/*
 * Carries out the Value operations that walk nested containers or object members. Copying and
 * destruction each keep an explicit work list, so call depth does not grow with nesting. Copy
 * assignment builds a complete copy first and passes it to move assignment, which hands the old
 * content to a local whose destructor calls releaseChildren.
 */
#include "json/value.h"

namespace tessary::json {

Value::Value(const Value& other) {
    // Each work item copies one value; containers are sized first so their slots stay put.
    std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        if (from->isArray()) {
            const auto& elements = from->asArray();
            to->v_ = Array(elements.size());
            auto& copies = to->asArray();
            for (std::size_t i = 0; i < elements.size(); ++i) work.emplace_back(&elements[i], &copies[i]);
        } else if (from->isObject()) {
            const auto& members = from->asObject();
            to->v_ = Object();
            auto& copies = to->asObject();
            // Room is reserved and all members appended before the next loop takes addresses,
            // since growth would move the slots the work list points at.
            copies.reserve(members.size());
            for (const auto& m : members) copies.emplace_back(m.first, Value());
            for (std::size_t i = 0; i < members.size(); ++i) work.emplace_back(&members[i].second, &copies[i].second);
        } else {
            to->v_ = from->v_;
        }
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // Moving the content into old also keeps other alive when it sits inside this value's own
        // tree.
        Value old(std::move(*this));  // released without recursion when it goes
        v_ = std::move(other.v_);
    }
    return *this;
}

Value::~Value() {
    if (isArray() || isObject()) releaseChildren();
}

// Moves nested containers onto a work list and empties them one at a time, so each value
// destroyed here has no nested children left.
void Value::releaseChildren() noexcept {
    std::vector<Value> pending;
    auto detach = [&pending](Value& v) {
        if (v.isArray()) {
            for (auto& e : v.asArray())
                if (e.isArray() || e.isObject()) pending.push_back(std::move(e));
        } else if (v.isObject()) {
            for (auto& m : v.asObject())
                if (m.second.isArray() || m.second.isObject()) pending.push_back(std::move(m.second));
        }
        // The container now holds only scalars and moved-from, empty containers, so destroying it
        // goes no deeper. For [[1],2] the slot of [1] is already an empty array.
        v.v_ = std::monostate{};
    };
    detach(*this);
    while (!pending.empty()) {
        // Moved out before detach runs, because detach may push to pending and reallocate it.
        Value v = std::move(pending.back());
        pending.pop_back();
        detach(v);
    }
}

Value Value::fromMap(std::map<std::string, Value> members) {
    Object object;
    object.reserve(members.size());
    for (auto& [key, value] : members) object.emplace_back(key, std::move(value));
    return object;
}

const Value* Value::find(std::string_view key) const {
    if (!isObject()) return nullptr;
    const auto& members = asObject();
    // Scanning from the back meets the last duplicate first: {"a":1,"a":2} yields 2 for a.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// A value that is neither null nor an object makes asObject throw std::bad_variant_access. Earlier
// duplicates of key keep their old values.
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
