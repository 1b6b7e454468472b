// The canonical JSON form that authorization digests are computed over.
//
// Properties, for any JSON value the gate lets through: its canonical form parses back to an equal
// value; the canonical form of that value is the same text (idempotent); the same members given in
// another order (every object's members reversed) give byte-identical text and the same digest.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorization/authorized_message.h"
#include "fuzz_check.h"
#include "shell/ipc_request.h"

using namespace vantorix;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The value with every object's members inserted in the given order or its reverse. Depth is
// bounded by the gate's nesting limit.
json rebuilt(const ordered_json& value, bool reversed)
{
    if (value.is_object()) {
        json out = json::object();
        if (reversed) {
            std::vector<std::pair<std::string, const ordered_json*>> members;
            for (const auto& [key, member] : value.items())
                members.emplace_back(key, &member);
            for (auto it = members.rbegin(); it != members.rend(); ++it)
                out[it->first] = rebuilt(*it->second, reversed);
        } else {
            for (const auto& [key, member] : value.items())
                out[key] = rebuilt(member, reversed);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value)
            out.push_back(rebuilt(element, reversed));
        return out;
    }
    return json::parse(value.dump());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (shell::json_nesting_depth(text, shell::MAX_INVOCATION_DEPTH) > shell::MAX_INVOCATION_DEPTH)
        return 0;
    ordered_json ordered = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (ordered.is_discarded())
        return 0;
    json value = rebuilt(ordered, false);

    auto canonical = authorization_client::canonical_json(value);
    if (!canonical)
        return 0;
    json parsed = json::parse(*canonical, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded());
    FUZZ_CHECK(parsed == value);
    auto again = authorization_client::canonical_json(parsed);
    FUZZ_CHECK(again.has_value() && *again == *canonical);

    json reordered = rebuilt(ordered, true);
    auto reordered_canonical = authorization_client::canonical_json(reordered);
    FUZZ_CHECK(reordered_canonical.has_value() && *reordered_canonical == *canonical);
    FUZZ_CHECK(authorization_client::authorized_message_digest(reordered) == authorization_client::authorized_message_digest(value));
    return 0;
}
