#pragma once

// UUIDs over libuuid: version-4 generation, and parsing of every common text form.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantorix::util {

struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    static Uuid new_v4();
    // Accepts the simple 32-digit form, the hyphenated form, the braced form and the "urn:uuid:"
    // prefix, in either case. The error text names what is wrong.
    static std::expected<Uuid, std::string> parse(std::string_view text);

    int version() const { return bytes[6] >> 4; }
    std::string hyphenated() const; // 36 lower-case characters, 8-4-4-4-12
    std::string simple() const;     // 32 lower-case hex digits
};

} // namespace vantorix::util
