/*
 * Tests Utf8Stream, which turns a series of byte chunks into UTF-8 text: it holds back a character
 * cut at a chunk's end and replaces invalid bytes with U+FFFD. A table fixes the result of each
 * decode and of finish for chosen cuts. Two randomized tests check that any chunking joins to the
 * same text as util::utf8_lossy on the whole input, and that is_valid_utf8 agrees with that
 * decoder.
 */
#include <gtest/gtest.h>

#include <random>

#include "stream/stream_utf8.h"
#include "util/utf8.h"

using vantorix::stream_utf8::Utf8Stream;

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

struct ChunkCase {
    const char* name;
    std::vector<std::string_view> chunks;
    // nullopt means decode released nothing for that chunk; the decoder never returns an empty
    // string.
    std::vector<std::optional<std::string>> expected; // one per chunk
    std::optional<std::string> expected_finish;
};

std::optional<std::string> text(std::string_view value) { return std::string(value); }

TEST(StreamUtf8, DecodesChunkSeriesAsTheTableSays)
{
    const std::string FFFD(R);
    // A held prefix that the next byte refutes becomes one U+FFFD. For example, a cut four-byte
    // start followed by "A" gives one replacement, then A. The surrogate and above-U+10FFFF cases
    // give one replacement per byte.
    const std::vector<ChunkCase> cases = {
        { "two-byte letter cut in half", { "\xC3", "\xA9" }, { std::nullopt, text("\xC3\xA9") }, std::nullopt },
        { "four-byte character one byte per chunk", { "\xF0", "\x9F", "\x98", "\x80" },
            { std::nullopt, std::nullopt, std::nullopt, text("\xF0\x9F\x98\x80") }, std::nullopt },
        { "cut start refuted by ASCII", { "\xF0\x9F", "A" }, { std::nullopt, FFFD + "A" }, std::nullopt },
        { "two maximal subparts", { "\xE2\x82\xFF" }, { FFFD + FFFD }, std::nullopt },
        { "encoded surrogate", { "\xED\xA0\x80" }, { FFFD + FFFD + FFFD }, std::nullopt },
        { "stream ends inside a character", { "\xC3" }, { std::nullopt }, FFFD },
        { "three-byte start ends the stream", { "ab\xF0\x9F\x98" }, { text("ab") }, FFFD },
        { "plain ASCII unchanged", { "hello\n" }, { text("hello\n") }, std::nullopt },
        { "empty chunk", { "" }, { std::nullopt }, std::nullopt },
        { "empty chunk while a character is cut", { "\xE2\x82", "", "\xAC" }, { std::nullopt, std::nullopt, text("\xE2\x82\xAC") },
            std::nullopt },
        { "cut start refuted by a new lead", { "\xC3", "\xC3\xA9" }, { std::nullopt, FFFD + "\xC3\xA9" }, std::nullopt },
        { "completion followed by more text", { "x\xE2", "\x82\xACyz" }, { text("x"), text("\xE2\x82\xACyz") }, std::nullopt },
        { "overlong lead never waits", { "\xE0", "\x80" }, { std::nullopt, FFFD + FFFD }, std::nullopt },
        { "stray continuation and invalid lead bytes", { "\x80\xC0\xFF" }, { FFFD + FFFD + FFFD }, std::nullopt },
        { "above U+10FFFF", { "\xF4\x90\x80\x80" }, { FFFD + FFFD + FFFD + FFFD }, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh decoder, so no held bytes carry over between cases.
        Utf8Stream decoder;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(decoder.decode(c.chunks[i]), c.expected[i]) << "chunk " << i;
        EXPECT_EQ(decoder.finish(), c.expected_finish);
        EXPECT_EQ(decoder.finish(), std::nullopt) << "a second finish releases nothing";
    }
}

// Bytes that exercise every path: ASCII, whole characters of each length, cut characters,
// continuation bytes and bytes that can never appear.
std::string random_bytes(std::mt19937& random, std::size_t length)
{
    static const std::vector<std::string> pieces = {
        "a",
        "Z",
        "\n",
        "\"",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF",
        "\xED\x9F\xBF",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\x80",
        "\xBF",
        "\xC0",
        "\xC1",
        "\xF5",
        "\xFF",
        "\xE0\x80",
        "\xED\xA0",
        "\xF0\x80",
        "\xF4\x90",
    };
    std::string bytes;
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);
    while (bytes.size() < length) {
        // One addition in four is a single random byte, which can split or complete a neighbouring
        // piece.
        if (random() % 4 == 0)
            bytes += static_cast<char>(any_byte(random));
        else
            bytes += pieces[pick(random)];
    }
    return bytes;
}

TEST(StreamUtf8, AnyChunkingDecodesLikeTheWholeStream)
{
    // The fixed seed keeps any failing round reproducible.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        auto bytes = random_bytes(random, random() % 200);
        Utf8Stream decoder;
        std::string joined;
        std::size_t position = 0;
        while (position < bytes.size()) {
            // Mostly tiny chunks, where cuts happen; sometimes large ones.
            std::size_t size = random() % 5 == 0 ? random() % 64 : random() % 4;
            auto chunk = std::string_view(bytes).substr(position, size);
            position += chunk.size();
            if (auto piece = decoder.decode(chunk)) {
                ASSERT_FALSE(piece->empty());
                ASSERT_TRUE(vantorix::stream_utf8::is_valid_utf8(*piece)) << "a character was split between texts";
                joined += *piece;
            }
        }
        // finish releases any bytes still held back as U+FFFD.
        if (auto piece = decoder.finish())
            joined += *piece;
        ASSERT_EQ(joined, vantorix::util::utf8_lossy(bytes)) << "round " << round;
    }
}

TEST(StreamUtf8, ValidatesLikeTheLossyDecoderAgrees)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        auto bytes = random_bytes(random, random() % 80);
        // A byte string is valid exactly when the lossy decoder returns it unchanged.
        EXPECT_EQ(vantorix::stream_utf8::is_valid_utf8(bytes), vantorix::util::utf8_lossy(bytes) == bytes);
    }
}

} // namespace
