// The parameters of a request target's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::devplane {

using Params = std::vector<std::pair<std::string, std::string>>;

// The query's parameters, decoded as form components; none when an escape is broken.
std::optional<Params> queryParams(std::string_view query);

// The last value of a parameter, or none.
std::optional<std::string> param(const Params& params, std::string_view key);

}  // namespace tessary::devplane
