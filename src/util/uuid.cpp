/*
 * Generates random UUIDs through libuuid and converts them to and from text. parse removes an
 * optional case-insensitive "urn:uuid:" prefix or surrounding braces, checks every character, then
 * accepts either 32 bare digits or five hyphen-separated groups of 8-4-4-4-12, and only then packs
 * the digits two per byte. Error texts give positions in the original input. simple writes 32
 * lower-case digits, and hyphenated splits that output at the same group lengths that parse
 * checks.
 */
#include "util/uuid.h"

#include <cstddef>
#include <optional>

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace vantorix::util {

namespace {

constexpr std::string_view URN_PREFIX = "urn:uuid:";
// Shared by parse and hyphenated; the lengths add up to 32 digits.
constexpr std::array<std::size_t, 5> GROUP_LENGTHS { 8, 4, 4, 4, 12 };
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::optional<std::uint8_t> hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Only the text is folded to lower case, so prefix must already be lower-case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Shows the offending character readably: printable ASCII as itself, anything else as a code.
std::string describe_character(std::string_view text, std::size_t index)
{
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x20 && byte < 0x7f)
        return fmt::format("'{}'", static_cast<char>(byte));
    if (byte < 0x80)
        return fmt::format("U+{:04X}", byte);
    // A well-formed multi-byte character is named by its code point, a stray byte by its value.
    std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3
        : byte >= 0xc0                                   ? 2
                                                         : 1;
    // A sequence cut off by the end of the text is reported as a byte.
    if (length > 1 && index + length <= text.size()) {
        // 0x7f >> length keeps the payload bits of the lead byte: 0x1f for 2, 0x0f for 3, 0x07 for
        // 4. For C3 A9: 0xC3 & 0x1f = 3, and (3 << 6) | 0x29 = 0xE9, so the result is U+00E9.
        std::uint32_t code = byte & (0x7f >> length);
        bool valid = true;
        for (std::size_t i = 1; i < length && valid; ++i) {
            auto next = static_cast<unsigned char>(text[index + i]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        if (valid)
            return fmt::format("U+{:04X}", code);
    }
    return fmt::format("byte 0x{:02X}", byte);
}

std::string invalid_character(std::string_view text, std::size_t index)
{
    return fmt::format("invalid character: expected a hexadecimal digit or '-', found {} at index {}",
        describe_character(text, index), index);
}

} // namespace

Uuid Uuid::new_v4()
{
    Uuid uuid;
    uuid_generate_random(uuid.bytes.data());
    return uuid;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text)
{
    // Positions in error texts refer to the whole input, prefix and braces included.
    std::string_view body = text;
    std::size_t offset = 0;
    if (starts_with_ignoring_case(body, URN_PREFIX)) {
        body.remove_prefix(URN_PREFIX.size());
        offset = URN_PREFIX.size();
    } else if (!body.empty() && body.front() == '{') {
        // A lone "{" or a missing closing brace is refused here; "{}" passes with an empty body
        // and then fails the length check.
        if (body.size() < 2 || body.back() != '}')
            return std::unexpected(std::string("invalid braces: the opening '{' has no closing '}' at the end"));
        body = body.substr(1, body.size() - 2);
        offset = 1;
    }

    std::size_t hyphens = 0;
    // Characters are checked before lengths, so the error names the first bad character. offset
    // maps its position back to the input: in "{12g…" the body index 2 is reported as index 3.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '-')
            ++hyphens;
        else if (!hex_value(body[i]))
            return std::unexpected(invalid_character(text, offset + i));
    }

    if (hyphens == 0) {
        // Without hyphens the body must be exactly 32 digits.
        if (body.size() != 32)
            return std::unexpected(fmt::format(
                "invalid length: expected 32 hexadecimal digits, or 36 characters in groups 8-4-4-4-12, found {}",
                body.size()));
    } else {
        // Exactly four hyphens are needed for five groups.
        if (hyphens + 1 != GROUP_LENGTHS.size())
            return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
        std::size_t group = 0;
        std::size_t group_length = 0;
        // i runs up to body.size() inclusive, so the last group is checked at the end. Two
        // adjacent hyphens make a group of length 0, and "1234567-…" fails in group 1 with 7.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            if (i < body.size() && body[i] != '-') {
                ++group_length;
                continue;
            }
            if (group_length != GROUP_LENGTHS[group])
                return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                    group + 1, GROUP_LENGTHS[group], group_length));
            ++group;
            group_length = 0;
        }
    }

    Uuid uuid;
    // After validation there are exactly 32 digits. An even nibble sets the high half of byte
    // nibble/2, and an odd one ORs in the low half. The dereference cannot be empty because every
    // non-hyphen character was checked above.
    std::size_t nibble = 0;
    for (char c : body) {
        if (c == '-')
            continue;
        auto value = *hex_value(c);
        auto& byte = uuid.bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return uuid;
}

std::string Uuid::simple() const
{
    std::string text;
    text.reserve(32);
    for (auto byte : bytes) {
        // The high nibble is written first, so byte 0xA5 becomes "a5".
        text.push_back(HEX_DIGITS[byte >> 4]);
        text.push_back(HEX_DIGITS[byte & 0x0f]);
    }
    return text;
}

std::string Uuid::hyphenated() const
{
    std::string digits = simple();
    std::string text;
    text.reserve(36);
    std::size_t position = 0;
    for (std::size_t group = 0; group < GROUP_LENGTHS.size(); ++group) {
        if (group > 0)
            text.push_back('-');
        text.append(digits, position, GROUP_LENGTHS[group]);
        position += GROUP_LENGTHS[group];
    }
    return text;
}

} // namespace vantorix::util
