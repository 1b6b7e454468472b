#include <glib.h>
#include <gtest/gtest.h>

#include "shell/page_queue.h"

namespace vantorix::shell {
namespace {

struct Recorder {
    std::vector<std::string> scripts;
    // The page runs each script at once unless told to hold them.
    bool hold = false;
    std::vector<std::function<void(ScriptOutcome)>> held;
    PageQueue::Clock::time_point now {};
    std::shared_ptr<PageQueue> queue = std::make_shared<PageQueue>(
        [this](const PageCall& call, std::function<void(ScriptOutcome)> done) {
            scripts.push_back(call.script());
            if (hold)
                held.push_back(std::move(done));
            else
                done({});
        },
        [this] { return now; });

    // The page finishes the oldest script it holds.
    void finish_one(ScriptOutcome outcome = {})
    {
        auto done = std::move(held.front());
        held.erase(held.begin());
        done(std::move(outcome));
    }

    void drain()
    {
        while (g_main_context_iteration(nullptr, FALSE)) { }
    }
};

TEST(PageQueue, DeliversAnswersChannelMessagesAndEventsInOrderInOneBatch)
{
    Recorder page;
    auto epoch = page.queue->epoch();
    QueueChannel channel(page.queue, epoch, 3);
    auto responder = queue_responder(page.queue, epoch, 9);

    EXPECT_TRUE(channel.send(json { { "type", "stdout" }, { "data", "a\u2028b" } }));
    EXPECT_TRUE(channel.send_serialized(R"({"type":"exit","exitCode":0})"));
    responder(true, "null");
    page.queue->push(epoch, event_entry("ping", json { { "n", 1 } }));
    page.drain();

    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0],
        "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.deliver(1,["
        "[1,3,{\"data\":\"a\u2028b\",\"type\":\"stdout\"}],[1,3,{\"type\":\"exit\",\"exitCode\":0}],[0,9,true,null],"
        "[2,\"ping\",{\"n\":1}]]);");
}

TEST(PageQueue, AValueThatCouldStopTheScriptTravelsAsTextThePageParsesByItself)
{
    // Nesting the engine's parser cannot take, bytes that are not UTF-8 (the engine drops a whole
    // script that is not), control characters and text that is not even JSON: each goes as a
    // string of its own kind, valid Unicode whatever the bytes, so it can fail only by itself.
    Recorder page;
    auto epoch = page.queue->epoch();
    QueueChannel channel(page.queue, epoch, 2);
    std::string deep = std::string(33, '[') + std::string(33, ']');
    std::string shallow = std::string(32, '[') + std::string(32, ']');
    ASSERT_TRUE(channel.send_serialized(deep));
    ASSERT_TRUE(channel.send_serialized(shallow));
    ASSERT_TRUE(channel.send_serialized("\"a\xff\""));
    ASSERT_TRUE(channel.send_serialized("\"tab\there\""));
    ASSERT_TRUE(channel.send_serialized("{\"open\":\"never closed}"));
    queue_responder(page.queue, epoch, 5)(false, "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]");
    page.queue->push(epoch, event_entry("deep", json::parse(deep)));
    page.drain();
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0],
        "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.deliver(1,["
        "[6,2,\"" + deep + "\"],[1,2," + shallow + "],[6,2,\"\\\"a\\ufffd\\\"\"],[6,2,\"\\\"tab\\u0009here\\\"\"],"
        "[6,2,\"{\\\"open\\\":\\\"never closed}\"],"
        "[5,5,false,\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\"],"
        "[7,\"deep\",\"" + deep + "\"]]);");
}

TEST(PageQueue, ANewDocumentClosesTheChannelsAndAnswersOfTheOldOne)
{
    Recorder page;
    auto old_epoch = page.queue->epoch();
    QueueChannel channel(page.queue, old_epoch, 1);
    auto responder = queue_responder(page.queue, old_epoch, 1);
    EXPECT_TRUE(channel.send_serialized("1"));

    page.queue->advance_epoch();
    EXPECT_FALSE(channel.send_serialized("2"));
    responder(true, "null");
    page.drain();
    EXPECT_TRUE(page.scripts.empty());

    QueueChannel fresh(page.queue, page.queue->epoch(), 1);
    EXPECT_TRUE(fresh.send_serialized("3"));
    page.drain();
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_NE(page.scripts[0].find("[1,1,3]"), std::string::npos);

    page.queue->close();
    EXPECT_FALSE(fresh.send_serialized("4"));
}

TEST(PageQueue, SplitsLargeBacklogsIntoBoundedBatches)
{
    Recorder page;
    QueueChannel channel(page.queue, page.queue->epoch(), 1);
    std::string message = "\"" + std::string(64 * 1024, 'x') + "\"";
    for (int i = 0; i < 80; ++i)
        ASSERT_TRUE(channel.send_serialized(message));
    page.drain();
    ASSERT_GE(page.scripts.size(), 3u);
    std::size_t delivered = 0;
    for (const auto& script : page.scripts) {
        EXPECT_LE(script.size(), page.queue->batch_bytes() + message.size() + 128);
        for (std::size_t at = script.find("[1,1,"); at != std::string::npos; at = script.find("[1,1,", at + 1))
            ++delivered;
    }
    EXPECT_EQ(delivered, 80u);
}

TEST(PageQueue, KeepsAtMostTwoBatchesInTheSlowPageAtATime)
{
    Recorder page;
    page.hold = true;
    QueueChannel channel(page.queue, page.queue->epoch(), 1);
    std::string message = "\"" + std::string(512 * 1024, 'z') + "\"";
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(channel.send_serialized(message));
    page.drain();
    EXPECT_EQ(page.scripts.size(), PageQueue::MAX_IN_FLIGHT);

    // The page finishes one batch: exactly one more goes out.
    page.finish_one();
    page.drain();
    EXPECT_EQ(page.scripts.size(), PageQueue::MAX_IN_FLIGHT + 1);

    // A new document starts: completions of the old one's batches change nothing, and the new
    // document's entries go out at once.
    auto stale = std::move(page.held);
    page.held.clear();
    page.queue->advance_epoch();
    QueueChannel fresh(page.queue, page.queue->epoch(), 2);
    ASSERT_TRUE(fresh.send_serialized("1"));
    page.drain();
    EXPECT_EQ(page.scripts.size(), PageQueue::MAX_IN_FLIGHT + 2);
    for (auto& callback : stale)
        callback({});
}

TEST(PageQueue, SignalsRoomOnlyOnceThePageHasCaughtUp)
{
    Recorder page;
    QueueChannel channel(page.queue, page.queue->epoch(), 1);
    bool early = false;
    channel.when_ready([&] { early = true; });
    EXPECT_TRUE(early);

    std::string message = "\"" + std::string(256 * 1024, 'y') + "\"";
    int calls = 0;
    int asked = 0;
    do {
        ASSERT_TRUE(channel.send_serialized(message));
        ++asked;
        channel.when_ready([&] { ++calls; });
    } while (calls == asked);
    EXPECT_EQ(calls, asked - 1);
    page.drain();
    EXPECT_EQ(calls, asked);
}


TEST(PageQueue, ValuesBecomeStringsThatHoldValidUnicodeWhateverTheBytes)
{
    struct Case {
        std::string_view text;
        std::string_view literal;
    };
    for (auto [text, literal] : {
             Case { "plain", "\"plain\"" },
             Case { "{\"a\":\"\\\"\"}", "\"{\\\"a\\\":\\\"\\\\\\\"\\\"}\"" },
             Case { "tab\tnul\x01", "\"tab\\u0009nul\\u0001\"" },
             Case { "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"" },
             // Not UTF-8: a stray continuation byte, a truncated sequence, an overlong form, an
             // encoded surrogate, a code point past U+10FFFF.
             Case { "a\x80" "b", "\"a\\ufffdb\"" },
             Case { "\xe2\x82", "\"\\ufffd\\ufffd\"" },
             Case { "\xc0\xaf", "\"\\ufffd\\ufffd\"" },
             Case { "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"" },
             Case { "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"" },
         }) {
        std::string out;
        append_js_string(out, text);
        EXPECT_EQ(out, literal) << text;
        // The literal is also a JSON string, and what it holds is the text itself where that was
        // valid.
        EXPECT_TRUE(json::accept(out)) << out;
    }
}

// Runs a flood through a page that consumes rate bytes per second (on the queue's clock): a
// producer that waits for room sends 4 KiB messages, an answer is sent amid them once the queue
// has measured the page, and the page finishes each script after the time its size takes.
struct Flood {
    std::chrono::duration<double, std::milli> answer_waited {};
    std::size_t batch_bytes = 0;
    std::size_t messages = 0;
};

Flood flood_a_page(double rate)
{
    Recorder page;
    page.hold = true;
    QueueChannel channel(page.queue, page.queue->epoch(), 1);
    auto responder = queue_responder(page.queue, page.queue->epoch(), 7);
    const std::string message = "{\"type\":\"stdout\",\"data\":\"" + std::string(4096, 'a') + "\"}";
    Flood result;
    std::optional<PageQueue::Clock::time_point> sent;
    for (int round = 0; round < 1000; ++round) {
        while (channel.has_room()) {
            EXPECT_TRUE(channel.send_serialized(message));
            ++result.messages;
        }
        if (round == 200) {
            responder(true, "true");
            sent = page.now;
        }
        page.drain();
        if (page.held.empty())
            break;
        const auto& script = page.scripts[page.scripts.size() - page.held.size()];
        page.now += std::chrono::duration_cast<PageQueue::Clock::duration>(std::chrono::duration<double>(script.size() / rate));
        bool answer = script.find("[0,7,true,true]") != std::string::npos;
        page.finish_one();
        if (answer) {
            result.answer_waited = page.now - *sent;
            break;
        }
    }
    EXPECT_TRUE(sent && result.answer_waited.count() > 0);
    result.batch_bytes = page.queue->batch_bytes();
    // Nothing of this page may run after it is gone.
    page.queue->close();
    page.drain();
    return result;
}

TEST(PageQueue, AnAnswerWaitsBehindOnlyAFewMillisecondsOfChannelDataWhateverThePagesSpeed)
{
    // A page that reads 40 MB/s gets batches of about BATCH_TIME of its work, and an answer sent
    // amid the flood is run within about three of them.
    constexpr double SLOW = 40e6;
    auto slow = flood_a_page(SLOW);
    EXPECT_NEAR(static_cast<double>(slow.batch_bytes), SLOW * 0.004, SLOW * 0.0015);
    EXPECT_LT(slow.answer_waited.count(), 15.0);

    // A fast page keeps the largest batches.
    auto fast = flood_a_page(2e9);
    EXPECT_EQ(fast.batch_bytes, PageQueue::MAX_BATCH_BYTES);
    EXPECT_LT(fast.answer_waited.count(), 15.0);
}

TEST(PageQueue, ABatchThePageCouldNotRunIsSentAgainEntryByEntryAndThenClosed)
{
    Recorder page;
    page.hold = true;
    QueueChannel channel(page.queue, page.queue->epoch(), 4);
    for (auto text : { "1", "2", "3" })
        ASSERT_TRUE(channel.send_serialized(text));
    page.drain();
    ASSERT_TRUE(channel.send_serialized("4"));
    page.drain();
    ASSERT_EQ(page.scripts.size(), 2u);
    EXPECT_NE(page.scripts[1].find("deliver(2,[[1,4,4]]"), std::string::npos) << page.scripts[1];

    // The first batch did not run at all: its entries go again one by one, in order, and then the
    // script that lets the page go on to the second batch, which it holds meanwhile.
    page.finish_one({ false, "SyntaxError" });
    const std::string head = "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.";
    std::vector<std::string> expected = { head + "retry(1,[[1,4,1]]);", head + "retry(1,[[1,4,2]]);", head + "retry(1,[[1,4,3]]);",
        head + "retry(1,null);" };
    ASSERT_EQ(page.scripts.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(page.scripts.begin() + 2, page.scripts.end()), expected);

    // Later batches are numbered on.
    page.held.erase(page.held.begin() + 1, page.held.end());
    page.finish_one();
    ASSERT_TRUE(channel.send_serialized("5"));
    page.drain();
    ASSERT_EQ(page.scripts.size(), 7u);
    EXPECT_NE(page.scripts[6].find("deliver(3,[[1,4,5]]"), std::string::npos) << page.scripts[6];
}

} // namespace
} // namespace vantorix::shell
