// The ipc gate's reading of a request: the invocation id and the JSON body.
//
// Properties: an id is accepted exactly when it is 1 to 20 ASCII digits naming a value from 1 to
// 2^64-1, and the value is that number; a body is accepted exactly when it is a JSON object within
// the size and nesting limits without a NUL byte (the nesting measured here on the parsed value, without recursion),
// and what it gives is what the JSON parser gives. Deep values are destroyed without overflowing
// the stack.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "shell/ipc_request.h"

using namespace vantorix;
using json = nlohmann::json;

namespace {

std::optional<std::uint64_t> model_id(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > UINT64_MAX)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::size_t depth_of(const json& root)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending { { &root, 0 } };
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (data[0] & 1) {
        FUZZ_CHECK(shell::parse_invocation_id(text) == model_id(text));
        return 0;
    }

    auto accepted = shell::parse_invocation_body("fuzz", text);
    json reference = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The reader ends the text at a NUL byte; a body that holds one is not JSON.
    bool valid = !reference.is_discarded() && reference.is_object() && text.find('\0') == std::string_view::npos
        && text.size() <= shell::MAX_INVOCATION_BODY_BYTES
        && depth_of(reference) <= shell::MAX_INVOCATION_DEPTH;
    FUZZ_CHECK(accepted.has_value() == valid);
    if (accepted) {
        FUZZ_CHECK(*accepted == reference);
    } else {
        FUZZ_CHECK(accepted.error().starts_with("Invalid invocation of fuzz: "));
    }
    return 0;
}
