/*
 * Reads the server's verdict signals from response headers and the cause chain of a failed body
 * read, and turns them into records for the authorization diagnostics. Each header reader takes
 * every value of one field from HeaderMap and treats more than one value as unusable rather than
 * picking one. read_challenge accepts only a 403 challenge from a recognized origin, then combines
 * the challenge request id and Retry-After readers into a candidate stamped with wall-clock time.
 * json_read_snapshot names the failing cause of a ClientError. The name functions and to_json
 * overloads map enums to fixed strings and emit records that all begin with version 1.
 */
#include "authorization/authorization_response_diagnostics.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "authorization/authorization_send_diagnostics.h"

namespace vantorix::authorization_response_diagnostics {

using authorization_http::Cause;
using authorization_http::JsonErrorClass;

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Takes a plain function pointer, so callers pass either the helpers above or capture-free
// lambdas, which convert implicitly. An empty text yields true.
bool all_of(std::string_view text, bool (*predicate)(char))
{
    return std::all_of(text.begin(), text.end(), predicate);
}

// "abcde-1700000000000-0123456789ab": 5 lowercase letters or digits, 13 digits, 12 lowercase hex.
bool is_request_identifier(std::string_view text)
{
    // The dashes sit at fixed offsets: 5 leading characters, then 13 digits at offsets 6 to 18,
    // then 12 hex characters at offsets 20 to 31.
    if (text.size() != 32 || text[5] != '-' || text[19] != '-')
        return false;
    return all_of(text.substr(0, 5), [](char c) { return is_lower(c) || is_digit(c); }) && all_of(text.substr(6, 13), is_digit)
        && all_of(text.substr(20, 12), is_lower_hex);
}

// "iad1::": three lowercase letters, a digit 1-9, "::".
bool is_region_prefix(std::string_view text)
{
    return text.size() == 6 && is_lower(text[0]) && is_lower(text[1]) && is_lower(text[2]) && text[3] >= '1' && text[3] <= '9'
        && text[4] == ':' && text[5] == ':';
}

bool is_valid_request_id(std::string_view text)
{
    // Only lengths 38, 44 and 50 can pass below (one to three 6-character region prefixes plus the
    // 32-character identifier); this early bound just rejects obvious misfits.
    if (text.size() < 2 || text.size() > 96)
        return false;
    for (std::size_t prefixes = 1; prefixes <= 3; ++prefixes) {
        std::size_t prefix_length = prefixes * 6;
        // The size alone decides the prefix count, so at most one iteration gets past this check;
        // a mismatched prefix there returns false instead of trying another count.
        if (text.size() != prefix_length + 32)
            continue;
        for (std::size_t i = 0; i < prefixes; ++i)
            if (!is_region_prefix(text.substr(i * 6, 6)))
                return false;
        // Example: "iad1::" followed by a 32-character identifier has length 38, so one prefix is
        // checked and the identifier starts at offset 6.
        return is_request_identifier(text.substr(prefix_length));
    }
    return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Counts years from March, so February's leap day falls at the end of the counted year and the
    // month offsets below need no leap correction.
    year -= month <= 2;
    // Rounds toward negative infinity for years before 0, so each 400-year era, 146097 days long,
    // is indexed consistently.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Maps March to 0 and February to 11; the 153/5 formula gives the day offset of each month's
    // first day in a March-based year.
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::optional<int> two_digits(std::string_view text)
{
    if (text.size() != 2 || !is_digit(text[0]) || !is_digit(text[1]))
        return std::nullopt;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

std::string_view json_class_name(JsonErrorClass json_class)
{
    switch (json_class) {
    case JsonErrorClass::Eof: return "json_eof";
    case JsonErrorClass::Syntax: return "json_syntax";
    case JsonErrorClass::Data: return "json_data";
    case JsonErrorClass::Io: return "json_io";
    }
    // Reached only for a value outside the four enumerators; it falls back to the syntax class.
    return "json_syntax";
}

} // namespace

std::string_view mitigation_name(Mitigation mitigation)
{
    switch (mitigation) {
    case Mitigation::Absent: return "absent";
    case Mitigation::Challenge: return "challenge";
    case Mitigation::Deny: return "deny";
    case Mitigation::RateLimit: return "rate_limit";
    case Mitigation::Other: return "other";
    case Mitigation::Unreadable: return "unreadable";
    }
    // Reached only for a value outside the enumerators.
    return "other";
}

Mitigation read_mitigation(const HeaderMap& headers)
{
    auto values = headers.values(MITIGATION_HEADER);
    if (values.empty())
        return Mitigation::Absent;
    // Duplicate fields make the verdict ambiguous, so they count as unreadable rather than using
    // the first.
    if (values.size() > 1)
        return Mitigation::Unreadable;
    std::string_view value = values.front();
    // Only visible ASCII is accepted, so a value with a space, tab or byte above 126 is
    // unreadable. The comparisons below are case-sensitive: "Deny" yields Other.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 33 && c <= 126; }))
        return Mitigation::Unreadable;
    if (value == "challenge")
        return Mitigation::Challenge;
    if (value == "deny")
        return Mitigation::Deny;
    if (value == "rate_limit")
        return Mitigation::RateLimit;
    return Mitigation::Other;
}

std::string_view request_id_shape_name(RequestIdShape shape)
{
    switch (shape) {
    case RequestIdShape::Absent: return "absent";
    case RequestIdShape::Valid: return "valid";
    case RequestIdShape::Unrecognized: return "unrecognized";
    case RequestIdShape::Unreadable: return "unreadable";
    }
    return "unrecognized";
}

RequestId read_request_id(const HeaderMap& headers)
{
    auto values = headers.values(REQUEST_ID_HEADER);
    if (values.empty())
        return { RequestIdShape::Absent, std::nullopt };
    if (values.size() > 1)
        return { RequestIdShape::Unreadable, std::nullopt };
    std::string_view value = values.front();
    // Unlike the mitigation check, spaces and tabs are allowed here; such a value then fails the
    // shape test and is reported as Unrecognized, not Unreadable.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return (c >= 32 && c <= 126) || c == '\t'; }))
        return { RequestIdShape::Unreadable, std::nullopt };
    if (is_valid_request_id(value))
        return { RequestIdShape::Valid, std::string(value) };
    return { RequestIdShape::Unrecognized, std::nullopt };
}

ChallengeRequestId read_challenge_request_id(const HeaderMap& headers)
{
    auto values = headers.values(REQUEST_ID_HEADER);
    if (values.empty())
        return { ChallengeRequestId::Kind::Absent, {} };
    // A looser rule than read_request_id: any value of up to 256 characters from this set is kept,
    // without checking the region-prefix shape. Empty, duplicate or oversized values are Invalid.
    auto allowed = [](char c) { return is_lower(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '_'; };
    if (values.size() == 1 && !values.front().empty() && values.front().size() <= 256
        && std::all_of(values.front().begin(), values.front().end(), allowed))
        return { ChallengeRequestId::Kind::Present, std::string(values.front()) };
    return { ChallengeRequestId::Kind::Invalid, {} };
}

std::optional<std::int64_t> parse_http_date_ms(std::string_view text)
{
    static constexpr std::array<std::string_view, 7> WEEKDAYS = { "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed" }; // 1970-01-01 was a Thursday
    static constexpr std::array<std::string_view, 12> MONTHS = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    static constexpr std::array<int, 12> MONTH_DAYS = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':'
        || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    auto day = two_digits(text.substr(5, 2));
    auto hour = two_digits(text.substr(17, 2));
    auto minute = two_digits(text.substr(20, 2));
    auto second = two_digits(text.substr(23, 2));
    auto month_it = std::find(MONTHS.begin(), MONTHS.end(), text.substr(8, 3));
    std::string_view year_text = text.substr(12, 4);
    if (!day || !hour || !minute || !second || month_it == MONTHS.end() || !all_of(year_text, is_digit))
        return std::nullopt;
    int year = 0;
    // The four digits were checked above, so this consumes them all and the result needs no check.
    std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
    auto month = static_cast<unsigned>(month_it - MONTHS.begin());
    // Month is zero-based here, so index 1 is February, which gains a day in leap years; "29 Feb
    // 2023" therefore fails below.
    int days_in_month = MONTH_DAYS[month] + (month == 1 && is_leap_year(year) ? 1 : 0);
    if (*day < 1 || *day > days_in_month || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;

    std::int64_t days = days_from_civil(year, month + 1, static_cast<unsigned>(*day));
    // The weekday must be the date's own, or the text would not read back the same.
    auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
    if (text.substr(0, 3) != WEEKDAYS[weekday])
        return std::nullopt;
    return ((days * 24 + *hour) * 60 + *minute) * 60000 + std::int64_t(*second) * 1000;
}

RetryAfter read_retry_after(const HeaderMap& headers)
{
    auto values = headers.values(RETRY_AFTER_HEADER);
    if (values.empty())
        return { RetryAfter::Kind::Absent };
    if (values.size() > 1)
        return { RetryAfter::Kind::Malformed };
    std::string_view value = values.front();
    // Nine digits at most keep the value below 1,000,000,000, which fits in uint32 without
    // overflow.
    if (!value.empty() && value.size() <= 9 && all_of(value, is_digit)) {
        std::uint32_t seconds = 0;
        std::from_chars(value.data(), value.data() + value.size(), seconds);
        return { RetryAfter::Kind::Seconds, seconds };
    }
    // A date before 1970 parses to a negative time and is reported as Malformed.
    if (auto ms = parse_http_date_ms(value); ms && *ms >= 0)
        return { RetryAfter::Kind::HttpDate, 0, *ms };
    return { RetryAfter::Kind::Malformed };
}

std::optional<ChallengeCandidate> read_challenge(long status, Mitigation mitigation, authorization_client::OriginClass origin_class,
    const HeaderMap& headers, std::chrono::system_clock::time_point now)
{
    using authorization_client::OriginClass;
    // A challenge is recorded only for a 403 carrying the challenge mitigation from the canonical
    // production origin or localhost; every other response yields nullopt.
    if (status != 403 || mitigation != Mitigation::Challenge
        || (origin_class != OriginClass::CanonicalProduction && origin_class != OriginClass::Localhost))
        return std::nullopt;
    auto since_epoch = now.time_since_epoch();
    // A system clock set before the epoch yields no candidate, so captured_at_ms is never
    // negative.
    if (since_epoch < std::chrono::system_clock::duration::zero())
        return std::nullopt;
    ChallengeCandidate candidate;
    candidate.captured_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    candidate.request_id = read_challenge_request_id(headers);
    candidate.retry_after = read_retry_after(headers);
    return candidate;
}

std::string_view approval_name(Approval approval)
{
    switch (approval) {
    case Approval::NotChecked: return "not_checked";
    case Approval::JsonError: return "json_error";
    case Approval::ApprovedFalse: return "approved_false";
    case Approval::Missing: return "missing";
    case Approval::InvalidType: return "invalid_type";
    }
    return "not_checked";
}

ResponseReadSnapshot json_read_snapshot(const ClientError& error)
{
    const auto& chain = error.chain;
    // With no causes there is nothing to classify: kind "unclassified", depth 0, not truncated.
    if (chain.empty())
        return { "unclassified", 0, false };
    constexpr std::size_t MAX_DEPTH = authorization_send_diagnostics::MAX_CAUSE_DEPTH;
    std::size_t examined = std::min(chain.size(), MAX_DEPTH);
    // Defaults cover the no-match case: depth is the number of causes examined and truncated says
    // causes beyond MAX_DEPTH were skipped.
    ResponseReadSnapshot snapshot { "unclassified", static_cast<std::uint32_t>(examined), chain.size() > MAX_DEPTH };
    for (std::size_t i = 0; i < examined; ++i) {
        const Cause& cause = chain[i];
        // The first Json or BodyRead cause nearest the immediate cause wins; its depth is 1-based.
        // Example: a chain of Other then Json with class Eof gives "json_eof" at depth 2, not
        // truncated.
        if (cause.type == Cause::Type::Json || cause.type == Cause::Type::BodyRead) {
            snapshot.kind = cause.type == Cause::Type::Json ? std::string(json_class_name(cause.json_class)) : "body_read";
            snapshot.source_depth = static_cast<std::uint32_t>(i + 1);
            snapshot.source_chain_truncated = false;
            break;
        }
    }
    // A timeout overrides the kind but keeps the depth and truncation found above.
    if (error.timeout)
        snapshot.kind = "timeout";
    return snapshot;
}

nlohmann::ordered_json to_json(const ResponseRejectionReceipt& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["httpStatus"] = receipt.http_status;
    record["approval"] = approval_name(receipt.approval);
    record["originClass"] = authorization_client::origin_class_name(receipt.origin_class);
    record["platform"] = authorization_send_diagnostics::PLATFORM;
    record["requestIdShape"] = request_id_shape_name(receipt.request_id.shape);
    // The id is written only when read_request_id judged it valid; otherwise the field is present
    // as null.
    record["requestId"] = receipt.request_id.value ? nlohmann::ordered_json(*receipt.request_id.value) : nlohmann::ordered_json(nullptr);
    return record;
}

nlohmann::ordered_json mitigation_receipt(Mitigation mitigation)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["mitigation"] = mitigation_name(mitigation);
    return record;
}

nlohmann::ordered_json to_json(const ChallengeCandidate& candidate)
{
    nlohmann::ordered_json request_id;
    switch (candidate.request_id.kind) {
    case ChallengeRequestId::Kind::Absent: request_id["kind"] = "absent"; break;
    case ChallengeRequestId::Kind::Present:
        request_id["kind"] = "present";
        // Present is the only kind that carries a value; Absent and Invalid records have just the
        // kind.
        request_id["value"] = candidate.request_id.value;
        break;
    case ChallengeRequestId::Kind::Invalid: request_id["kind"] = "invalid"; break;
    }
    nlohmann::ordered_json retry_after;
    switch (candidate.retry_after.kind) {
    case RetryAfter::Kind::Absent: retry_after["kind"] = "absent"; break;
    case RetryAfter::Kind::Seconds:
        retry_after["kind"] = "seconds";
        retry_after["seconds"] = candidate.retry_after.seconds;
        break;
    case RetryAfter::Kind::HttpDate:
        retry_after["kind"] = "http_date";
        // Milliseconds since the epoch as parsed from the HTTP date, never negative since
        // read_retry_after rejects earlier dates.
        retry_after["unixMs"] = candidate.retry_after.unix_ms;
        break;
    case RetryAfter::Kind::Malformed: retry_after["kind"] = "malformed"; break;
    }
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["capturedAtMs"] = candidate.captured_at_ms;
    record["requestId"] = std::move(request_id);
    record["retryAfter"] = std::move(retry_after);
    return record;
}

nlohmann::ordered_json to_json(const ResponseReadSnapshot& snapshot)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["kind"] = snapshot.kind;
    record["sourceDepth"] = snapshot.source_depth;
    record["sourceChainTruncated"] = snapshot.source_chain_truncated;
    return record;
}

nlohmann::ordered_json to_json(const ResponseReadTiming& timing)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["headersElapsedMs"] = timing.headers_elapsed_ms;
    record["readElapsedMs"] = timing.read_elapsed_ms;
    // The connector field is omitted, not null, when no connector diagnostics were collected.
    if (timing.connector)
        record["connector"] = authorization_connector_diagnostics::to_json(*timing.connector);
    return record;
}

} // namespace vantorix::authorization_response_diagnostics
