#include "util/utf8.h"

#include <cstddef>

namespace vantorix::util {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Range of the second byte allowed after a lead byte; this is where overlong forms, surrogates
// and values above U+10FFFF are refused, so such a sequence ends at its first byte.
struct SecondByteRange {
    unsigned char low;
    unsigned char high;
};

SecondByteRange second_byte_range(unsigned char lead)
{
    switch (lead) {
    case 0xE0:
        return { 0xA0, 0xBF };
    case 0xED:
        return { 0x80, 0x9F };
    case 0xF0:
        return { 0x90, 0xBF };
    case 0xF4:
        return { 0x80, 0x8F };
    default:
        return { 0x80, 0xBF };
    }
}

// Total length of a sequence starting with lead, 0 when lead can never start one.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

} // namespace

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            // Copy a whole ASCII run at once; it is the common case.
            std::size_t end = i + 1;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80)
                ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        std::size_t length = sequence_length(lead);
        if (length == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Consume continuation bytes while they can still lead to a valid character; the bytes
        // consumed so far form the maximal subpart replaced by one U+FFFD when the sequence breaks.
        std::size_t consumed = 1;
        auto range = second_byte_range(lead);
        while (consumed < length && i + consumed < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + consumed]);
            bool fits = consumed == 1 ? (next >= range.low && next <= range.high) : (next >= 0x80 && next <= 0xBF);
            if (!fits)
                break;
            ++consumed;
        }
        if (consumed == length)
            out.append(bytes.substr(i, length));
        else
            out.append(REPLACEMENT);
        i += consumed;
    }
    return out;
}

} // namespace vantorix::util
