// The status and settings page: one self-contained UTF-8 document built into the program from
// status_page.html.
#pragma once

#include <string_view>

namespace tessary {

std::string_view statusPage();

}  // namespace tessary
