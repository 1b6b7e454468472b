#include <glib.h>
#include <gtest/gtest.h>

#include "shell/page_queue.h"

namespace vantorix::shell {
namespace {

struct Recorder {
    std::vector<std::string> scripts;
    // The page runs each script at once unless told to hold them.
    bool hold = false;
    std::vector<std::function<void()>> held;
    std::shared_ptr<PageQueue> queue = std::make_shared<PageQueue>([this](const std::string& script, std::function<void()> done) {
        scripts.push_back(script);
        if (hold)
            held.push_back(std::move(done));
        else
            done();
    });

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
        "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.deliver(["
        "[1,3,{\"data\":\"a\u2028b\",\"type\":\"stdout\"}],[1,3,{\"type\":\"exit\",\"exitCode\":0}],[0,9,true,null],"
        "[2,\"ping\",{\"n\":1}]]);");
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
        EXPECT_LE(script.size(), PageQueue::MAX_BATCH_BYTES + message.size() + 128);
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
    auto done = std::move(page.held.front());
    page.held.erase(page.held.begin());
    done();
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
        callback();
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

} // namespace
} // namespace vantorix::shell
