# Turns the file INPUT into a C++ source OUTPUT that defines `std::string_view NAME()` in
# namespace tessary, returning the file's bytes. Usage:
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DHEADER=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']+',){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include \"${HEADER}\"

namespace tessary {
namespace {
constexpr char bytes[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view ${NAME}() { return {bytes, ${size}}; }

}  // namespace tessary
")
