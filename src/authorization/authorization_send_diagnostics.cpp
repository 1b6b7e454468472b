/*
 * Turns the client error from a redemption request that could not be sent into JSON diagnostic
 * records. send_failure_receipt copies the error's timeout, connect and request flags along with
 * the capped elapsed time. send_failure_cause and send_transport_detail each walk at most
 * MAX_CAUSE_DEPTH entries of the error's cause chain, and the first Io cause within that window
 * decides the I/O kind they report. The three naming functions give different vocabularies: the
 * cause record folds unlisted kinds into "other", while the detail record reports "unmapped" and
 * passes the kind on to the supplement's own list. Each record is serialized by its own to_json,
 * always with version 1.
 */
#include "authorization/authorization_send_diagnostics.h"

#include <algorithm>

#include "authorization/authorization_connector_diagnostics.h"

namespace vantorix::authorization_send_diagnostics {

using authorization_http::Cause;

// This is the coarse list for the cause record. For example, ConnectionRefused is not listed here,
// so it reads "other" in the cause record even though the detail record names it
// "connection_refused".
std::string_view cause_io_kind_name(IoKind kind)
{
    switch (kind) {
    case IoKind::ConnectionReset: return "connection_reset";
    case IoKind::ConnectionAborted: return "connection_aborted";
    case IoKind::BrokenPipe: return "broken_pipe";
    case IoKind::UnexpectedEof: return "unexpected_eof";
    case IoKind::TimedOut: return "timed_out";
    case IoKind::NotConnected: return "not_connected";
    case IoKind::PermissionDenied: return "permission_denied";
    case IoKind::InvalidData: return "invalid_data";
    case IoKind::InvalidInput: return "invalid_input";
    default: return "other";
    }
}

// A nullopt makes send_transport_detail report "unmapped" and build a supplement. IoKind::Other
// has an explicit name here, so it never produces a supplement.
std::optional<std::string_view> detail_io_kind_name(IoKind kind)
{
    switch (kind) {
    case IoKind::ConnectionRefused: return "connection_refused";
    case IoKind::ConnectionReset: return "connection_reset";
    case IoKind::ConnectionAborted: return "connection_aborted";
    case IoKind::HostUnreachable: return "host_unreachable";
    case IoKind::NetworkUnreachable: return "network_unreachable";
    case IoKind::NetworkDown: return "network_down";
    case IoKind::AddrInUse: return "addr_in_use";
    case IoKind::AddrNotAvailable: return "addr_not_available";
    case IoKind::BrokenPipe: return "broken_pipe";
    case IoKind::UnexpectedEof: return "unexpected_eof";
    case IoKind::TimedOut: return "timed_out";
    case IoKind::NotConnected: return "not_connected";
    case IoKind::PermissionDenied: return "permission_denied";
    case IoKind::InvalidData: return "invalid_data";
    case IoKind::InvalidInput: return "invalid_input";
    case IoKind::WouldBlock: return "would_block";
    case IoKind::Interrupted: return "interrupted";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::OutOfMemory: return "out_of_memory";
    case IoKind::Other: return "other";
    default: return std::nullopt;
    }
}

// In the shown code this is called only for kinds that detail_io_kind_name has no name for, and
// none of the kinds listed here appear in that list.
std::string_view supplement_io_kind_name(IoKind kind)
{
    switch (kind) {
    case IoKind::NotFound: return "not_found";
    case IoKind::AlreadyExists: return "already_exists";
    case IoKind::WriteZero: return "write_zero";
    case IoKind::NotADirectory: return "not_a_directory";
    case IoKind::IsADirectory: return "is_a_directory";
    case IoKind::DirectoryNotEmpty: return "directory_not_empty";
    case IoKind::ReadOnlyFilesystem: return "read_only_filesystem";
    case IoKind::StaleNetworkFileHandle: return "stale_network_file_handle";
    case IoKind::StorageFull: return "storage_full";
    case IoKind::NotSeekable: return "not_seekable";
    case IoKind::FilesystemQuotaExceeded: return "quota_exceeded";
    case IoKind::FileTooLarge: return "file_too_large";
    case IoKind::ResourceBusy: return "resource_busy";
    case IoKind::ExecutableFileBusy: return "executable_file_busy";
    case IoKind::Deadlock: return "deadlock";
    case IoKind::CrossesDevices: return "crosses_devices";
    case IoKind::TooManyLinks: return "too_many_links";
    case IoKind::InvalidFilename: return "invalid_filename";
    case IoKind::ArgumentListTooLong: return "argument_list_too_long";
    default: return "unknown";
    }
}

SendFailureReceipt send_failure_receipt(const ClientError& error, std::chrono::steady_clock::duration elapsed,
    authorization_client::OriginClass origin_class)
{
    return SendFailureReceipt {
        .timeout = error.timeout,
        .connect = error.connect,
        .request = error.is_request(),
        .elapsed_ms = authorization_connector_diagnostics::capped_ms(elapsed),
        .origin_class = origin_class,
    };
}

SendFailureCause send_failure_cause(const ClientError& error)
{
    const auto& chain = error.chain;
    // Only the first MAX_CAUSE_DEPTH causes are looked at. For example, a 10-cause chain with no
    // Io entry gives "not_exposed", depth 8 and truncated true.
    std::size_t examined = std::min(chain.size(), MAX_CAUSE_DEPTH);
    for (std::size_t i = 0; i < examined; ++i) {
        // The depth reported is the 1-based position of the first Io cause. When one is found,
        // truncated is reported false even if the chain is longer than MAX_CAUSE_DEPTH.
        if (chain[i].type == Cause::Type::Io)
            return { cause_io_kind_name(chain[i].io_kind), static_cast<std::uint32_t>(i + 1), false };
    }
    return { "not_exposed", static_cast<std::uint32_t>(examined), chain.size() > MAX_CAUSE_DEPTH };
}

std::pair<SendTransportDetail, std::optional<SendIoSupplement>> send_transport_detail(const ClientError& error)
{
    const auto& chain = error.chain;
    std::size_t examined = std::min(chain.size(), MAX_CAUSE_DEPTH);
    // These defaults stand when no Io cause is examined. Unlike send_failure_cause, the depth here
    // stays the examined count even after a match; only the supplement records the Io cause's
    // position.
    SendTransportDetail detail { "not_exposed", false, static_cast<std::uint32_t>(examined), chain.size() > MAX_CAUSE_DEPTH };
    std::optional<SendIoSupplement> supplement;
    bool classified = false;
    // The loop does not stop at the first Io cause, so that a Tls cause anywhere in the window,
    // before or after it, still sets native_tls_source.
    for (std::size_t i = 0; i < examined; ++i) {
        const Cause& cause = chain[i];
        if (cause.type == Cause::Type::Tls)
            detail.native_tls_source = true;
        // Only the first Io cause is classified; later Io causes are passed over.
        if (cause.type != Cause::Type::Io || classified)
            continue;
        classified = true;
        if (cause.wraps_tls)
            detail.native_tls_source = true;
        if (auto name = detail_io_kind_name(cause.io_kind)) {
            detail.io_kind_detail = *name;
        } else {
            detail.io_kind_detail = "unmapped";
            // For example, a NotFound cause at index 2 gives detail "unmapped" and a supplement
            // with "not_found", "not_windows" and depth 3.
            supplement = SendIoSupplement { supplement_io_kind_name(cause.io_kind), "not_windows", static_cast<std::uint32_t>(i + 1) };
        }
    }
    return { detail, supplement };
}

// ordered_json keeps the members in insertion order, so the output has version first and platform
// last.
nlohmann::ordered_json to_json(const SendFailureReceipt& receipt)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["timeout"] = receipt.timeout;
    record["connect"] = receipt.connect;
    record["request"] = receipt.request;
    record["elapsedMs"] = receipt.elapsed_ms;
    record["originClass"] = authorization_client::origin_class_name(receipt.origin_class);
    record["platform"] = PLATFORM;
    return record;
}

nlohmann::ordered_json to_json(const SendFailureCause& cause)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["ioKind"] = cause.io_kind;
    record["sourceDepth"] = cause.source_depth;
    record["sourceChainTruncated"] = cause.source_chain_truncated;
    return record;
}

nlohmann::ordered_json to_json(const SendTransportDetail& detail)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["ioKindDetail"] = detail.io_kind_detail;
    record["nativeTlsSource"] = detail.native_tls_source;
    record["sourceDepth"] = detail.source_depth;
    record["sourceChainTruncated"] = detail.source_chain_truncated;
    return record;
}

nlohmann::ordered_json to_json(const SendIoSupplement& supplement)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["ioKind"] = supplement.io_kind;
    record["osFamily"] = supplement.os_family;
    record["sourceDepth"] = supplement.source_depth;
    return record;
}

} // namespace vantorix::authorization_send_diagnostics
