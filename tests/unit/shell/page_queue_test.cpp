#include <glib.h>
#include <gtest/gtest.h>

#include "shell/page_queue.h"

namespace vantorix::shell {
namespace {

struct Recorder {
    std::vector<std::string> scripts;
    std::shared_ptr<PageQueue> queue = std::make_shared<PageQueue>([this](const std::string& script) { scripts.push_back(script); });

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
