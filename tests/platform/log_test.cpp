/*
 * Checks that control characters come out as visible text, first by passing a table of inputs to
 * escapeLogText and then by counting the line feeds in what logLine sends to standard error.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessary {
namespace {

TEST(Log, ControlCharactersAreEscapedSoOneEventIsOneLine) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain text, tabs\tand C:\\paths stay", "plain text, tabs\tand C:\\paths stay"},
        {"HTTP 500: oops\n2026/01/01 00:00:00 agent started", "HTTP 500: oops\\n2026/01/01 00:00:00 agent started"},
        {"a\r\nb", "a\\r\\nb"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"csi \xC2\x9B" "2J, nbsp \xC2\xA0, é 機械", "csi \\u009b2J, nbsp \xC2\xA0, é 機械"},
        {"cut \xC2", "cut \xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeLogText(c.in), c.want) << c.in;

    testing::internal::CaptureStderr();
    logLine("first\nsecond");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // Only the end is compared, with the space before it, so whatever logLine puts ahead of the
    // text is free to vary.
    EXPECT_TRUE(out.ends_with(" first\\nsecond\n")) << out;
}

}  // namespace
}  // namespace tessary
