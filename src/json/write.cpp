/*
 * Turns Value trees and native numbers into JSON text by appending to a caller's string, and
 * checks or repairs UTF-8. appendValue picks the form by type, and containers call back into it
 * with a Layout one level deeper. Numbers held in a tree are copied as stored text, while the
 * integer and floating-point functions format native values. String output, repair and validation
 * share one UTF-8 decoder, so they agree on which bytes are valid.
 */
#include "json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tessary::json {
namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// begin one (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n;
    // These bounds apply to the second byte only. The lead bytes E0, ED, F0 and F4 narrow them: E0
    // 9F BF would be an overlong U+07FF, ED A0 80 the surrogate U+D800, and F4 90 80 80 would be
    // U+110000.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid, and this test keeps the reads
    // below in range.
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

// ASCII bytes written unchanged inside a JSON string.
constexpr std::array<bool, 128> plainAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 128; ++c) t[c] = true;
    // Control bytes below 0x20 stay false too. JSON allows <, > and & unescaped, but here they go
    // through appendEscapedAscii.
    for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
    return t;
}();

void appendEscapedAscii(std::string& out, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            auto u = static_cast<unsigned char>(c);
            char buf[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
            out.append(buf, 6);
        }
    }
}

// Formats the shortest round-trip digits of a finite value in the JavaScript number style.
void appendShortest(std::string& out, const char* sci, std::size_t len) {
    // sci is "[-]d[.ddd]e[+-]xx" from to_chars in scientific form.
    std::string_view s(sci, len);
    bool negative = s[0] == '-';
    if (negative) s.remove_prefix(1);
    auto e = s.find('e');
    std::string digits(s.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // drop the point
    int exponent = 0;
    // from_chars rejects a leading plus, so that sign is skipped, while a minus is left for it to
    // parse.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    if (negative) out += '-';
    int n = static_cast<int>(digits.size());
    // Exponents from -6 to 20 are written positionally: 1e-6 gives 0.000001 and 1e20 gives all 21
    // digits, but 1e-7 and 1e21 keep an exponent.
    if (exponent < -6 || exponent >= 21) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
    } else if (exponent < 0) {
        out += "0.";
        // For 1.5e-03 the digits are 15 and the exponent -3, so two zeros go in and the result is
        // 0.0015.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= n) {
        out += digits;
        // For 1.5e+03 two digits must fill four places, so two zeros follow and the result is
        // 1500.
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    } else {
        // For 1.2345e+02 the first three digits precede the point, giving 123.45.
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
}

template <class F>
Status appendFloating(std::string& out, F v) {
    // JSON has no form for NaN or infinities; the error returns before out is touched.
    if (!std::isfinite(v)) {
        std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
        return Error("json: unsupported value: " + text);
    }
    if (v == 0) {
        // Negative zero compares equal to zero, so only signbit can tell them apart.
        out += std::signbit(v) ? "-0" : "0";
        return {};
    }
    char buf[64];
    // The overload follows F, so the float 0.1f yields 0.1 and not the longer digits of its double
    // value.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    appendShortest(out, buf, static_cast<std::size_t>(r.ptr - buf));
    return {};
}

void appendMembers(std::string& out, const Object& members, Layout layout) {
    if (members.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    Layout inner{layout.indented, layout.depth + 1};
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        inner.newline(out);
        appendString(out, key);
        out += inner.colon();
        appendValue(out, value, inner);
    }
    // The closing brace uses the outer layout, which lines it up with the line that opened the
    // object.
    layout.newline(out);
    out += '}';
}

void appendElements(std::string& out, const Array& elements, Layout layout) {
    if (elements.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    Layout inner{layout.indented, layout.depth + 1};
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        inner.newline(out);
        appendValue(out, element, inner);
    }
    layout.newline(out);
    out += ']';
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            std::size_t start = i;
            while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && plainAscii[static_cast<unsigned char>(s[i])]) ++i;
            out.append(s.data() + start, i - start);
            // The run above stops at the end, at a non-ASCII byte or at an ASCII byte needing an
            // escape. Only the last is handled here; a non-ASCII byte waits for the next pass.
            if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) appendEscapedAscii(out, s[i++]);
            continue;
        }
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\\ufffd";
            // Only one byte is skipped, so a truncated E2 82 at the end yields two replacement
            // characters.
            ++i;
        } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            // U+2028 and U+2029 are valid UTF-8 but are escaped; n == 3 has already shown that s[i
            // + 2] exists.
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out += '"';
}

std::string toValidUtf8(std::string_view s) {
    std::size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii == s.size()) return std::string(s);
    std::string out(s.substr(0, ascii));
    out.reserve(s.size());
    for (std::size_t i = ascii; i < s.size();) {
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            // The replacement character goes in as raw UTF-8, not as an escape, since the result
            // is plain text. Each bad byte becomes three, so out may outgrow its reservation.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8SequenceLength(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void appendInteger(std::string& out, std::int64_t v) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendInteger(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

Status appendDouble(std::string& out, double v) { return appendFloating(out, v); }
Status appendFloat(std::string& out, float v) { return appendFloating(out, v); }

void appendValue(std::string& out, const Value& v, Layout layout) {
    switch (v.type()) {
        case Value::Type::null: out += "null"; return;
        case Value::Type::boolean: out += v.asBool() ? "true" : "false"; return;
        // The stored text is not parsed or checked, so 1.50 stays 1.50.
        case Value::Type::number: out += v.numberText(); return;
        case Value::Type::string: appendString(out, v.asString()); return;
        case Value::Type::array: appendElements(out, v.asArray(), layout); return;
        case Value::Type::object: appendMembers(out, v.asObject(), layout); return;
    }
}

std::string write(const Value& v) {
    std::string out;
    appendValue(out, v);
    return out;
}

std::string writeIndented(const Value& v) {
    std::string out;
    appendValue(out, v, Layout{true, 0});
    return out;
}

}  // namespace tessary::json
