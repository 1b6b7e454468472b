/*
 * Tests for utf8_lossy. Well-formed UTF-8, including an embedded NUL and the lowest and highest
 * code point of each encoded length, comes back byte for byte. Each maximal invalid subpart is
 * replaced by exactly one U+FFFD.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

using vantorix::util::utf8_lossy;

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

// Builds count copies of the three-byte replacement character for the expected outputs.
std::string repeat_replacement(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += R;
    return text;
}

TEST(Utf8Lossy, KeepsValidTextByteForByte)
{
    for (std::string_view text : {
             std::string_view(""),
             std::string_view("plain ascii\n\t"),
             std::string_view("\x00 nul inside", 12),
             std::string_view("\xC2\x80 \xDF\xBF"),                      // U+0080, U+07FF
             std::string_view("\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80"), // U+0800, U+D7FF, U+E000
             std::string_view("\xEF\xBF\xBF \xF0\x90\x80\x80"),          // U+FFFF, U+10000
             std::string_view("\xF4\x8F\xBF\xBF"),                       // U+10FFFF
             std::string_view("h\xC3\xA9llo w\xC3\xB6rld \xF0\x9F\x98\x80"),
         })
        EXPECT_EQ(utf8_lossy(text), text);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter)
{
    struct Case {
        std::string_view input;
        std::string expected;
        const char* why;
    };
    // Overlong, surrogate and out-of-range forms fail at the lead byte, so each of their bytes
    // gets its own replacement. A valid but truncated prefix, such as E2 82 before "x", gets only
    // one, and the byte that broke it is decoded afresh.
    for (const auto& [input, expected, why] : std::initializer_list<Case> {
             // The example of the Unicode standard, table 3-8.
             { "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + repeat_replacement(3) + "b" + repeat_replacement(1) + "c" + repeat_replacement(2) + "d",
                 "truncated sequences and stray continuation bytes" },
             { "\x80", repeat_replacement(1), "lone continuation byte" },
             { "\xC0\xAF", repeat_replacement(2), "C0 can never start a sequence" },
             { "\xC1\xBF", repeat_replacement(2), "C1 can never start a sequence" },
             { "\xE0\x80\xAF", repeat_replacement(3), "overlong three-byte form stops at the lead" },
             { "\xF0\x80\x80\xAF", repeat_replacement(4), "overlong four-byte form stops at the lead" },
             { "\xED\xA0\x80", repeat_replacement(3), "surrogate U+D800" },
             { "\xED\xBF\xBF", repeat_replacement(3), "surrogate U+DFFF" },
             { "\xF4\x90\x80\x80", repeat_replacement(4), "above U+10FFFF" },
             { "\xF5\x80\x80\x80", repeat_replacement(4), "F5 can never start a sequence" },
             { "\xFF\xFE", repeat_replacement(2), "FE and FF are never UTF-8" },
             { "\xE2\x82", repeat_replacement(1), "truncated at the end of input" },
             { "\xF0\x9F\x98", repeat_replacement(1), "three of four bytes at the end" },
             { "\xE2\x82x", repeat_replacement(1) + "x", "the breaking byte starts afresh" },
             { "\xE2\x82\xE2\x82\xAC", repeat_replacement(1) + "\xE2\x82\xAC", "a new lead after a truncated one" },
             { "\xC3\xC3\xA9", repeat_replacement(1) + "\xC3\xA9", "a lead byte is not a continuation" },
         })
        EXPECT_EQ(utf8_lossy(input), expected) << why;
}

} // namespace
