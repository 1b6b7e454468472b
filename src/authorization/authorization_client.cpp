/*
 * Redeems an authorization for a page message: the message is checked and digested, the endpoint
 * is derived from the web view's current origin, the digest and id are posted, and the message is
 * returned only when a 2xx response holds a JSON object with approved set to true. The observed
 * variant also reports each step to optional diagnostic channels taken from the page's arguments;
 * records are sent best-effort and never change the outcome. The pause flag is checked before
 * sending and again on approval. Failures come back as fixed message strings, not exceptions.
 */
#include "authorization/authorization_client.h"

#include <asio/this_coro.hpp>

#include "authorization/agent_work.h"
#include "authorization/authorization_connector_diagnostics.h"
#include "authorization/authorization_log.h"
#include "authorization/authorization_response_diagnostics.h"
#include "authorization/authorization_send_diagnostics.h"
#include "config/config.h"
#include "shell/shell.h"
#include "trust/trust.h"
#include "trust/url.h"

namespace vantorix::authorization_client {

namespace http = authorization_http;
namespace connector = authorization_connector_diagnostics;
namespace response_diagnostics = authorization_response_diagnostics;
namespace send_diagnostics = authorization_send_diagnostics;

using Result = std::expected<nlohmann::json, std::string>;
using Clock = std::chrono::steady_clock;

// The final return covers values outside the enumerators.
std::string_view origin_class_name(OriginClass origin_class)
{
    switch (origin_class) {
    case OriginClass::CanonicalProduction: return "canonical_production";
    case OriginClass::Localhost: return "localhost";
    case OriginClass::OtherAllowed: return "other_allowed";
    case OriginClass::Unknown: return "unknown";
    }
    return "unknown";
}

OriginClass authorization_origin_class(std::string_view page_url)
{
    // An unparsable URL, or one without a non-empty host, gives Unknown.
    auto url = trust::parse_url(page_url);
    // An empty host (file:///…) is no host.
    if (!url || !url->host || url->host->empty())
        return OriginClass::Unknown;
    const std::string& host = *url->host;
    // The parser drops a port equal to the scheme's default, so ":443" still counts as no port.
    if (url->scheme == "https" && !url->port && host == config::PRODUCTION_HOST)
        return OriginClass::CanonicalProduction;
    // localhost matches on any scheme and port, unlike the production check.
    if (host == "localhost")
        return OriginClass::Localhost;
    return OriginClass::OtherAllowed;
}

// An unparsable URL yields the origin "null", which validate_origin then judges; on success the
// endpoint is the origin followed by AUTHORIZATION_PATH.
std::expected<std::string, std::string> desktop_authorization_endpoint(std::string_view page_url)
{
    auto url = trust::parse_url(page_url);
    std::string origin = url ? url->origin() : std::string("null");
    if (!trust::validate_origin(origin))
        return std::unexpected(std::string(ORIGIN_NOT_ALLOWED));
    return origin + std::string(AUTHORIZATION_PATH);
}

// Redirects are not followed, so the post reaches only the validated endpoint; the proxy comes
// from the environment and no user agent is set.
http::ClientSettings builder()
{
    http::ClientSettings settings;
    settings.follow_redirects = false;
    settings.default_headers = { "Accept: */*" };
    settings.user_agent = std::nullopt;
    settings.proxy_from_environment = true;
    return settings;
}

// Non-object arguments give observers with every channel null; each channel stays null when its
// member is missing, is not a string, fails to parse as a handle or names no channel of this web
// view.
Observers observers_from_arguments(const nlohmann::json& arguments, shell::Webview& webview)
{
    Observers observers;
    if (!arguments.is_object())
        return observers;
    auto channel = [&](const char* name) -> std::shared_ptr<shell::Channel> {
        auto it = arguments.find(name);
        if (it == arguments.end() || !it->is_string())
            return nullptr;
        auto id = shell::parse_channel_handle(it->get_ref<const std::string&>());
        return id ? webview.channel(*id) : nullptr;
    };
    observers.diagnostic = channel("onAuthorizationDiagnostic");
    observers.cause = channel("onAuthorizationCauseDiagnostic");
    observers.transport = channel("onAuthorizationTransportDiagnostic");
    observers.io = channel("onAuthorizationIoDiagnostic");
    observers.connector = channel("onAuthorizationConnectorDiagnostic");
    observers.response = channel("onAuthorizationResponseDiagnostic");
    observers.mitigation = channel("onAuthorizationMitigationDiagnostic");
    observers.challenge = channel("onAuthorizationChallengeDiagnostic");
    observers.response_read = channel("onAuthorizationResponseReadDiagnostic");
    // The timing channel is taken only when both the response and response-read channels were
    // found.
    if (observers.response && observers.response_read)
        observers.response_read_timing = channel("onAuthorizationResponseReadTimingDiagnostic");
    auto flag = arguments.find("includeResponseReadTimingConnector");
    // Only a boolean true enables the flag; any other value leaves it false.
    observers.include_response_read_timing_connector = flag != arguments.end() && flag->is_boolean() && flag->get<bool>();
    return observers;
}

namespace {

Result failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Diagnostics are observation only: a record that cannot be delivered is dropped.
void deliver(const std::shared_ptr<shell::Channel>& channel, const nlohmann::ordered_json& record)
{
    if (!channel)
        return;
    // Any exception from sending is swallowed, so a diagnostic never changes the redemption's
    // outcome.
    try {
        channel->send_serialized(shell::to_json_text(record));
    } catch (...) {
    }
}

// Parses a response body; a failure becomes a decode error whose cause is the JSON error.
std::expected<nlohmann::json, http::ClientError> parse_body(const std::string& body)
{
    http::Cause cause;
    cause.type = http::Cause::Type::Json;
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        // Input that stops in the middle of a value is an end-of-input error, not a syntax error.
        cause.json_class = error.byte > body.size() ? http::JsonErrorClass::Eof : http::JsonErrorClass::Syntax;
        cause.message = error.what();
    } catch (const nlohmann::json::exception& error) {
        // Well-formed text that cannot be held as a value (a number out of range).
        cause.json_class = http::JsonErrorClass::Data;
        cause.message = error.what();
    }
    // The JSON cause is kept in the decode error's chain, so it travels with the error to the read
    // diagnostics.
    http::ClientError decode;
    decode.kind = http::ClientError::Kind::Decode;
    decode.message = "error decoding the response body: " + cause.message;
    decode.chain.push_back(std::move(cause));
    return std::unexpected(std::move(decode));
}

// The read clock of the timing record: it runs only when the response, response-read and timing
// observers are all present.
struct ReadClock {
    bool running = false;
    std::optional<std::uint64_t> headers_elapsed_ms;
    std::optional<Clock::time_point> read_started;
    std::optional<std::uint64_t> read_elapsed_ms;
    std::optional<connector::ConnectorPhaseSnapshot> connector_at_headers;
};

// What the response observer read from the headers.
struct HeaderObservation {
    response_diagnostics::Mitigation mitigation = response_diagnostics::Mitigation::Absent;
    response_diagnostics::RequestId request_id;
    std::optional<response_diagnostics::ChallengeCandidate> challenge;
};

// Holds references to the request's locals, so it must not outlive the coroutine frame that owns
// them.
struct Rejection {
    const Observers& observers;
    OriginClass origin_class;
    const std::optional<HeaderObservation>& seen;
    ReadClock& clock;

    // The rejection receipts, in order, for a status the receipt can carry.
    void receipts(long status, response_diagnostics::Approval approval) const
    {
        // No receipts when headers were not observed or the status is outside 100 to 599.
        if (!seen || status < 100 || status > 599)
            return;
        deliver(observers.response, response_diagnostics::to_json(response_diagnostics::ResponseRejectionReceipt { status, approval, origin_class, seen->request_id }));
        deliver(observers.mitigation, response_diagnostics::mitigation_receipt(seen->mitigation));
        if (seen->challenge)
            deliver(observers.challenge, response_diagnostics::to_json(*seen->challenge));
    }

    // The response-read snapshot, then the timing record when the read timed out.
    void read_failure(const http::ClientError& error) const
    {
        if (!observers.response_read)
            return;
        auto snapshot = response_diagnostics::json_read_snapshot(error);
        deliver(observers.response_read, response_diagnostics::to_json(snapshot));
        // The timing record needs a running clock, a timeout snapshot and both elapsed values;
        // headers after 120 ms and a read that timed out after 30000 ms give a record carrying 120
        // and 30000.
        if (clock.running && snapshot.kind == "timeout" && clock.headers_elapsed_ms && clock.read_elapsed_ms)
            deliver(observers.response_read_timing,
                response_diagnostics::to_json(response_diagnostics::ResponseReadTiming {
                    *clock.headers_elapsed_ms, *clock.read_elapsed_ms, clock.connector_at_headers }));
    }
};

void touch_keep_awake(const std::function<void()>& on_approved)
{
    if (!on_approved)
        return;
    // The approval stands whatever happens to the keep-awake touch.
    try {
        // Any exception from the callback is logged and dropped, so the approved message is still
        // returned.
        on_approved();
    } catch (const std::exception& error) {
        authorization_log::logger()->warn("Desktop keep-awake touch failed: {}", error.what());
    } catch (...) {
        authorization_log::logger()->warn("Desktop keep-awake touch failed");
    }
}

} // namespace

asio::awaitable<Result> redeem_authorized_message_observed(std::shared_ptr<shell::Webview> webview, nlohmann::json authorization_id,
    nlohmann::json message, Observers observers, std::function<void()> on_approved, SettingsAdjuster adjust, RedemptionNote* note)
{
    // Checks run in this order: the id, the message shape, then the digest, each with its own
    // failure text and nothing sent.
    if (!is_authorization_id(authorization_id))
        co_return failure(INVALID_AUTHORIZATION);
    if (!message.is_object())
        co_return failure(INVALID_OPERATION);
    // Reserved members are stripped before digesting, so both the digest and the returned message
    // leave them out.
    remove_reserved_members(message);
    auto digest = authorized_message_digest(message);
    if (!digest)
        co_return failure(INVALID_OPERATION);
    // The note gets the digest even when a later step fails.
    if (note)
        note->digest = *digest;
    // The one place every authorized operation passes: a pause refuses them all before anything is sent.
    if (agent_work::paused())
        co_return failure(agent_work::PAUSED_TEXT);

    // Read once: a page that navigates during the exchange does not move the endpoint.
    auto page_url = webview ? webview->current_url() : std::unexpected(std::string("no web view"));
    // Without a web view or a current URL, the failure is ORIGIN_UNAVAILABLE.
    if (!page_url)
        co_return failure(ORIGIN_UNAVAILABLE);
    auto endpoint = desktop_authorization_endpoint(*page_url);
    if (!endpoint)
        co_return failure(ORIGIN_NOT_ALLOWED);
    OriginClass origin_class = authorization_origin_class(*page_url);

    auto settings = builder();
    if (adjust)
        adjust(settings);
    // The connector tracker is set up after adjust, on the adjusted settings.
    auto tracker = connector::observe_connector_with_tcp_progress(settings, observers.connector);
    auto client = http::Client::build(settings);
    if (!client)
        co_return failure(CLIENT_UNAVAILABLE);

    nlohmann::json request_body = { { "digest", *digest }, { "id", authorization_id } };
    ReadClock clock;
    // The read clock runs only when the response, response-read and timing observers are all
    // present.
    clock.running = observers.response_observer() && observers.response_read && observers.response_read_timing;

    auto executor = co_await asio::this_coro::executor;
    auto sent_at = Clock::now();
    // The client is moved into post and is not used afterwards.
    auto exchange = std::move(*client).post(executor, *endpoint, request_body.dump(), { "Content-Type: application/json" });

    auto head = co_await exchange.response();
    // No response head is a send failure: receipts go out as diagnostic, cause, optional io and
    // transport, then the connector snapshot, and the result is AUTHORIZATION_UNAVAILABLE.
    if (!head) {
        const http::ClientError& error = head.error();
        if (observers.send_observer()) {
            auto receipt = send_diagnostics::send_failure_receipt(error, Clock::now() - sent_at, origin_class);
            auto cause = send_diagnostics::send_failure_cause(error);
            auto [transport, supplement] = send_diagnostics::send_transport_detail(error);
            deliver(observers.diagnostic, send_diagnostics::to_json(receipt));
            deliver(observers.cause, send_diagnostics::to_json(cause));
            if (supplement)
                deliver(observers.io, send_diagnostics::to_json(*supplement));
            deliver(observers.transport, send_diagnostics::to_json(transport));
        }
        if (observers.connector && tracker)
            if (auto snapshot = tracker->snapshot())
                deliver(observers.connector, connector::to_json(*snapshot));
        co_return failure(AUTHORIZATION_UNAVAILABLE);
    }

    long status = head->status;
    std::optional<HeaderObservation> seen;
    // Headers are read only with a response observer; otherwise seen stays empty and receipts
    // sends nothing.
    if (observers.response_observer()) {
        HeaderObservation observation;
        observation.mitigation = response_diagnostics::read_mitigation(head->headers);
        observation.request_id = response_diagnostics::read_request_id(head->headers);
        observation.challenge = response_diagnostics::read_challenge(status, observation.mitigation, origin_class, head->headers,
            std::chrono::system_clock::now());
        seen = std::move(observation);
    }
    if (clock.running) {
        // Milliseconds from the send to header arrival, passed through capped_ms.
        auto headers_elapsed = connector::capped_ms(head->arrived - sent_at);
        clock.headers_elapsed_ms = headers_elapsed;
        if (observers.include_response_read_timing_connector && tracker)
            clock.connector_at_headers = connector::ConnectorPhaseProbe::at_headers(*tracker, std::chrono::milliseconds(headers_elapsed));
    }
    Rejection rejection { observers, origin_class, seen, clock };

    // A status outside 200 to 299 is refused without reading the body, with the approval
    // NotChecked.
    if (status < 200 || status > 299) {
        rejection.receipts(status, response_diagnostics::Approval::NotChecked);
        co_return failure(NOT_AUTHORIZED);
    }

    if (clock.running)
        clock.read_started = Clock::now();
    auto body = co_await exchange.body();
    // A body read error and a JSON parse error both end up in parsed, so both give
    // INVALID_RESPONSE with the approval JsonError.
    std::expected<nlohmann::json, http::ClientError> parsed = body ? parse_body(*body) : std::unexpected(std::move(body.error()));
    if (!parsed) {
        // read_started is set only on a running clock, so the read time is measured only then.
        if (clock.read_started)
            clock.read_elapsed_ms = connector::capped_ms(Clock::now() - *clock.read_started);
        rejection.receipts(status, response_diagnostics::Approval::JsonError);
        rejection.read_failure(parsed.error());
        co_return failure(INVALID_RESPONSE);
    }

    // Approval stays Missing for a non-object body or one with no approved member, and becomes
    // InvalidType for a non-boolean and ApprovedFalse for false.
    auto approval = response_diagnostics::Approval::Missing;
    if (parsed->is_object()) {
        auto approved = parsed->find("approved");
        if (approved != parsed->end()) {
            if (!approved->is_boolean())
                approval = response_diagnostics::Approval::InvalidType;
            else if (approved->get<bool>()) {
                // Approved while the person paused agent work: it is not carried out.
                if (agent_work::paused())
                    co_return failure(agent_work::PAUSED_TEXT);
                touch_keep_awake(on_approved);
                co_return std::move(message);
            } else
                approval = response_diagnostics::Approval::ApprovedFalse;
        }
    }
    // Every non-approval path ends here with its receipts and NOT_AUTHORIZED.
    rejection.receipts(status, approval);
    co_return failure(NOT_AUTHORIZED);
}

asio::awaitable<Result> redeem_authorized_message(std::shared_ptr<shell::Webview> webview, nlohmann::json authorization_id,
    nlohmann::json message, std::function<void()> on_approved, SettingsAdjuster adjust, RedemptionNote* note)
{
    // Runs the observed form with empty observers, so no diagnostics are sent.
    co_return co_await redeem_authorized_message_observed(std::move(webview), std::move(authorization_id), std::move(message), Observers {},
        std::move(on_approved), std::move(adjust), note);
}

} // namespace vantorix::authorization_client
