#pragma once

// Records of a redemption request that could not be sent: the receipt, the first I/O error in the
// client error's cause chain, and the finer transport classification with its supplement.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "authorization/authorization_client.h"
#include "authorization/authorization_http.h"

namespace vantorix::authorization_send_diagnostics {

using authorization_http::ClientError;
using authorization_http::IoKind;

// Causes examined at most; a longer chain is reported as truncated.
inline constexpr std::size_t MAX_CAUSE_DEPTH = 8;

// The operating-system family of this build.
inline constexpr std::string_view PLATFORM = "linux";

struct SendFailureReceipt {
    bool timeout = false;
    bool connect = false;
    bool request = false;
    std::uint64_t elapsed_ms = 0;
    authorization_client::OriginClass origin_class = authorization_client::OriginClass::Unknown;
};

struct SendFailureCause {
    std::string_view io_kind;
    std::uint32_t source_depth = 0;
    bool source_chain_truncated = false;
    bool operator==(const SendFailureCause&) const = default;
};

struct SendTransportDetail {
    std::string_view io_kind_detail;
    bool native_tls_source = false;
    std::uint32_t source_depth = 0;
    bool source_chain_truncated = false;
    bool operator==(const SendTransportDetail&) const = default;
};

struct SendIoSupplement {
    std::string_view io_kind;
    std::string_view os_family = "not_windows";
    std::uint32_t source_depth = 0;
    bool operator==(const SendIoSupplement&) const = default;
};

// Names of an I/O error kind in the three records.
std::string_view cause_io_kind_name(IoKind kind);                 // "other" for kinds without a name of their own
std::optional<std::string_view> detail_io_kind_name(IoKind kind); // nullopt: "unmapped"
std::string_view supplement_io_kind_name(IoKind kind);            // "unknown" for kinds without a name of their own

SendFailureReceipt send_failure_receipt(const ClientError& error, std::chrono::steady_clock::duration elapsed,
    authorization_client::OriginClass origin_class);
SendFailureCause send_failure_cause(const ClientError& error);
std::pair<SendTransportDetail, std::optional<SendIoSupplement>> send_transport_detail(const ClientError& error);

nlohmann::ordered_json to_json(const SendFailureReceipt& receipt);
nlohmann::ordered_json to_json(const SendFailureCause& cause);
nlohmann::ordered_json to_json(const SendTransportDetail& detail);
nlohmann::ordered_json to_json(const SendIoSupplement& supplement);

} // namespace vantorix::authorization_send_diagnostics
