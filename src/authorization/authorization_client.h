#pragma once

// Redemption of an authorized operation: the desktop asks the server behind the calling page's
// origin whether the operation message in hand is the one it issued under the authorization id.
// One HTTP request per redemption; no retries, no cached approvals, no state between redemptions.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "authorization/authorization_http.h"
#include "authorization/authorized_message.h"

namespace vantorix::shell {
class Channel;
class Webview;
} // namespace vantorix::shell

namespace vantorix::authorization_client {

inline constexpr std::string_view AUTHORIZATION_PATH = "/api/desktop/authorized-operation";

inline constexpr std::string_view INVALID_AUTHORIZATION = "Invalid Desktop operation authorization";
inline constexpr std::string_view ORIGIN_UNAVAILABLE = "Desktop origin is unavailable";
inline constexpr std::string_view ORIGIN_NOT_ALLOWED = "Desktop origin is not allowed for native authorization";
inline constexpr std::string_view CLIENT_UNAVAILABLE = "Desktop authorization client unavailable";
inline constexpr std::string_view AUTHORIZATION_UNAVAILABLE = "Desktop operation authorization unavailable";
inline constexpr std::string_view NOT_AUTHORIZED = "Desktop operation was not authorized";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid Desktop authorization response";

// Class of the page origin, reported in diagnostics only.
enum class OriginClass : std::uint8_t { CanonicalProduction,
    Localhost,
    OtherAllowed,
    Unknown };
std::string_view origin_class_name(OriginClass origin_class); // "canonical_production", "localhost", "other_allowed", "unknown"

// "canonical_production": https on the production host without an explicit (non-default) port;
// "localhost": host exactly "localhost"; "other_allowed": any other URL with a host; else "unknown".
OriginClass authorization_origin_class(std::string_view page_url);

// The page origin followed by the authorization path, when the origin is trusted; otherwise
// "Desktop origin is not allowed for native authorization".
std::expected<std::string, std::string> desktop_authorization_endpoint(std::string_view page_url);

// The HTTP client settings of a redemption: no redirects, `Accept: */*`, no User-Agent, no time
// limits of our own, system trust store, proxy variables honoured.
authorization_http::ClientSettings builder();

// Optional diagnostic channels of a redemption. Observers never change its result.
struct Observers {
    std::shared_ptr<shell::Channel> diagnostic;           // onAuthorizationDiagnostic
    std::shared_ptr<shell::Channel> cause;                // onAuthorizationCauseDiagnostic
    std::shared_ptr<shell::Channel> transport;            // onAuthorizationTransportDiagnostic
    std::shared_ptr<shell::Channel> io;                   // onAuthorizationIoDiagnostic
    std::shared_ptr<shell::Channel> connector;            // onAuthorizationConnectorDiagnostic
    std::shared_ptr<shell::Channel> response;             // onAuthorizationResponseDiagnostic
    std::shared_ptr<shell::Channel> mitigation;           // onAuthorizationMitigationDiagnostic
    std::shared_ptr<shell::Channel> challenge;            // onAuthorizationChallengeDiagnostic
    std::shared_ptr<shell::Channel> response_read;        // onAuthorizationResponseReadDiagnostic
    std::shared_ptr<shell::Channel> response_read_timing; // onAuthorizationResponseReadTimingDiagnostic
    bool include_response_read_timing_connector = false;

    bool send_observer() const { return diagnostic || cause || transport || io; }
    bool response_observer() const { return response || mitigation || challenge; }
};

// Opens the diagnostic channels named in an invocation's arguments. A channel argument counts only
// when it is a string that parses as a channel handle of a channel the web view knows; the timing
// channel additionally needs the response and response-read channels; the flag counts only when
// it is the JSON literal true. Anything else leaves the channel closed, without error.
Observers observers_from_arguments(const nlohmann::json& arguments, shell::Webview& webview);

// Adjusts the client settings of one redemption (tests and benchmarks serving a trusted origin locally).
using SettingsAdjuster = std::function<void(authorization_http::ClientSettings&)>;

// What a redemption worked out on the way, for the activity log: the digest of the message (empty
// until the message passed its checks).
struct RedemptionNote {
    std::string digest;
};

// Redeems (authorization id, message) at the endpoint of the web view's current page. Resolves to
// the approved message, without the members `authorizationId` and `operationChannel`, or to one
// of the messages above. Nothing is sent before the id and the message pass their checks, nor
// while agent work is paused ("Agent work is paused on this desktop", also when the pause began
// during the exchange). on_approved runs once on approval (the keep-awake touch). Abandoning the
// coroutine abandons the request. note, when given, must outlive the coroutine.
asio::awaitable<std::expected<nlohmann::json, std::string>> redeem_authorized_message(std::shared_ptr<shell::Webview> webview,
    nlohmann::json authorization_id, nlohmann::json message, std::function<void()> on_approved, SettingsAdjuster adjust = {},
    RedemptionNote* note = nullptr);

// The same, reporting the exchange on the observers' channels.
asio::awaitable<std::expected<nlohmann::json, std::string>> redeem_authorized_message_observed(std::shared_ptr<shell::Webview> webview,
    nlohmann::json authorization_id, nlohmann::json message, Observers observers, std::function<void()> on_approved,
    SettingsAdjuster adjust = {}, RedemptionNote* note = nullptr);

} // namespace vantorix::authorization_client
