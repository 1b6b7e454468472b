// Large answers reach the page as parts that it joins, never as one giant script.

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/page_queue.h"

namespace vantorix::shell {
namespace {

// Every batch script starts with this prefix; entries_of skips it and the sequence number after
// it.
constexpr std::string_view SCRIPT_HEAD = "window.__VANTORIX_IPC__&&window.__VANTORIX_IPC__.deliver(";

// The entries of a batch script: deliver(<sequence>,[...]); the entries' strings are also JSON.
json entries_of(const std::string& script)
{
    // The first comma after the prefix ends the sequence number; the length leaves out that comma
    // and the closing ");", so only the entry array is parsed.
    auto open = script.find(',', SCRIPT_HEAD.size());
    return json::parse(script.substr(open + 1, script.size() - open - 3));
}

// Answer 17 is larger than three parts, so it arrives as kind 3 part entries and a final kind 4
// entry that holds the ok flag and the last part; answer 18 is small and comes whole as kind 0.
TEST(AnswerParts, ALargeAnswerArrivesInPartsThatJoinToItsText)
{
    std::vector<std::string> scripts;
    auto queue = std::make_shared<PageQueue>([&](const PageCall& call, std::function<void(ScriptOutcome)> done) {
        scripts.push_back(call.script());
        done({});
    });
    // Multi-byte characters straddle every part boundary candidate; quotes need escaping.
    std::string value;
    while (value.size() < 3 * PageQueue::ANSWER_PART_BYTES + 1000)
        value += "\xc3\xa9\"\xe2\x82\xac\xf0\x9f\x98\x80"
                 "ab";
    std::string answer = to_json_text(json { { "base64", value } });
    queue_responder(queue, queue->epoch(), 17)(true, answer);
    queue_responder(queue, queue->epoch(), 18)(false, "\"small\"");
    // Runs the default GLib context until it is idle, so every queued batch reaches the recorder.
    while (g_main_context_iteration(nullptr, FALSE)) { }

    std::string joined;
    std::vector<json> finals;
    for (const auto& script : scripts) {
        // Each script stays within the batch limit and within two parts plus room for the wrapper.
        EXPECT_LE(script.size(), PageQueue::MAX_BATCH_BYTES + 64);
        EXPECT_LE(script.size(), PageQueue::ANSWER_PART_BYTES * 2 + 128);
        ASSERT_TRUE(script.starts_with(SCRIPT_HEAD));
        auto entries = entries_of(script);
        for (const auto& entry : entries) {
            if (entry[0] == 3) {
                EXPECT_EQ(entry[1], 17);
                joined += entry[2].get<std::string>();
            } else {
                finals.push_back(entry);
                if (entry[0] == 4)
                    joined += entry[3].get<std::string>();
            }
        }
    }
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0][0], 4);
    EXPECT_EQ(finals[0][1], 17);
    EXPECT_EQ(finals[0][2], true);
    EXPECT_TRUE(joined == answer);
    EXPECT_EQ(finals[1], json::parse(R"([0,18,false,"small"])"));
    EXPECT_GT(scripts.size(), 2u);
}

} // namespace
} // namespace vantorix::shell
