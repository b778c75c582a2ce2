#include "json/record.h"

namespace tessary::json {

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

void Binder::mismatch(const Value& v, const char* wanted) {
    if (error_) return;
    std::string what = Value::typeName(v.type());
    if (v.isNumber()) what += " " + v.numberText();
    std::string message = "json: cannot read " + what;
    if (field_) message += std::string(" into field ") + field_;
    error_ = Error(message + " of type " + wanted);
}

}  // namespace tessary::json
