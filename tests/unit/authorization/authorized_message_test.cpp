/*
 * Tests for the canonical JSON text of authorized messages, the SHA-256 digest taken over that
 * text, and the validators that prepare and check those messages. The canonical form sorts member
 * names by their bytes, drops whitespace, keeps integer literals apart from doubles and escapes
 * only what JSON requires; a value with no such form is refused with one fixed message. Since the
 * digest is computed from the canonical text, it ignores layout and member order but changes with
 * the type of a number. Reference digests are computed independently with OpenSSL by sha256_hex.
 */
#include <array>
#include <limits>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "authorization/authorized_message.h"

namespace vantorix::authorization_client {
namespace {

// Writes the 32-byte digest as 64 lowercase hex characters, high nibble first, to match the form
// authorized_message_digest returns.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hash);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : hash) {
        hex.push_back(HEX[byte >> 4]);
        hex.push_back(HEX[byte & 0x0F]);
    }
    return hex;
}

// On failure, records a test failure and returns an empty string, so one bad row does not stop the
// rest of the table.
std::string canonical(std::string_view page_json)
{
    auto text = canonical_json(json::parse(page_json));
    EXPECT_TRUE(text.has_value()) << page_json;
    return text.value_or("");
}

TEST(CanonicalJson, WritesPageValuesInTheirCanonicalForm)
{
    // Doubles always show a fraction or an exponent: 1e2 becomes 100.0, 1e15 stays in fixed form
    // while 1e16 switches to an exponent, and 0.00001 stays fixed while 0.000001 becomes 1e-6.
    // Integers beyond the unsigned or signed 64-bit range become doubles, and -0 as an integer
    // prints 0 while -0.0 keeps its sign.
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Members sorted by the bytes of their names at every level, no whitespace.
        { R"({ "b" : 1, "a" : { "d" : [3, 2], "c" : null } })", R"({"a":{"c":null,"d":[3,2]},"b":1})" },
        { R"({"é":1,"z":2,"Z":3,"aa":4,"a":5})", R"({"Z":3,"a":5,"aa":4,"z":2,"é":1})" },
        { "{}", "{}" },
        { "[]", "[]" },
        { "[true,false,null]", "[true,false,null]" },
        // Integer literals stay integers; everything else is a double with a fraction or exponent.
        { "1", "1" },
        { "1.0", "1.0" },
        { "1e2", "100.0" },
        { "-0", "0" },
        { "-0.0", "-0.0" },
        { "0.5", "0.5" },
        { "12.34", "12.34" },
        { "-7", "-7" },
        { "18446744073709551615", "18446744073709551615" },
        { "-9223372036854775808", "-9223372036854775808" },
        { "18446744073709551616", "1.8446744073709552e19" },
        { "-9223372036854775809", "-9.223372036854776e18" },
        { "1e15", "1000000000000000.0" },
        { "1e16", "1e16" },
        { "123456789012345678901234", "1.2345678901234569e23" },
        { "0.0001", "0.0001" },
        { "0.00001", "0.00001" },
        { "0.000001", "1e-6" },
        { "1.5e-7", "1.5e-7" },
        { "5e-324", "5e-324" },
        { "1.7976931348623157e308", "1.7976931348623157e308" },
        { "0.1", "0.1" },
        { "123.456e5", "12345600.0" },
        // Strings: only quote, backslash and control characters are escaped.
        { R"("a\"b\\c")", R"("a\"b\\c")" },
        { R"("\b\t\n\f\r")", R"("\b\t\n\f\r")" },
        { R"("\u0000\u0001\u001f\u001F")", R"("\u0000\u0001\u001f\u001f")" },
        { R"("\/ and / and \u007f")", "\"/ and / and \x7f\"" },
        { R"("\u00e9 é 😀")", "\"\xc3\xa9 \xc3\xa9 \xf0\x9f\x98\x80\"" },
        { R"({"k\u0001":"v"})", R"({"k\u0001":"v"})" },
    };
    for (const auto& [page, expected] : cases)
        EXPECT_EQ(canonical(page), expected) << page;
}

TEST(CanonicalJson, RefusesValuesWithoutACanonicalForm)
{
    // NaN and infinities are refused at any depth, as are binary values and strings or member
    // names that are not valid UTF-8; the digest refuses the same values with the same message.
    const json cases[] = {
        json(std::numeric_limits<double>::quiet_NaN()),
        json::array({ 1, std::numeric_limits<double>::infinity() }),
        json { { "nested", { { "x", -std::numeric_limits<double>::infinity() } } } },
        json::binary({ 1, 2, 3 }),
        json("\xff"),             // not UTF-8
        json("\xed\xa0\x80"),     // an encoded surrogate
        json("\xc0\xaf"),         // an overlong form
        json("\xe0\x80\xaf"),     // an overlong form
        json("\xf4\x90\x80\x80"), // above U+10FFFF
        json("ok \xc3"),          // cut in the middle of a character
        json { { "\xe9", 1 } },   // a name that is not UTF-8
    };
    for (const auto& value : cases) {
        EXPECT_EQ(canonical_json(value), std::unexpected(std::string("Invalid Desktop operation"))) << value.type_name();
        EXPECT_EQ(authorized_message_digest(value), std::unexpected(std::string("Invalid Desktop operation")));
    }
}

TEST(CanonicalJson, SurvivesDeepNestingAndLongStrings)
{
    // 200000 nested arrays must come back unchanged, which is only possible if canonical_json
    // handles nesting this deep.
    std::string deep(200000, '[');
    deep.append(200000, ']');
    auto value = json::parse(deep);
    EXPECT_EQ(canonical_json(value), deep);

    // Long runs with escapes at every alignment, as the word-at-a-time scan sees them.
    std::string text;
    std::string expected = "\"";
    // Runs of 0 to 10 'x' move the newline, quote and 'é' to every byte offset; the newline and
    // quote are escaped while 'é' stays raw.
    for (int i = 0; i < 300; ++i) {
        text += std::string(static_cast<std::size_t>(i % 11), 'x') + "\n\"é";
        expected += std::string(static_cast<std::size_t>(i % 11), 'x') + "\\n\\\"é";
    }
    expected += "\"";
    EXPECT_EQ(canonical_json(json(text)), expected);
}

TEST(AuthorizedMessageDigest, IsTheSha256OfTheCanonicalBytes)
{
    EXPECT_EQ(authorized_message_digest(json::object()), sha256_hex("{}"));
    EXPECT_EQ(authorized_message_digest(json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

    // A 1 MiB stdin with a newline every 97 bytes checks that the digest of a large message still
    // equals the hash of its full canonical text.
    std::string big(1 << 20, 'a');
    for (std::size_t i = 0; i < big.size(); i += 97)
        big[i] = '\n';
    json message = { { "type", "command" }, { "stdin", big } };
    EXPECT_EQ(authorized_message_digest(message), sha256_hex(*canonical_json(message)));
}

TEST(AuthorizedMessageDigest, DependsOnValuesNotOnLayout)
{
    auto digest = [](std::string_view page) { return *authorized_message_digest(json::parse(page)); };
    EXPECT_EQ(digest(R"({"type":"command","commandId":"a","command":"ls"})"),
        digest("{ \"command\" : \"ls\",\n \"commandId\":\"a\", \"type\":\"command\" }"));
    // 1 and 1.0 differ, as do 100 and 1e2, because their canonical texts are "1" against "1.0" and
    // "100" against "100.0".
    EXPECT_NE(digest(R"({"n":1})"), digest(R"({"n":1.0})"));
    EXPECT_NE(digest(R"({"n":100})"), digest(R"({"n":1e2})"));
    EXPECT_EQ(digest(R"({"s":"é"})"), sha256_hex("{\"s\":\"\xc3\xa9\"}"));
    EXPECT_EQ(digest(R"({"s":"\u001f"})"), sha256_hex(R"({"s":"\u001f"})"));
}

TEST(ReservedMembers, AreRemovedFromTheTopLevelOnly)
{
    // authorizationId and operationChannel are dropped only from the top-level object, so a nested
    // copy still changes the digest; names must match case exactly.
    auto digest_without_reserved = [](std::string_view page) {
        auto message = json::parse(page);
        remove_reserved_members(message);
        return *authorized_message_digest(message);
    };
    auto plain = digest_without_reserved(R"({"type":"command","commandId":"a","command":"ls"})");
    EXPECT_EQ(digest_without_reserved(R"({"type":"command","commandId":"a","command":"ls","authorizationId":"x"})"), plain);
    EXPECT_EQ(digest_without_reserved(R"({"type":"command","commandId":"a","command":"ls","operationChannel":7})"), plain);
    EXPECT_NE(digest_without_reserved(R"({"type":"command","commandId":"a","command":"ls","nested":{"authorizationId":"x"}})"),
        digest_without_reserved(R"({"type":"command","commandId":"a","command":"ls","nested":{}})"));

    auto nested = json::parse(R"({"authorizationId":1,"inner":{"authorizationId":2,"operationChannel":3}})");
    remove_reserved_members(nested);
    EXPECT_EQ(nested, json::parse(R"({"inner":{"authorizationId":2,"operationChannel":3}})"));
    // Reserved names match exactly.
    auto other_case = json::parse(R"({"AuthorizationId":1})");
    remove_reserved_members(other_case);
    EXPECT_TRUE(other_case.contains("AuthorizationId"));
}

TEST(AuthorizationId, MustBeSixtyFourHexadecimalCharacters)
{
    // Exactly 64 ASCII hex characters in either case are valid. 62 'a's plus a two-byte character
    // are also 64 bytes yet fail, and any non-string value fails.
    std::string valid(64, 'a');
    EXPECT_TRUE(is_authorization_id(valid));
    EXPECT_TRUE(is_authorization_id(std::string(32, 'F') + std::string(32, '9')));
    const json invalid[] = {
        std::string(63, 'a'),
        std::string(65, 'a'),
        std::string(63, 'a') + "g",
        std::string(63, 'a') + " ",
        std::string(62, 'a') + "\xc3\xa9",
        json(nullptr),
        json(5),
        json::array({ valid }),
        json { { "id", valid } },
    };
    for (const auto& value : invalid)
        EXPECT_FALSE(is_authorization_id(value)) << value.dump();
}

TEST(AuthorizedOperationType, AcceptsOnlyTheCommandsOwnTypes)
{
    const std::array<std::string_view, 2> file_types = { "file_read", "file_stat" };
    // The type is returned only when it matches an allowed name exactly. A non-string or missing
    // type, or a message that is not an object, gives OPERATION_TYPE_MISSING; a string outside the
    // list gives OPERATION_TYPE_NOT_ALLOWED.
    EXPECT_EQ(authorized_operation_type(json { { "type", "file_read" } }, file_types), "file_read");
    EXPECT_EQ(authorized_operation_type(json { { "type", "command" } }, { "command" }), "command");

    const std::string missing(OPERATION_TYPE_MISSING);
    const std::string not_allowed(OPERATION_TYPE_NOT_ALLOWED);
    const std::pair<json, std::string> refused[] = {
        { json { { "type", "file_read" } }, not_allowed },
        { json { { "type", "Command" } }, not_allowed },
        { json { { "type", 5 } }, missing },
        { json { { "Type", "command" } }, missing },
        { json::object(), missing },
        { json("command"), missing },
        { json::array({ "command" }), missing },
    };
    for (const auto& [message, error] : refused)
        EXPECT_EQ(authorized_operation_type(message, { "command" }), std::unexpected(error)) << message.dump();
}

TEST(AuthorizedCommandMessage, ReadsEveryMember)
{
    // commandId and command are required strings, while the remaining members are optional and
    // null counts as absent. Unknown members such as extra are ignored, and a timeout of 0 is kept
    // rather than treated as missing.
    auto record = parse_authorized_command_message(json::parse(R"({
        "type":"command","commandId":"c1","command":"ls -l","cwd":"/tmp","env":{"A":"1","B":""},
        "stdin":"aGk=","stdinEncoding":"base64","timeout":250,"extra":[1]})"));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->command_id, "c1");
    EXPECT_EQ(record->command, "ls -l");
    EXPECT_EQ(record->cwd, "/tmp");
    EXPECT_EQ(record->env, (std::map<std::string, std::string> { { "A", "1" }, { "B", "" } }));
    EXPECT_EQ(record->stdin_text, "aGk=");
    EXPECT_EQ(record->stdin_encoding, "base64");
    EXPECT_EQ(record->timeout, 250u);

    auto minimal = parse_authorized_command_message(json::parse(R"({"commandId":"c","command":"x","cwd":null,"env":null,"timeout":null})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_FALSE(minimal->cwd || minimal->env || minimal->stdin_text || minimal->stdin_encoding || minimal->timeout);
    EXPECT_EQ(parse_authorized_command_message(json::parse(R"({"commandId":"c","command":"x","timeout":0})"))->timeout, 0u);
}

TEST(AuthorizedCommandMessage, RefusesMissingOrMistypedMembers)
{
    // timeout must be a non-negative integer literal that fits in 64 bits unsigned, so 2.0, a
    // string and 2^64 fail. env must be an object with string values only, and every failure gives
    // the same message.
    const std::string_view cases[] = {
        R"({"command":"x"})",
        R"({"commandId":"c"})",
        R"({"commandId":1,"command":"x"})",
        R"({"commandId":"c","command":["x"]})",
        R"({"commandId":"c","command":"x","timeout":-1})",
        R"({"commandId":"c","command":"x","timeout":2.5})",
        R"({"commandId":"c","command":"x","timeout":2.0})",
        R"({"commandId":"c","command":"x","timeout":"100"})",
        R"({"commandId":"c","command":"x","timeout":18446744073709551616})",
        R"({"commandId":"c","command":"x","env":{"A":1}})",
        R"({"commandId":"c","command":"x","env":{"A":null}})",
        R"({"commandId":"c","command":"x","env":["A=1"]})",
        R"({"commandId":"c","command":"x","cwd":5})",
        R"({"commandId":"c","command":"x","stdin":{}})",
        R"({"commandId":"c","command":"x","stdinEncoding":false})",
        R"("command")",
    };
    for (auto text : cases)
        EXPECT_EQ(parse_authorized_command_message(json::parse(text)), std::unexpected(std::string("Invalid authorized command"))) << text;
}

} // namespace
} // namespace vantorix::authorization_client
