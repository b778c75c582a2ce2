/*
 * Backs the record templates with their type-independent parts: key matching for reading, the
 * check that lets ValueBuilder copy a raw fragment instead of going through text, and the wording
 * of type errors.
 */
#include "json/record.h"

namespace tessary::json {

// Folds only ASCII letters; other bytes, those of multi-byte UTF-8 characters included, must be
// equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// "integer" → "an integer", "unsigned integer" → "an integer of 0 or more".
std::string expectation(std::string_view wanted) {
    if (wanted == "unsigned integer") return "an integer of 0 or more";
    if (wanted == "array") return "a list";
    const bool vowel = !wanted.empty() && std::string_view("aeiou").find(wanted[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(wanted);
}

}  // namespace

bool ValueBuilder::readsBackAsIs(const Value& v, std::size_t depth) {
    // Iterative: a fragment may nest thousands of levels deep.
    std::vector<std::pair<const Value*, std::size_t>> pending{{&v, depth}};
    while (!pending.empty()) {
        // Copies the entry, because pop_back destroys the original and the pushes below may
        // reallocate the vector.
        auto [at, level] = pending.back();
        pending.pop_back();
        switch (at->type()) {
            case Value::Type::null:
            case Value::Type::boolean: break;
            case Value::Type::number:
                if (!isNumberLiteral(at->numberText())) return false;
                break;
            case Value::Type::string:
                if (!isValidUtf8(at->asString())) return false;
                break;
            case Value::Type::array:
                // level counts the containers around this one, the same limit TreeBuilder::open
                // applies: at level 9999 a list still passes, at 10000 it is refused, even when
                // empty.
                if (level >= maxDepth) return false;
                for (const auto& element : at->asArray()) pending.emplace_back(&element, level + 1);
                break;
            case Value::Type::object:
                if (level >= maxDepth) return false;
                for (const auto& [key, member] : at->asObject()) {
                    if (!isValidUtf8(key)) return false;
                    pending.emplace_back(&member, level + 1);
                }
                break;
        }
    }
    return true;
}

void Binder::mismatch(const Value& v, const char* wanted) {
    // Binding goes on after a mismatch, so this keeps both error texts describing the first one.
    if (error_) return;
    std::string what = Value::typeName(v.type());
    if (v.isNumber()) what += " " + v.numberText();
    std::string message = "json: cannot read " + what;
    if (field_) message += std::string(" into field ") + field_;
    error_ = Error(message + " of type " + wanted);

    // path_ still holds every step down to the bad value, since element pops its step only after
    // value returns. The steps "questions", 2, "id" give "questions[2].id".
    for (const PathStep& step : path_) {
        if (step.index != noIndex) errorInFile_ += "[" + std::to_string(step.index) + "]";
        else errorInFile_ += (errorInFile_.empty() ? "" : ".") + std::string(step.key);
    }
    errorInFile_ += (errorInFile_.empty() ? "" : ": ") + ("expected " + expectation(wanted));
}

}  // namespace tessary::json
