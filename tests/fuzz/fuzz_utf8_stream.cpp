// Incremental UTF-8 decoding.
//
// Properties: whatever the chunking, the decoded pieces joined equal the decoding of the whole
// input in one piece, equal the one-shot lossy decoder, and equal the reference decoder written
// here from the table of well-formed sequences, which replaces each maximal subpart of an
// ill-formed sequence with one U+FFFD. The validity check agrees with the reference.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "stream/stream_utf8.h"
#include "util/utf8.h"

using namespace vantorix;

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The range the second byte of a sequence may take, by its first byte; the later bytes are always
// 80..BF. Zero length: the byte cannot start a sequence.
struct Lead {
    int length;
    unsigned char second_low;
    unsigned char second_high;
};

Lead lead_of(unsigned char b)
{
    if (b <= 0x7F)
        return { 1, 0, 0 };
    if (b >= 0xC2 && b <= 0xDF)
        return { 2, 0x80, 0xBF };
    if (b == 0xE0)
        return { 3, 0xA0, 0xBF };
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
        return { 3, 0x80, 0xBF };
    if (b == 0xED)
        return { 3, 0x80, 0x9F };
    if (b == 0xF0)
        return { 4, 0x90, 0xBF };
    if (b >= 0xF1 && b <= 0xF3)
        return { 4, 0x80, 0xBF };
    if (b == 0xF4)
        return { 4, 0x80, 0x8F };
    return { 0, 0, 0 };
}

std::string reference_decode(std::string_view bytes, bool& valid)
{
    std::string out;
    valid = true;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        Lead lead = lead_of(b);
        if (lead.length == 1) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (lead.length == 0) {
            out += REPLACEMENT;
            valid = false;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; a sequence cut short is one maximal subpart.
        std::size_t taken = 1;
        while (static_cast<int>(taken) < lead.length && i + taken < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[i + taken]);
            bool fits = taken == 1 ? (c >= lead.second_low && c <= lead.second_high) : (c >= 0x80 && c <= 0xBF);
            if (!fits)
                break;
            ++taken;
        }
        if (static_cast<int>(taken) == lead.length) {
            out.append(bytes.substr(i, taken));
        } else {
            out += REPLACEMENT;
            valid = false;
        }
        i += taken;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first bytes choose the chunk sizes (1 to 8 bytes each, cycled); the rest is the stream.
    std::size_t cuts = size == 0 ? 0 : std::min<std::size_t>(data[0] % 9, size - 1);
    if (size == 0)
        return 0;
    const std::uint8_t* sizes = data + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

    stream_utf8::Utf8Stream chunked;
    std::string joined;
    std::size_t at = 0;
    for (std::size_t k = 0; at < bytes.size(); ++k) {
        std::size_t length = cuts == 0 ? bytes.size() : std::min<std::size_t>(1 + sizes[k % cuts] % 8, bytes.size() - at);
        if (auto text = chunked.decode(bytes.substr(at, length)))
            joined += *text;
        at += length;
    }
    if (auto text = chunked.finish())
        joined += *text;

    stream_utf8::Utf8Stream whole;
    std::string one_piece = whole.decode(bytes).value_or("");
    one_piece += whole.finish().value_or("");

    bool valid = false;
    std::string reference = reference_decode(bytes, valid);
    FUZZ_CHECK(joined == one_piece);
    FUZZ_CHECK(one_piece == reference);
    FUZZ_CHECK(util::utf8_lossy(bytes) == reference);
    FUZZ_CHECK(stream_utf8::is_valid_utf8(bytes) == valid);
    return 0;
}
