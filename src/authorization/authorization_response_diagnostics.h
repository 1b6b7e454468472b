#pragma once

// Records of a redemption response that did not approve: what the server or its hosting edge
// answered (rejection, mitigation and challenge records read from the response headers), why the
// body could not be read, and how long the exchange took. The header readers are pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "authorization/authorization_client.h"
#include "authorization/authorization_connector_diagnostics.h"
#include "authorization/authorization_http.h"

namespace vantorix::authorization_response_diagnostics {

using authorization_http::ClientError;
using authorization_http::HeaderMap;

inline constexpr std::string_view MITIGATION_HEADER = "x-vercel-mitigated";
inline constexpr std::string_view REQUEST_ID_HEADER = "x-vercel-id";
inline constexpr std::string_view RETRY_AFTER_HEADER = "retry-after";

enum class Mitigation : std::uint8_t { Absent,
    Challenge,
    Deny,
    RateLimit,
    Other,
    Unreadable };
std::string_view mitigation_name(Mitigation mitigation);

// absent; more than one value or a byte outside 33-126 → unreadable; "challenge", "deny",
// "rate_limit" exactly; anything else → other.
Mitigation read_mitigation(const HeaderMap& headers);

enum class RequestIdShape : std::uint8_t { Absent,
    Valid,
    Unrecognized,
    Unreadable };
std::string_view request_id_shape_name(RequestIdShape shape);

struct RequestId {
    RequestIdShape shape = RequestIdShape::Absent;
    std::optional<std::string> value; // kept only when valid
    bool operator==(const RequestId&) const = default;
};

// The edge request id: one to three region prefixes ("iad1::") and a 32-character identifier
// ("abcde-1700000000000-0123456789ab"). More than one value, or a byte other than printable ASCII
// or tab, is unreadable.
RequestId read_request_id(const HeaderMap& headers);

struct ChallengeRequestId {
    enum class Kind : std::uint8_t { Absent,
        Present,
        Invalid } kind
        = Kind::Absent;
    std::string value;
    bool operator==(const ChallengeRequestId&) const = default;
};

struct RetryAfter {
    enum class Kind : std::uint8_t { Absent,
        Seconds,
        HttpDate,
        Malformed } kind
        = Kind::Absent;
    std::uint32_t seconds = 0;
    std::int64_t unix_ms = 0;
    bool operator==(const RetryAfter&) const = default;
};

struct ChallengeCandidate {
    std::int64_t captured_at_ms = 0;
    ChallengeRequestId request_id;
    RetryAfter retry_after;
};

ChallengeRequestId read_challenge_request_id(const HeaderMap& headers);
RetryAfter read_retry_after(const HeaderMap& headers);
// Milliseconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") that reads
// back exactly as written; nullopt for anything else.
std::optional<std::int64_t> parse_http_date_ms(std::string_view text);

// A challenge candidate: only for a 403 whose mitigation is "challenge" from a page classed
// canonical production or localhost, and only when the wall clock is representable.
std::optional<ChallengeCandidate> read_challenge(long status, Mitigation mitigation, authorization_client::OriginClass origin_class,
    const HeaderMap& headers, std::chrono::system_clock::time_point now);

enum class Approval : std::uint8_t { NotChecked,
    JsonError,
    ApprovedFalse,
    Missing,
    InvalidType };
std::string_view approval_name(Approval approval);

struct ResponseRejectionReceipt {
    long http_status = 0;
    Approval approval = Approval::NotChecked;
    authorization_client::OriginClass origin_class = authorization_client::OriginClass::Unknown;
    RequestId request_id;
};

struct ResponseReadSnapshot {
    std::string kind; // "timeout", "body_read", "json_eof", "json_syntax", "json_data", "json_io", "unclassified"
    std::uint32_t source_depth = 0;
    bool source_chain_truncated = false;
    bool operator==(const ResponseReadSnapshot&) const = default;
};

// Classifies a body read or JSON parse failure by the first JSON error or body-reading error in
// its cause chain; a failure the client classes as a timeout is "timeout" whatever the chain.
ResponseReadSnapshot json_read_snapshot(const ClientError& error);

struct ResponseReadTiming {
    std::uint64_t headers_elapsed_ms = 0;
    std::uint64_t read_elapsed_ms = 0;
    std::optional<authorization_connector_diagnostics::ConnectorPhaseSnapshot> connector;
};

nlohmann::ordered_json to_json(const ResponseRejectionReceipt& receipt);
nlohmann::ordered_json mitigation_receipt(Mitigation mitigation);
nlohmann::ordered_json to_json(const ChallengeCandidate& candidate);
nlohmann::ordered_json to_json(const ResponseReadSnapshot& snapshot);
nlohmann::ordered_json to_json(const ResponseReadTiming& timing);

} // namespace vantorix::authorization_response_diagnostics
