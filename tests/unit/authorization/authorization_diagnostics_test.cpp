/*
 * Unit tests for the authorization client's diagnostics, each written as a table of inputs and
 * expected results that is looped with the input streamed on failure. The small helpers below
 * build header maps, causes, errors and cause chains, so a row such as others(7) + io(...) states
 * exactly where in the chain a meaningful cause sits. The tests cover how page URLs are classified
 * and turned into the desktop endpoint, the client builder defaults and observer channel parsing.
 * They also cover how send and read failures are classified from a cause chain, how response
 * headers are read and serialised, and how the connector attempt tracker reports its phase. No
 * state is shared between tests except the environment variable cleared before the endpoint
 * checks.
 */
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "authorization/authorization_client.h"
#include "authorization/authorization_connector_diagnostics.h"
#include "authorization/authorization_response_diagnostics.h"
#include "authorization/authorization_send_diagnostics.h"
#include "support/fake_app.h"

namespace vantorix::authorization_client {
namespace {

namespace http = authorization_http;
namespace connector = authorization_connector_diagnostics;
namespace response = authorization_response_diagnostics;
namespace send = authorization_send_diagnostics;
using http::Cause;
using http::ClientError;
using http::HeaderMap;
using http::IoKind;

// Adds each pair in order with add, so repeating a name yields two fields; the reader tests rely
// on this to check that duplicated headers become Unreadable, Malformed or Invalid.
HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    HeaderMap map;
    for (const auto& [name, value] : fields)
        map.add(name, value);
    return map;
}

// wraps_tls marks an I/O error that carries a TLS-library error inside it, which the send
// classifier reports in the transport detail even when no separate Tls cause follows.
Cause io(IoKind kind, bool wraps_tls = false)
{
    Cause cause;
    cause.type = Cause::Type::Io;
    cause.io_kind = kind;
    cause.wraps_tls = wraps_tls;
    return cause;
}

// json_class defaults to Syntax and only affects Json causes; for every other type it is set but
// never classified.
Cause of_type(Cause::Type type, http::JsonErrorClass json_class = http::JsonErrorClass::Syntax)
{
    Cause cause;
    cause.type = type;
    cause.json_class = json_class;
    return cause;
}

// The timeout flag lives on the error, not on a cause, and json_read_snapshot reports "timeout"
// from it whatever the chain holds.
ClientError error_with(std::vector<Cause> chain, bool timeout = false)
{
    ClientError error;
    error.chain = std::move(chain);
    error.timeout = timeout;
    return error;
}

// Filler causes of type Other that no classifier names, used to push a meaningful cause to a
// chosen depth or past the eight-cause limit.
std::vector<Cause> others(std::size_t count) { return std::vector<Cause>(count, of_type(Cause::Type::Other)); }

// Takes the chain by value and appends, so others(8) + io(...) puts the I/O cause ninth, just
// beyond the examined window.
std::vector<Cause> operator+(std::vector<Cause> chain, const Cause& cause)
{
    chain.push_back(cause);
    return chain;
}

// Only https on the canonical host with no port or port 443 is CanonicalProduction; another port,
// plain http or a www subdomain is OtherAllowed. Any scheme on localhost is Localhost, but a
// loopback IP literal is not, and about:, file: and unparsable text are Unknown.
TEST(AuthorizationOriginClass, ClassifiesPageUrls)
{
    const std::pair<std::string_view, OriginClass> cases[] = {
        { "https://vantorix.com/chat", OriginClass::CanonicalProduction },
        { "https://vantorix.com:443/", OriginClass::CanonicalProduction },
        { "https://vantorix.com:8443/", OriginClass::OtherAllowed },
        { "http://vantorix.com/", OriginClass::OtherAllowed },
        { "https://www.vantorix.com/", OriginClass::OtherAllowed },
        { "https://localhost:5173/", OriginClass::Localhost },
        { "http://localhost/", OriginClass::Localhost },
        { "app://localhost/index.html", OriginClass::Localhost },
        { "https://127.0.0.1/", OriginClass::OtherAllowed },
        { "about:blank", OriginClass::Unknown },
        { "file:///tmp/page.html", OriginClass::Unknown },
        { "not a url", OriginClass::Unknown },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(authorization_origin_class(url), expected) << url;
}

TEST(DesktopAuthorizationEndpoint, IsTheTrustedPageOriginFollowedByTheFixedPath)
{
    // Cleared so the results depend only on the built-in allowed origins and not on a host list
    // inherited from the environment that runs the tests.
    unsetenv("VANTORIX_ALLOWED_HOSTS");
    // The endpoint keeps scheme, host and any non-default port, drops path, query and fragment,
    // lowercases the host and drops an explicit 443, then appends the fixed path.
    const std::pair<std::string_view, std::string_view> allowed[] = {
        { "https://localhost:5173/some/page?x=1#y", "https://localhost:5173/api/desktop/authorized-operation" },
        { "http://localhost:3000/", "http://localhost:3000/api/desktop/authorized-operation" },
        { "https://vantorix.com:443/chat", "https://vantorix.com/api/desktop/authorized-operation" },
        { "https://VANTORIX.com/", "https://vantorix.com/api/desktop/authorized-operation" },
    };
    for (const auto& [url, endpoint] : allowed)
        EXPECT_EQ(desktop_authorization_endpoint(url), std::string(endpoint)) << url;

    const std::string_view refused[] = {
        "http://vantorix.com/",
        "https://evil.example/",
        "app://localhost/index.html",
        "about:blank",
        "",
        "https://vantorix.com.evil.example/",
    };
    for (auto url : refused)
        EXPECT_EQ(desktop_authorization_endpoint(url), std::unexpected(std::string("Desktop origin is not allowed for native authorization"))) << url;
}

// Pins the builder defaults that the diagnostics depend on: no redirects, no user agent, a single
// Accept header, proxy from the environment, no total timeout and no connector layer until one is
// added.
TEST(AuthorizationClientBuilder, FollowsNoRedirectsAndSendsNoUserAgent)
{
    auto settings = builder();
    EXPECT_FALSE(settings.follow_redirects);
    EXPECT_FALSE(settings.user_agent.has_value());
    EXPECT_EQ(settings.default_headers, std::vector<std::string> { "Accept: */*" });
    EXPECT_TRUE(settings.proxy_from_environment);
    EXPECT_FALSE(settings.total_timeout.has_value());
    EXPECT_FALSE(settings.connector);
}

TEST(ObserversFromArguments, OpensOnlyValidChannelHandles)
{
    testing::FakeWebview webview("main");
    // Only strings of the form "vantorix-channel:<digits>" open a channel; a non-numeric suffix, a
    // bare number, null or an object is ignored rather than refused.
    auto arguments = json::parse(R"({
        "onAuthorizationDiagnostic": "vantorix-channel:1",
        "onAuthorizationCauseDiagnostic": "vantorix-channel:x",
        "onAuthorizationTransportDiagnostic": 3,
        "onAuthorizationIoDiagnostic": null,
        "onAuthorizationConnectorDiagnostic": "vantorix-channel:5",
        "onAuthorizationResponseDiagnostic": {"id": 6},
        "onAuthorizationResponseReadDiagnostic": "vantorix-channel:7",
        "onAuthorizationResponseReadTimingDiagnostic": "vantorix-channel:8",
        "includeResponseReadTimingConnector": "true"
    })");
    auto observers = observers_from_arguments(arguments, webview);
    EXPECT_EQ(observers.diagnostic->id(), 1u);
    EXPECT_EQ(observers.connector->id(), 5u);
    EXPECT_EQ(observers.response_read->id(), 7u);
    // mitigation and challenge receive no argument at all here, so they stay closed as well.
    EXPECT_FALSE(observers.cause || observers.transport || observers.io || observers.response || observers.mitigation || observers.challenge);
    // The timing channel needs the response channel as well.
    EXPECT_FALSE(observers.response_read_timing);
    // The include flag needs a JSON boolean true; the string "true" leaves it false.
    EXPECT_FALSE(observers.include_response_read_timing_connector);

    // With a valid response channel the timing channel opens, which shows that it is gated on the
    // response channel rather than on its own handle.
    arguments["onAuthorizationResponseDiagnostic"] = "vantorix-channel:6";
    arguments["includeResponseReadTimingConnector"] = true;
    observers = observers_from_arguments(arguments, webview);
    EXPECT_EQ(observers.response_read_timing->id(), 8u);
    EXPECT_TRUE(observers.include_response_read_timing_connector);

    // Arguments that are not an object open nothing: null, a string and an array all yield no send
    // or response observer.
    for (const json& odd : { json(nullptr), json("x"), json::array({ 1 }) }) {
        auto none = observers_from_arguments(odd, webview);
        EXPECT_FALSE(none.send_observer() || none.response_observer() || none.connector || none.response_read);
    }
}

TEST(SendFailureClassification, WalksTheCauseChain)
{
    // cause holds ioKind, sourceDepth and truncation, as the serialisation test shows; detail adds
    // whether a TLS error was seen; supplement names an I/O kind that has no detail name.
    struct Case {
        std::vector<Cause> chain;
        send::SendFailureCause cause;
        send::SendTransportDetail detail;
        std::optional<send::SendIoSupplement> supplement;
    };
    // The cause depth stops at the first I/O error, but the detail depth counts every examined
    // cause, up to eight. For BrokenPipe followed by Tls, the cause depth is 1 while the detail
    // depth is 2 with TLS set. In the last row the cause stops at depth 8, so its flag is not
    // truncated, while the detail examines eight causes, finds a ninth and is truncated; the Tls
    // cause in that ninth place is never seen.
    const Case cases[] = {
        { {}, { "not_exposed", 0, false }, { "not_exposed", false, 0, false }, std::nullopt },
        // Connection refused has a detail name but no cause name.
        { { io(IoKind::ConnectionRefused) }, { "other", 1, false }, { "connection_refused", false, 1, false }, std::nullopt },
        { { io(IoKind::ConnectionReset) }, { "connection_reset", 1, false }, { "connection_reset", false, 1, false }, std::nullopt },
        { others(2) + io(IoKind::TimedOut), { "timed_out", 3, false }, { "timed_out", false, 3, false }, std::nullopt },
        { { io(IoKind::Other) }, { "other", 1, false }, { "other", false, 1, false }, std::nullopt },
        { { io(IoKind::PermissionDenied) }, { "permission_denied", 1, false }, { "permission_denied", false, 1, false }, std::nullopt },
        // Kinds without a detail name are unmapped and carry a supplement.
        { { of_type(Cause::Type::Other), io(IoKind::NotFound) }, { "other", 2, false }, { "unmapped", false, 2, false },
            send::SendIoSupplement { "not_found", "not_windows", 2 } },
        { { io(IoKind::FilesystemQuotaExceeded) }, { "other", 1, false }, { "unmapped", false, 1, false },
            send::SendIoSupplement { "quota_exceeded", "not_windows", 1 } },
        { { io(IoKind::FilesystemLoop) }, { "other", 1, false }, { "unmapped", false, 1, false },
            send::SendIoSupplement { "unknown", "not_windows", 1 } },
        { { io(IoKind::Uncategorized) }, { "other", 1, false }, { "unmapped", false, 1, false },
            send::SendIoSupplement { "unknown", "not_windows", 1 } },
        // TLS-library errors anywhere in the examined chain, or inside the first I/O error.
        { { of_type(Cause::Type::Tls) }, { "not_exposed", 1, false }, { "not_exposed", true, 1, false }, std::nullopt },
        { { io(IoKind::ConnectionReset, true) }, { "connection_reset", 1, false }, { "connection_reset", true, 1, false }, std::nullopt },
        { { io(IoKind::BrokenPipe), of_type(Cause::Type::Tls) }, { "broken_pipe", 1, false }, { "broken_pipe", true, 2, false }, std::nullopt },
        // Only the first I/O error is classified.
        { { io(IoKind::UnexpectedEof), io(IoKind::NotFound) }, { "unexpected_eof", 1, false }, { "unexpected_eof", false, 2, false }, std::nullopt },
        // Eight causes are examined at most.
        { others(8), { "not_exposed", 8, false }, { "not_exposed", false, 8, false }, std::nullopt },
        { others(9), { "not_exposed", 8, true }, { "not_exposed", false, 8, true }, std::nullopt },
        { others(8) + io(IoKind::ConnectionReset), { "not_exposed", 8, true }, { "not_exposed", false, 8, true }, std::nullopt },
        { others(7) + io(IoKind::ConnectionReset) + of_type(Cause::Type::Tls), { "connection_reset", 8, false },
            { "connection_reset", false, 8, true }, std::nullopt },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto error = error_with(c.chain);
        EXPECT_EQ(send::send_failure_cause(error), c.cause) << "case " << i;
        // The detail and the optional supplement come back together, so one walk of the chain
        // produces both.
        auto [detail, supplement] = send::send_transport_detail(error);
        EXPECT_EQ(detail, c.detail) << "case " << i;
        EXPECT_EQ(supplement, c.supplement) << "case " << i;
    }
}

TEST(SendFailureClassification, MapsOsErrorsToKinds)
{
    // Several errno values share a kind (EACCES and EPERM, EOPNOTSUPP and ENOSYS), and a value not
    // mapped, such as EPROTO, falls to Uncategorized rather than failing.
    const std::pair<int, IoKind> cases[] = {
        { ECONNREFUSED, IoKind::ConnectionRefused },
        { ECONNRESET, IoKind::ConnectionReset },
        { EHOSTUNREACH, IoKind::HostUnreachable },
        { ENETUNREACH, IoKind::NetworkUnreachable },
        { ETIMEDOUT, IoKind::TimedOut },
        { EPIPE, IoKind::BrokenPipe },
        { EACCES, IoKind::PermissionDenied },
        { EPERM, IoKind::PermissionDenied },
        { EOPNOTSUPP, IoKind::Unsupported },
        { ENOSYS, IoKind::Unsupported },
        { EAGAIN, IoKind::WouldBlock },
        { EDQUOT, IoKind::FilesystemQuotaExceeded },
        { ELOOP, IoKind::FilesystemLoop },
        { EPROTO, IoKind::Uncategorized },
    };
    for (const auto& [error, kind] : cases)
        EXPECT_EQ(http::io_kind_from_errno(error), kind) << error;
}

TEST(SendFailureRecords, SerialiseWithTheirMembersInOrder)
{
    ClientError error = error_with({ io(IoKind::ConnectionRefused) });
    error.connect = true;
    // An elapsed time of 61234 ms serialises as 60000, so the receipt caps elapsed time at one
    // minute; ConnectionRefused serialises as ioKind "other", matching the classification table.
    auto receipt = send::send_failure_receipt(error, std::chrono::milliseconds(61234), OriginClass::Localhost);
    EXPECT_EQ(shell::to_json_text(send::to_json(receipt)),
        R"({"version":1,"timeout":false,"connect":true,"request":true,"elapsedMs":60000,"originClass":"localhost","platform":"linux"})");
    EXPECT_EQ(shell::to_json_text(send::to_json(send::send_failure_cause(error))), R"({"version":1,"ioKind":"other","sourceDepth":1,"sourceChainTruncated":false})");
    EXPECT_EQ(shell::to_json_text(send::to_json(send::SendIoSupplement { "not_found", "not_windows", 2 })),
        R"({"version":1,"ioKind":"not_found","osFamily":"not_windows","sourceDepth":2})");
}

TEST(ReadMitigation, ReadsTheEdgeMitigationHeader)
{
    // Only the exact lowercase values challenge, deny and rate_limit map to their kinds. Any other
    // printable value, including a different case or the empty string, is Other. A space or
    // non-ASCII byte makes the value Unreadable, and so does a repeated header.
    const std::pair<HeaderMap, response::Mitigation> cases[] = {
        { headers({}), response::Mitigation::Absent },
        { headers({ { "x-vercel-mitigated", "challenge" } }), response::Mitigation::Challenge },
        { headers({ { "x-vercel-mitigated", "deny" } }), response::Mitigation::Deny },
        { headers({ { "x-vercel-mitigated", "rate_limit" } }), response::Mitigation::RateLimit },
        { headers({ { "x-vercel-mitigated", "Challenge" } }), response::Mitigation::Other },
        { headers({ { "x-vercel-mitigated", "" } }), response::Mitigation::Other },
        { headers({ { "x-vercel-mitigated", "chal lenge" } }), response::Mitigation::Unreadable },
        { headers({ { "x-vercel-mitigated", "d\xc3\xa9ny" } }), response::Mitigation::Unreadable },
        { headers({ { "x-vercel-mitigated", "deny" }, { "x-vercel-mitigated", "deny" } }), response::Mitigation::Unreadable },
    };
    for (const auto& [map, expected] : cases)
        EXPECT_EQ(response::read_mitigation(map), expected);
}

TEST(ReadRequestId, RecognisesRegionPrefixesAndTheIdentifier)
{
    const std::string id = "abc12-1700000000000-0123456789ab";
    using Shape = response::RequestIdShape;
    // One to three region prefixes before the identifier are Valid; four prefixes, none,
    // uppercase, a zero-digit region, uppercase hex, a non-digit in the middle part or surrounding
    // whitespace give Unrecognized. Control bytes such as 0x01 and DEL give Unreadable, while a
    // tab only makes the value Unrecognized.
    const std::pair<std::string, Shape> cases[] = {
        { "iad1::" + id, Shape::Valid },
        { "cdg1::iad1::" + id, Shape::Valid },
        { "cdg1::iad1::sfo1::" + id, Shape::Valid },
        { "cdg1::iad1::sfo1::hnd1::" + id, Shape::Unrecognized },
        { id, Shape::Unrecognized },
        { "iad0::" + id, Shape::Unrecognized },
        { "IAD1::" + id, Shape::Unrecognized },
        { "iad1::abc12-1700000000000-0123456789AB", Shape::Unrecognized },
        { "iad1::abc12-170000000000x-0123456789ab", Shape::Unrecognized },
        { "iad1:: " + id, Shape::Unrecognized },
        { "iad1::" + id + "\t", Shape::Unrecognized },
        { "iad1::" + id + "\x01", Shape::Unreadable },
        { "iad1::" + id + "\x7f", Shape::Unreadable },
    };
    for (const auto& [value, shape] : cases) {
        auto read = response::read_request_id(headers({ { "x-vercel-id", value } }));
        EXPECT_EQ(read.shape, shape) << value;
        // The raw value is kept only for a Valid shape, so an unrecognized identifier is never
        // reported.
        EXPECT_EQ(read.value.has_value(), shape == Shape::Valid) << value;
    }
    EXPECT_EQ(response::read_request_id(headers({})).shape, Shape::Absent);
    EXPECT_EQ(response::read_request_id(headers({ { "x-vercel-id", "iad1::" + id }, { "x-vercel-id", "iad1::" + id } })).shape, Shape::Unreadable);
}

TEST(ReadChallenge, ReadsRequestIdAndRetryAfter)
{
    using Kind = response::RetryAfter::Kind;
    // Delta seconds are accepted up to nine digits, and ten digits, a sign, a fraction or an empty
    // value are Malformed. Dates must use the fixed GMT form with a weekday matching the date and
    // a real leap day, with no hour 24 and nothing before the epoch. The third member is
    // milliseconds since the epoch, as the 1970 row giving 0 shows.
    const std::pair<std::string, response::RetryAfter> retry_cases[] = {
        { "120", { Kind::Seconds, 120 } },
        { "0", { Kind::Seconds, 0 } },
        { "999999999", { Kind::Seconds, 999999999 } },
        { "1234567890", { Kind::Malformed } },
        { "-1", { Kind::Malformed } },
        { "12.5", { Kind::Malformed } },
        { "", { Kind::Malformed } },
        { "Sun, 06 Nov 1994 08:49:37 GMT", { Kind::HttpDate, 0, 784111777000 } },
        { "Thu, 01 Jan 1970 00:00:00 GMT", { Kind::HttpDate, 0, 0 } },
        { "Thu, 29 Feb 2024 23:59:59 GMT", { Kind::HttpDate, 0, 1709251199000 } },
        { "Mon, 06 Nov 1994 08:49:37 GMT", { Kind::Malformed } }, // wrong weekday
        { "Sun, 6 Nov 1994 08:49:37 GMT", { Kind::Malformed } },
        { "sun, 06 Nov 1994 08:49:37 GMT", { Kind::Malformed } },
        { "Sunday, 06-Nov-94 08:49:37 GMT", { Kind::Malformed } },
        { "Sun Nov  6 08:49:37 1994", { Kind::Malformed } },
        { "Sat, 29 Feb 2025 00:00:00 GMT", { Kind::Malformed } },
        { "Sun, 06 Nov 1994 24:00:00 GMT", { Kind::Malformed } },
        { "Wed, 31 Dec 1969 23:59:59 GMT", { Kind::Malformed } }, // before the epoch
        { "Sun, 06 Nov 1994 08:49:37 UTC", { Kind::Malformed } },
    };
    for (const auto& [value, expected] : retry_cases)
        EXPECT_EQ(response::read_retry_after(headers({ { "retry-after", value } })), expected) << value;
    EXPECT_EQ(response::read_retry_after(headers({})).kind, Kind::Absent);
    // Two retry-after fields make the value Malformed instead of picking one.
    EXPECT_EQ(response::read_retry_after(headers({ { "retry-after", "1" }, { "retry-after", "2" } })).kind, Kind::Malformed);

    using IdKind = response::ChallengeRequestId::Kind;
    // This reader is looser than read_request_id: any value of 1 to 256 characters from the kinds
    // shown (letters, digits, '-', '.', ':', '_') is Present, while 257 characters, empty, a space
    // or a slash are Invalid.
    const std::pair<std::string, IdKind> id_cases[] = {
        { "iad1::abc12-1700000000000-0123456789ab", IdKind::Present },
        { "A-b.c:d_9", IdKind::Present },
        { std::string(256, 'a'), IdKind::Present },
        { std::string(257, 'a'), IdKind::Invalid },
        { "", IdKind::Invalid },
        { "a b", IdKind::Invalid },
        { "a/b", IdKind::Invalid },
    };
    for (const auto& [value, kind] : id_cases)
        EXPECT_EQ(response::read_challenge_request_id(headers({ { "x-vercel-id", value } })).kind, kind) << value;
    EXPECT_EQ(response::read_challenge_request_id(headers({})).kind, IdKind::Absent);
    EXPECT_EQ(response::read_challenge_request_id(headers({ { "x-vercel-id", "a" }, { "x-vercel-id", "b" } })).kind, IdKind::Invalid);
}

TEST(ReadChallenge, IsCapturedOnlyForA403ChallengeFromProductionOrLocalhost)
{
    // A challenge is captured only for status 403 with Mitigation Challenge from Localhost or
    // CanonicalProduction, and only when now is not before the epoch; capturedAtMs is now
    // expressed in milliseconds since the epoch.
    auto map = headers({ { "x-vercel-id", "req-1" }, { "retry-after", "120" } });
    auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    auto candidate = response::read_challenge(403, response::Mitigation::Challenge, OriginClass::Localhost, map, now);
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(shell::to_json_text(response::to_json(*candidate)),
        R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"present","value":"req-1"},"retryAfter":{"kind":"seconds","seconds":120}})");
    EXPECT_TRUE(response::read_challenge(403, response::Mitigation::Challenge, OriginClass::CanonicalProduction, map, now));

    EXPECT_FALSE(response::read_challenge(403, response::Mitigation::Challenge, OriginClass::OtherAllowed, map, now));
    EXPECT_FALSE(response::read_challenge(403, response::Mitigation::Challenge, OriginClass::Unknown, map, now));
    EXPECT_FALSE(response::read_challenge(429, response::Mitigation::Challenge, OriginClass::Localhost, map, now));
    EXPECT_FALSE(response::read_challenge(403, response::Mitigation::Deny, OriginClass::Localhost, map, now));
    auto before_epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
    EXPECT_FALSE(response::read_challenge(403, response::Mitigation::Challenge, OriginClass::Localhost, map, before_epoch));
}

TEST(JsonReadSnapshot, ClassifiesTheFirstBodyOrJsonError)
{
    using Type = Cause::Type;
    using Class = http::JsonErrorClass;
    // The first Json or BodyRead cause within eight decides the kind and its position gives the
    // depth. With none found, the depth is the number of causes examined: 0 for an empty chain, 1
    // for a lone reset. The timeout flag overrides the chain, and a BodyRead in ninth place is
    // never reached.
    const std::pair<ClientError, response::ResponseReadSnapshot> cases[] = {
        { error_with({}), { "unclassified", 0, false } },
        { error_with({ of_type(Type::Json, Class::Eof) }), { "json_eof", 1, false } },
        { error_with({ of_type(Type::Json, Class::Syntax) }), { "json_syntax", 1, false } },
        { error_with({ of_type(Type::Json, Class::Data) }), { "json_data", 1, false } },
        { error_with({ of_type(Type::Json, Class::Io) }), { "json_io", 1, false } },
        { error_with({ of_type(Type::Other), of_type(Type::BodyRead), io(IoKind::ConnectionReset) }), { "body_read", 2, false } },
        { error_with({ io(IoKind::ConnectionReset) }), { "unclassified", 1, false } },
        { error_with({ of_type(Type::BodyRead), io(IoKind::TimedOut) }, true), { "timeout", 1, false } },
        { error_with({ io(IoKind::TimedOut) }, true), { "timeout", 1, false } },
        { error_with(others(9)), { "unclassified", 8, true } },
        { error_with(others(8) + of_type(Type::BodyRead)), { "unclassified", 8, true } },
        { error_with(others(7) + of_type(Type::BodyRead)), { "body_read", 8, false } },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(response::json_read_snapshot(cases[i].first), cases[i].second) << "case " << i;
}

TEST(ResponseRecords, SerialiseWithTheirMembersInOrder)
{
    // A missing request id serialises as null rather than being omitted, while a reset connector
    // snapshot removes the connector member entirely.
    response::ResponseRejectionReceipt receipt { 403, response::Approval::NotChecked, OriginClass::OtherAllowed,
        { response::RequestIdShape::Valid, "iad1::abc12-1700000000000-0123456789ab" } };
    EXPECT_EQ(shell::to_json_text(response::to_json(receipt)),
        R"({"version":1,"httpStatus":403,"approval":"not_checked","originClass":"other_allowed","platform":"linux","requestIdShape":"valid","requestId":"iad1::abc12-1700000000000-0123456789ab"})");
    receipt.request_id = { response::RequestIdShape::Absent, std::nullopt };
    receipt.approval = response::Approval::InvalidType;
    EXPECT_EQ(shell::to_json_text(response::to_json(receipt)),
        R"({"version":1,"httpStatus":403,"approval":"invalid_type","originClass":"other_allowed","platform":"linux","requestIdShape":"absent","requestId":null})");
    EXPECT_EQ(shell::to_json_text(response::mitigation_receipt(response::Mitigation::RateLimit)), R"({"version":1,"mitigation":"rate_limit"})");
    response::ResponseReadTiming timing { 12, 3, connector::ConnectorPhaseSnapshot { connector::Phase::Connected, 1, 2 } };
    EXPECT_EQ(shell::to_json_text(response::to_json(timing)),
        R"({"version":1,"headersElapsedMs":12,"readElapsedMs":3,"connector":{"version":1,"phase":"connected","attempts":1,"elapsedMs":2}})");
    timing.connector.reset();
    EXPECT_EQ(shell::to_json_text(response::to_json(timing)), R"({"version":1,"headersElapsedMs":12,"readElapsedMs":3})");
}

TEST(ConnectorTracker, ReportsTheFirstAttempt)
{
    using connector::Phase;
    using Snapshot = connector::ConnectorPhaseSnapshot;
    // All times are offsets from t0, so the elapsed values in the snapshots are exact.
    auto t0 = connector::Clock::now();
    auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };

    connector::TrackerState state;
    // Only the first attempt is timed: Pending shows the time since it started, and the first
    // finish freezes both phase and elapsed. A second start returns false and moves the phase to
    // Multiple with no elapsed time; attempts are capped at 8.
    EXPECT_EQ(state.snapshot(ms(0)), (Snapshot { Phase::NotStarted, 0, std::nullopt }));
    EXPECT_TRUE(state.attempt_started(ms(0)));
    EXPECT_EQ(state.snapshot(ms(7)), (Snapshot { Phase::Pending, 1, 7 }));
    state.attempt_finished(false, ms(12));
    state.attempt_finished(true, ms(20)); // a second end is ignored
    EXPECT_EQ(state.snapshot(ms(30)), (Snapshot { Phase::Failed, 1, 12 }));
    EXPECT_FALSE(state.attempt_started(ms(40)));
    EXPECT_EQ(state.snapshot(ms(50)), (Snapshot { Phase::Multiple, 2, std::nullopt }));
    for (int i = 0; i < 20; ++i)
        state.attempt_started(ms(60));
    EXPECT_EQ(state.snapshot(ms(70))->attempts, 8);

    connector::TrackerState long_attempt;
    long_attempt.attempt_started(ms(0));
    long_attempt.attempt_finished(true, ms(90000));
    // A 90000 ms connection reports 60000, the same one-minute cap the send receipt uses.
    EXPECT_EQ(long_attempt.snapshot(ms(90000)), (Snapshot { Phase::Connected, 1, 60000 }));
}

TEST(ConnectorTracker, GivesUpAfterAContendedLock)
{
    auto t0 = connector::Clock::now();
    connector::TrackerState state;
    {
        // While the lock is held, snapshot gives nullopt instead of waiting, and an
        // attempt_started that collides with it leaves the tracker unusable for good, so later
        // calls report nothing.
        auto held = state.hold_for_testing();
        EXPECT_FALSE(state.snapshot(t0).has_value());
        state.attempt_started(t0); // collides: the tracker becomes unusable
    }
    EXPECT_FALSE(state.snapshot(t0).has_value());
    state.attempt_finished(true, t0);
    EXPECT_FALSE(state.snapshot(t0).has_value());
}

TEST(ConnectorPhaseProbe, AcceptsOnlyConsistentSnapshotsAtTheHeaders)
{
    using connector::Phase;
    using Snapshot = connector::ConnectorPhaseSnapshot;
    // With headers at 10 ms, Connected is accepted only if it finished by then (10 passes, 11
    // fails); Multiple needs at least two attempts, and every other phase or a missing snapshot is
    // rejected.
    const std::pair<std::optional<Snapshot>, bool> cases[] = {
        { Snapshot { Phase::Connected, 1, 5 }, true },
        { Snapshot { Phase::Connected, 1, 10 }, true },
        { Snapshot { Phase::Connected, 1, 11 }, false },
        { Snapshot { Phase::Multiple, 2, std::nullopt }, true },
        { Snapshot { Phase::Multiple, 8, std::nullopt }, true },
        { Snapshot { Phase::Multiple, 1, std::nullopt }, false },
        { Snapshot { Phase::Failed, 1, 3 }, false },
        { Snapshot { Phase::Pending, 1, 3 }, false },
        { Snapshot { Phase::NotStarted, 0, std::nullopt }, false },
        { std::nullopt, false },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(connector::ConnectorPhaseProbe::accept(cases[i].first, std::chrono::milliseconds(10)).has_value(), cases[i].second) << "case " << i;
}

TEST(ObserveConnector, AddsTheLayerOnlyWithAnObserver)
{
    auto settings = builder();
    // A null observer returns no tracker and leaves the settings untouched; with a channel the
    // added connector feeds the returned tracker, so its callbacks show up in tracker->snapshot().
    EXPECT_FALSE(connector::observe_connector_with_tcp_progress(settings, nullptr));
    EXPECT_FALSE(settings.connector);
    auto tracker = connector::observe_connector_with_tcp_progress(settings, std::make_shared<testing::FakeChannel>(1));
    ASSERT_TRUE(tracker && settings.connector);
    settings.connector->attempt_started();
    settings.connector->attempt_finished(true);
    EXPECT_EQ(tracker->snapshot()->phase, connector::Phase::Connected);
}

} // namespace
} // namespace vantorix::authorization_client
