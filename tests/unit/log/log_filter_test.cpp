/*
 * Checks how parse_filter turns a comma-separated filter into directives and how level_for picks a
 * level for a target. A bare level sets the default, and the deepest target=level directive that
 * matches the target by whole path segments overrides it.
 */
#include <gtest/gtest.h>

#include "log/log.h"

namespace vantorix::log {
namespace {

TEST(LogFilter, AppliesTheDefaultAndTheLongestMatchingTarget)
{
    // The three target directives nest, so each lookup below must pick the deepest match rather
    // than the first one listed.
    auto directives = parse_filter("warn, vantorix_desktop_lib::pty=debug,vantorix_desktop_lib::pty::reader=trace");
    EXPECT_EQ(level_for(directives, "vantorix_desktop_lib"), spdlog::level::warn);
    EXPECT_EQ(level_for(directives, "vantorix_desktop_lib::pty"), spdlog::level::debug);
    EXPECT_EQ(level_for(directives, "vantorix_desktop_lib::pty::reader"), spdlog::level::trace);
    // A target name is matched by whole path segments, not by text prefix.
    EXPECT_EQ(level_for(directives, "vantorix_desktop_lib::ptyx"), spdlog::level::warn);
}

TEST(LogFilter, DefaultsToInfoAndSkipsWhatItCannotRead)
{
    // An empty filter gives info, and level names are read without regard to case (ERROR maps to
    // err). A directive with an unknown level such as loud is dropped without losing the valid
    // default that follows it.
    EXPECT_EQ(level_for(parse_filter(""), "vantorix_desktop_lib"), spdlog::level::info);
    EXPECT_EQ(level_for(parse_filter("info"), "vantorix_desktop_lib::keep_awake"), spdlog::level::info);
    EXPECT_EQ(level_for(parse_filter("ERROR"), "vantorix_desktop_lib"), spdlog::level::err);
    EXPECT_EQ(level_for(parse_filter("x=loud,debug"), "vantorix_desktop_lib"), spdlog::level::debug);
    // Only a target directive: other targets are off.
    EXPECT_EQ(level_for(parse_filter("vantorix_desktop_lib::pty=debug"), "vantorix_desktop_lib"), spdlog::level::off);
}

} // namespace
} // namespace vantorix::log
