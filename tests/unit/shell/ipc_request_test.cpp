#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <string>

#include "authorization/authorized_message.h"
#include "shell/ipc_request.h"
#include "shell/shell.h"

namespace vantorix::shell {
namespace {

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1")
{
    std::string text(depth, open);
    text += inner;
    text.append(depth, close);
    return text;
}

// An object nested depth levels: {"a":{"a":…{"a":1}…}}.
std::string nested_object(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

TEST(InvocationId, IsADecimalWithoutAnythingElse)
{
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> id;
    };
    for (auto [text, id] : { Case { "1", 1 }, Case { "18446744073709551615", UINT64_MAX }, Case { "1abc", std::nullopt },
             Case { "", std::nullopt }, Case { "0", std::nullopt }, Case { "-1", std::nullopt }, Case { " 1", std::nullopt },
             Case { "1 ", std::nullopt }, Case { "+1", std::nullopt }, Case { "18446744073709551616", std::nullopt },
             Case { "0x10", std::nullopt } })
        EXPECT_EQ(parse_invocation_id(text), id) << text;
}

TEST(InvocationBody, RefusesWhatIsTooDeepTooLargeNotAnObjectOrNotUnicode)
{
    const auto at_limit = "{\"payload\":" + nested(MAX_INVOCATION_DEPTH - 1, '[', ']') + "}";
    EXPECT_TRUE(parse_invocation_body("c", at_limit));
    EXPECT_EQ(parse_invocation_body("c", "{\"payload\":" + nested(MAX_INVOCATION_DEPTH, '[', ']') + "}").error(),
        "Invalid invocation of c: the arguments nest deeper than 1000 levels");
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    EXPECT_TRUE(parse_invocation_body("c", "{\"text\":\"\\\"" + std::string(5000, '[') + "\"}"));
    EXPECT_EQ(parse_invocation_body("c", "{\"payload\":" + nested(1000000, '{', '}') + "}").error(),
        "Invalid invocation of c: the arguments nest deeper than 1000 levels");

    std::string large = "{\"data\":\"" + std::string(MAX_INVOCATION_BODY_BYTES, 'A') + "\"}";
    EXPECT_EQ(parse_invocation_body("c", large).error(), "Invalid invocation of c: the arguments are larger than 33554432 bytes");
    std::string largest_save = "{\"base64\":\"" + std::string(25165824, 'A') + "\",\"suggestedName\":\"report.pdf\"}";
    EXPECT_TRUE(parse_invocation_body("c", largest_save));

    EXPECT_EQ(parse_invocation_body("c", "{\"text\":\"\\ud800\"}").error(),
        "Invalid invocation of c: the arguments hold a lone UTF-16 surrogate, which is not Unicode text");
    EXPECT_EQ(parse_invocation_body("c", "{\"a\":").error(), "Invalid invocation of c: the arguments are not JSON");
    EXPECT_EQ(parse_invocation_body("c", "[]").error(), "Invalid invocation of c: the arguments must be a JSON object");
    // Found by fuzzing: the JSON reader stops at a NUL byte, so what follows one went unread.
    EXPECT_EQ(parse_invocation_body("c", std::string("{}\0{\"a\":1}", 10)).error(), "Invalid invocation of c: the arguments are not JSON");
    // Found by fuzzing: the parser throws a different exception for a number beyond a double.
    EXPECT_EQ(parse_invocation_body("c", "{\"n\":1e999}").error(), "Invalid invocation of c: the arguments hold a number out of range");
}

// Runs fn on a thread with a small stack: an eighth of the smallest one that handles page values
// (runtime, blocking-pool and GLib worker threads run on the default 8 MiB). Sanitizer builds
// make every frame several times larger, so they get the real size.
void on_small_stack(std::function<void()> fn)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr std::size_t STACK_BYTES = 8u * 1024 * 1024;
#else
    constexpr std::size_t STACK_BYTES = 1024 * 1024;
#endif
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STACK_BYTES);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes, [](void* data) -> void* {
                      (*static_cast<std::function<void()>*>(data))();
                      return nullptr;
                  },
                  &fn),
        0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(InvocationBody, EveryOperationOnAValueAtTheDepthLimitFitsASmallStack)
{
    for (const auto& text : { nested(MAX_INVOCATION_DEPTH - 1, '[', ']'), nested_object(MAX_INVOCATION_DEPTH - 1) }) {
        auto args = parse_invocation_body("c", "{\"message\":" + text + "}");
        ASSERT_TRUE(args);
        on_small_stack([&] {
            json copy = *args;
            auto serialised = to_json_text(copy);
            EXPECT_EQ(json::parse(serialised), copy);
            auto digest = authorization_client::authorized_message_digest(copy);
            ASSERT_TRUE(digest);
            EXPECT_EQ(digest->size(), 64u);
        });
    }
}

} // namespace
} // namespace vantorix::shell
