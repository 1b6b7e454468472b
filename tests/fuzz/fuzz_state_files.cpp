// The readers of the files the program keeps between runs and of what an update manifest carries:
// the lifecycle receipt, the keep-awake preference, the pending-update receipt, the minisign key
// and signature, and release versions.
//
// Properties: nothing crashes; whatever a reader accepts, writing it and reading it back gives the
// same thing; what the version reader accepts is ordered consistently.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "keep_awake/keep_awake.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "updates/update_safety.h"

using namespace vantorix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    switch (data[0] % 6) {
    case 0:
        if (auto receipt = lifecycle_diagnostics::parse_receipt(text)) {
            auto written = lifecycle_diagnostics::receipt_text(*receipt);
            auto again = lifecycle_diagnostics::parse_receipt(written);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(lifecycle_diagnostics::receipt_text(*again) == written);
            FUZZ_CHECK(again->launch_id == receipt->launch_id && again->clean_exit == receipt->clean_exit && again->termination == receipt->termination);
        }
        break;
    case 1:
        if (auto enabled = keep_awake::parse_preference(text)) {
            FUZZ_CHECK(keep_awake::parse_preference(*enabled ? R"({"enabled":true})" : R"({"enabled":false})") == enabled);
        }
        break;
    case 2:
        if (auto receipt = update_safety::parse_receipt(text)) {
            auto again = update_safety::parse_receipt(update_safety::receipt_json(*receipt));
            FUZZ_CHECK(again.has_value() && *again == *receipt);
        }
        break;
    case 3:
        if (auto signature = updates::minisign::parse_signature(text))
            (void)updates::minisign::trusted_comment_version(signature->trusted_comment);
        (void)updates::minisign::parse_signature_base64(text);
        break;
    case 4:
        (void)updates::minisign::parse_public_key(text);
        (void)updates::minisign::parse_public_key_base64(text);
        if (auto decoded = updates::minisign::decode_base64(text))
            FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
        break;
    case 5: {
        // Two versions separated by a space: precedence is a consistent order.
        auto space = text.find(' ');
        if (space == std::string_view::npos)
            break;
        auto a = updates::parse_semantic_version(text.substr(0, space));
        auto b = updates::parse_semantic_version(text.substr(space + 1));
        if (a && b) {
            FUZZ_CHECK((*a < *b) == (*b > *a));
            FUZZ_CHECK((*a == *b) == ((*a <=> *b) == 0));
            FUZZ_CHECK((*a <=> *a) == 0);
        }
        break;
    }
    }
    return 0;
}
