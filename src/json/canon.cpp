/*
 * Writes a generic JSON value as canonical bytes, recursing through lists and objects; records
 * reach it too, once toValue has built their tree.
 */
#include "json/canon.h"

#include <algorithm>

namespace tessary::canon {

void writeGeneric(std::string& out, const json::Value& v) {
    if (v.isArray()) {
        out += '[';
        bool first = true;
        for (const auto& element : v.asArray()) {
            if (!first) out += ',';
            first = false;
            writeGeneric(out, element);
        }
        out += ']';
        return;
    }
    if (!v.isObject()) {
        json::appendValue(out, v);
        return;
    }
    // Sort member positions by key; of equal keys the last one read wins.
    const auto& members = v.asObject();
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable: equal keys stay in reading order, so the skip below keeps the
    // latest one. For members b:1, a:2, b:3 the order is 1, 0, 2 and the output {"a":2,"b":3}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& [key, element] = members[order[k]];
        if (k + 1 < order.size() && members[order[k + 1]].first == key) continue;
        if (!first) out += ',';
        first = false;
        json::appendString(out, key);
        out += ':';
        writeGeneric(out, element);
    }
    out += '}';
}

}  // namespace tessary::canon
