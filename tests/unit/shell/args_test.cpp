/*
 * Tests the Args reader's typed access to a command's JSON arguments, with error texts that name
 * the key and the command, its optional variants, and parse_channel_handle's strict reading of a
 * channel handle text.
 */
#include <gtest/gtest.h>

#include "shell/args.h"
#include "shell/shell.h"

namespace vantorix::shell {
namespace {

TEST(Args, ReportsMissingAndMistypedKeysWithTheCommandName)
{
    json args = { { "enabled", "yes" }, { "count", 1.5 }, { "name", "x" }, { "nothing", nullptr } };
    Args reader("set_keep_awake_enabled", args);

    // A missing key and a key of the wrong type give differently shaped texts; a null value counts
    // as the wrong type for a required key.
    EXPECT_EQ(reader.string("path").error(), "command set_keep_awake_enabled missing required key path");
    EXPECT_EQ(reader.boolean("enabled").error(),
        "invalid args `enabled` for command `set_keep_awake_enabled`: invalid type: a string, expected a boolean");
    EXPECT_EQ(reader.integer("count").error(),
        "invalid args `count` for command `set_keep_awake_enabled`: invalid type: floating point `1.5`, expected an integer");
    EXPECT_EQ(reader.string("nothing").error(),
        "invalid args `nothing` for command `set_keep_awake_enabled`: invalid type: null, expected a string");
    EXPECT_EQ(*reader.string("name"), "x");
}

TEST(Args, OptionalKeysAcceptAbsenceAndNullButNotTheWrongType)
{
    json args = { { "a", nullptr }, { "b", 3 }, { "c", true } };
    Args reader("cmd", args);
    EXPECT_EQ(*reader.optional_string("missing"), std::nullopt);
    EXPECT_EQ(*reader.optional_string("a"), std::nullopt);
    // A value of the wrong type is an error, not an empty optional.
    EXPECT_FALSE(reader.optional_string("b").has_value());
    EXPECT_EQ(*reader.optional_integer("b"), 3);
    EXPECT_EQ(*reader.optional_boolean("c"), true);
}

TEST(ChannelHandle, ParsesOnlyTheShellsHandleText)
{
    EXPECT_EQ(parse_channel_handle("vantorix-channel:12"), 12u);
    EXPECT_EQ(parse_channel_handle("vantorix-channel:0"), 0u);
    // Refused here: no digits, a sign, trailing or leading characters, another prefix and a value
    // too large for the result.
    for (const char* bad : { "", "vantorix-channel:", "vantorix-channel:-1", "vantorix-channel:1x", "channel:1",
             "vantorix-channel:99999999999999999999999", " vantorix-channel:1" })
        EXPECT_EQ(parse_channel_handle(bad), std::nullopt) << bad;
}

} // namespace
} // namespace vantorix::shell
