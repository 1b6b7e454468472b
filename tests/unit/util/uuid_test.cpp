/*
 * Tests for Uuid covering random version-4 generation, parsing of every accepted text form,
 * version reporting, and the exact error text for malformed input. Every check goes through
 * Uuid::parse, whose result tests as true on success, gives the Uuid through -> and gives a
 * message through error() on failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "util/uuid.h"

using vantorix::util::Uuid;

namespace {

// Every accepted spelling in ParsesEveryTextFormInEitherCase must render back to this lowercase
// hyphenated form.
constexpr std::string_view CANONICAL = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, NewVersion4IdsAreRandomAndRenderedInLowerCase)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = Uuid::new_v4();
        EXPECT_EQ(uuid.version(), 4);
        // Masking with 0xc0 keeps the top two bits of byte 8, which must be binary 10, so the
        // result must be 0x80.
        EXPECT_EQ(uuid.bytes[8] & 0xc0, 0x80) << "RFC 4122 variant";
        auto simple = uuid.simple();
        ASSERT_EQ(simple.size(), 32u);
        // An uppercase digit would make find_first_not_of return its index instead of npos, so
        // this checks that simple() emits lowercase only.
        EXPECT_EQ(simple.find_first_not_of("0123456789abcdef"), std::string::npos);
        auto hyphenated = uuid.hyphenated();
        ASSERT_EQ(hyphenated.size(), 36u);
        // The groups are 8-4-4-4-12, so hyphens fall at 8, 8+1+4=13, 13+1+4=18 and 18+1+4=23.
        for (auto position : { 8, 13, 18, 23 })
            EXPECT_EQ(hyphenated[position], '-');
        // Feeding the rendered text back through parse must give the same 32 digits as the
        // original.
        EXPECT_EQ(Uuid::parse(hyphenated)->simple(), simple);
        seen.insert(simple);
    }
    // Exactly 100 distinct strings means none of the generated ids repeated.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesEveryTextFormInEitherCase)
{
    for (std::string_view text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410B1426F9247BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
         }) {
        auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid) << text << ": " << uuid.error();
        EXPECT_EQ(uuid->hyphenated(), CANONICAL) << text;
        EXPECT_EQ(uuid->simple(), "67e5504410b1426f9247bb680e5fe0c8") << text;
        // Each input carries the same value, whose third group begins with '4', so every form must
        // report version 4.
        EXPECT_EQ(uuid->version(), 4) << text;
    }
}

TEST(Uuid, ReportsVersionOfOtherUuids)
{
    EXPECT_EQ(Uuid::parse("c232ab00-9414-11ec-b3c8-9f6bdeced846")->version(), 1);
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->version(), 0);
}

TEST(Uuid, RejectsMalformedTextNamingWhatIsWrong)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Character errors give the index in the full input, so the 'g' just after "urn:uuid:" is at
    // 9. The length message appears only for these hyphen-free inputs; hyphenated text is checked
    // group by group. A lone closing '}' is reported as a bad character. A valid two-byte sequence
    // is reported as a code point and a lone 0xFF as a raw byte.
    for (auto [text, error] : std::initializer_list<Case> {
             { "", "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found 0" },
             { "67e5504410b1426f9247bb680e5fe0c",
                 "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found 31" },
             { "67e5504410b1426f9247bb680e5fe0c8a",
                 "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found 33" },
             { "67e55044-10b1-426f-9247-bb680e5fe0cx",
                 "invalid character: expected a hexadecimal digit or '-', found 'x' at index 35" },
             { "urn:uuid:g7e55044-10b1-426f-9247-bb680e5fe0c8",
                 "invalid character: expected a hexadecimal digit or '-', found 'g' at index 9" },
             { " 67e55044-10b1-426f-9247-bb680e5fe0c8",
                 "invalid character: expected a hexadecimal digit or '-', found ' ' at index 0" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",
                 "invalid character: expected a hexadecimal digit or '-', found U+00E9 at index 35" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c\xff",
                 "invalid character: expected a hexadecimal digit or '-', found byte 0xFF at index 35" },
             { "not a uuid", "invalid character: expected a hexadecimal digit or '-', found 'n' at index 0" },
             { "67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8, found 7" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 5: expected 12, found 11" },
             { "67e55044-10b1-426f9247-bb680e5fe0c8", "invalid group count: expected 5, found 4" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c8-", "invalid group count: expected 5, found 6" },
             { "{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid braces: the opening '{' has no closing '}' at the end" },
             { "67e55044-10b1-426f-9247-bb680e5fe0c8}",
                 "invalid character: expected a hexadecimal digit or '-', found '}' at index 36" },
         }) {
        auto uuid = Uuid::parse(text);
        ASSERT_FALSE(uuid) << text;
        // Messages are compared word for word, so any change to their wording must be made here
        // too.
        EXPECT_EQ(uuid.error(), error) << text;
    }
}

} // namespace
