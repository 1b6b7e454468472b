/*
 * Checks that to_json_text writes each StreamEvent as compact JSON with type first, that
 * append_json_escaped agrees with nlohmann::json on random text and appends to what is already
 * there, and that OutputEventWriter builds an output event from pieces given between begin and
 * take.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "stream/stream_events.h"

using namespace vantorix::stream_lifecycle;
using nlohmann::json;

namespace {

TEST(StreamEvents, SerialiseCompactlyWithTypeFirst)
{
    struct Case {
        StreamEvent event;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        { OutputEvent { OutputStream::Stdout, "hello\n" }, R"({"type":"stdout","data":"hello\n"})" },
        { OutputEvent { OutputStream::Stderr, "" }, R"({"type":"stderr","data":""})" },
        { ExitEvent { 0 }, R"({"type":"exit","exitCode":0})" },
        { ExitEvent { -1 }, R"({"type":"exit","exitCode":-1})" },
        { ExitEvent { 130 }, R"({"type":"exit","exitCode":130})" },
        { ErrorEvent { "Command timed out after 100ms" }, R"({"type":"error","message":"Command timed out after 100ms"})" },
        { OutputEvent { OutputStream::Stdout, "q\"b\\s/\t\x01\x1F\x7F \xE2\x80\xA8 \xF0\x9F\x98\x80" },
            "{\"type\":\"stdout\",\"data\":\"q\\\"b\\\\s/\\t\\u0001\\u001f\x7F \xE2\x80\xA8 \xF0\x9F\x98\x80\"}" },
        // Invalid bytes never make invalid JSON.
        { ErrorEvent { "bad \xFF byte" }, "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(c.event), c.expected);
}

// Random valid text of every length around the 16-byte blocks, dense in characters to escape.
std::string random_text(std::mt19937& random, std::size_t length)
{
    // The NUL is built with std::string(1, '\0') because a literal "\0" would make an empty
    // string.
    static const std::vector<std::string> pieces = { "a", "b", " ", "\"", "\\", "\n", "\r", "\t", "\b", "\f",
        std::string(1, '\0'), "\x1B", "\x7F", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80" };
    std::string text;
    while (text.size() < length) {
        // Long clean runs too, so whole blocks are copied between escapes.
        if (random() % 3 == 0)
            text.append(random() % 40, 'x');
        else
            text += pieces[random() % pieces.size()];
    }
    return text;
}

TEST(StreamEvents, EscaperMatchesAReferenceJsonWriter)
{
    std::mt19937 random(99);
    // The fixed seed keeps failures reproducible. The "pre" prefix shows that the escaper appends
    // and does not overwrite.
    for (int round = 0; round < 3000; ++round) {
        auto text = random_text(random, random() % 300);
        std::string prefix = "pre";
        std::string escaped = prefix;
        append_json_escaped(escaped, text);
        auto reference = json(text).dump();
        // dump wraps the text in quotes; substr drops them so only the escaped body is compared.
        ASSERT_EQ(escaped, prefix + reference.substr(1, reference.size() - 2)) << "round " << round;
        // Parsing the escaped body back must give the original text.
        ASSERT_EQ(json::parse("\"" + escaped.substr(prefix.size()) + "\"").get<std::string>(), text);
    }
}

TEST(StreamEvents, OutputWriterBuildsEventsFromDecodedPieces)
{
    OutputEventWriter writer;
    writer.begin(OutputStream::Stderr, 16);
    writer.append("line \"one\"\n");
    writer.append("\xEF\xBF\xBD");
    EXPECT_EQ(writer.take(), "{\"type\":\"stderr\",\"data\":\"line \\\"one\\\"\\n\xEF\xBF\xBD\"}");
    // A second begin after take starts a fresh event on the same writer, and an empty body still
    // yields a data field.
    writer.begin(OutputStream::Stdout, 0);
    EXPECT_EQ(writer.take(), R"({"type":"stdout","data":""})");
}

} // namespace
