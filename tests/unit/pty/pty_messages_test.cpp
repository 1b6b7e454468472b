// Reading the terminal operation messages and writing the texts a session sends.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pty/pty_messages.h"
#include "shell/shell.h"

namespace vantorix::pty {
namespace {

using json = nlohmann::json;

// An empty command passes; cols and rows default to 80 and 24, and cwd and env stay empty.
TEST(PtyMessages, CreateReadsItsMembersAndDefaults)
{
    auto minimal = parse_create_message(json::parse(R"({"type":"pty_create","sessionId":"t1","command":""})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->session_id, "t1");
    EXPECT_EQ(minimal->command, "");
    EXPECT_EQ(minimal->cols, 80);
    EXPECT_EQ(minimal->rows, 24);
    EXPECT_FALSE(minimal->cwd);
    EXPECT_FALSE(minimal->env);

    // No type member is needed and the extra member is ignored; 65535 and 0 sit at the edges of
    // the accepted size range.
    auto full = parse_create_message(json::parse(
        R"({"sessionId":"t2","command":"ls","cols":65535,"rows":0,"cwd":"/tmp","env":{"A":"1"},"extra":[1]})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->cols, 65535);
    EXPECT_EQ(full->rows, 0);
    EXPECT_EQ(full->cwd, "/tmp");
    EXPECT_EQ(full->env->at("A"), "1");

    // A null member reads as an absent one, so cols takes its default of 80 rather than failing.
    auto nulls = parse_create_message(json::parse(R"({"sessionId":"t3","command":"x","cols":null,"cwd":null,"env":null})"));
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->cols, 80);
}

// Each parser answers any failure with one fixed text per operation, whichever rule broke, so the
// test checks only that text.
TEST(PtyMessages, EveryMalformedMessageGetsItsOwnText)
{
    struct Case {
        const char* message;
        int kind; // 0 create, 1 input, 2 resize, 3 kill
    };
    // Create refuses missing or non-string keys, cols of -1 and 65536 just outside 0 to 65535,
    // fractional or quoted sizes, env that is not an object of strings and a non-string cwd;
    // resize needs both sizes, and a null one counts as missing.
    const Case cases[] = {
        { R"({"command":""})", 0 },
        { R"({"sessionId":"a"})", 0 },
        { R"({"sessionId":1,"command":""})", 0 },
        { R"({"sessionId":"a","command":"","cols":-1})", 0 },
        { R"({"sessionId":"a","command":"","cols":65536})", 0 },
        { R"({"sessionId":"a","command":"","rows":2.5})", 0 },
        { R"({"sessionId":"a","command":"","cols":"80"})", 0 },
        { R"({"sessionId":"a","command":"","env":{"A":1}})", 0 },
        { R"({"sessionId":"a","command":"","env":["A"]})", 0 },
        { R"({"sessionId":"a","command":"","cwd":5})", 0 },
        { R"([1,2])", 0 },
        { R"({"sessionId":"a"})", 1 },
        { R"({"sessionId":"a","data":7})", 1 },
        { R"({"data":"x"})", 1 },
        { R"({"sessionId":"a","cols":80})", 2 },
        { R"({"sessionId":"a","rows":24})", 2 },
        { R"({"sessionId":"a","cols":80,"rows":null})", 2 },
        { R"({"sessionId":"a","cols":80,"rows":-3})", 2 },
        { R"({})", 3 },
        { R"({"sessionId":null})", 3 },
        { R"("a")", 3 },
    };
    for (const auto& [text, kind] : cases) {
        auto message = json::parse(text);
        std::string error;
        switch (kind) {
        case 0:
            error = parse_create_message(message).error();
            break;
        case 1:
            error = parse_input_message(message).error();
            break;
        case 2:
            error = parse_resize_message(message).error();
            break;
        default:
            error = parse_kill_message(message).error();
        }
        // Indexed by kind, so its order follows the 0 to 3 codes of Case; the create text has no
        // operation word after PTY.
        const char* expected[] = { "Invalid authorized PTY", "Invalid authorized PTY input", "Invalid authorized PTY resize",
            "Invalid authorized PTY kill" };
        EXPECT_EQ(error, expected[kind]) << text;
    }
}

// A missing pid becomes null; the exit text keeps its keys in the order exitCode, sessionId, type
// and escapes a quote in the id.
TEST(PtyMessages, AnswerAndExitTextsKeepTheirOrder)
{
    EXPECT_EQ(shell::to_json_text(to_json(PtyCreateResult { 4242, "t1" })), R"({"pid":4242,"session_id":"t1"})");
    EXPECT_EQ(shell::to_json_text(to_json(PtyCreateResult { std::nullopt, "t1" })), R"({"pid":null,"session_id":"t1"})");
    EXPECT_EQ(exit_message_text(-1, "t1"), R"({"exitCode":-1,"sessionId":"t1","type":"exit"})");
    EXPECT_EQ(exit_message_text(3, "a\"b"), R"({"exitCode":3,"sessionId":"a\"b","type":"exit"})");
}

} // namespace
} // namespace vantorix::pty
