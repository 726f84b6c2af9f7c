// The local-time names that backups, logs and the "nicht geöffnet" copies carry.

#include <gtest/gtest.h>

#include <ctime>

#include "system/text.hpp"

namespace kestrova {
namespace {

TEST(LocalTimeText, WritesAFixedLocalMomentInEachPattern) {
    // A day without a clock change in any zone that shifts in March.
    std::tm parts{};
    parts.tm_year = 2024 - 1900;
    parts.tm_mon = 2;
    parts.tm_mday = 5;
    parts.tm_hour = 7;
    parts.tm_min = 8;
    parts.tm_sec = 9;
    parts.tm_isdst = -1;
    const std::time_t when = std::mktime(&parts);
    ASSERT_NE(when, static_cast<std::time_t>(-1));

    const struct {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"%Y-%m-%d_%H-%M-%S", "2024-03-05_07-08-09"},  // backup and copy names
        {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:08:09"},  // log lines
        {"%d.%m.%Y %H:%M", "05.03.2024 07:08"},        // the backup list
    };
    for (const auto& c : cases) EXPECT_EQ(local_time_text(c.pattern, when), c.expected) << c.pattern;
}

}  // namespace
}  // namespace kestrova
