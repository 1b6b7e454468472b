#include "stream/stream_lifecycle.h"

#include <thread>

namespace vantorix::stream_lifecycle {

std::string_view name(StopRequestSource source)
{
    switch (source) {
    case StopRequestSource::CancelIpc:
        return "cancel_ipc";
    case StopRequestSource::DocumentInvalidation:
        return "document_invalidation";
    case StopRequestSource::ApplicationExit:
        return "application_exit";
    }
    return "unknown";
}

std::uint64_t StreamLifecycle::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::size_t StreamLifecycle::running_count() const
{
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

std::pair<std::uint64_t, std::vector<ResolvedReader>> StreamLifecycle::invalidate_requested_by(StopRequestSource source)
{
    std::lock_guard lock(m_mutex);
    auto generation = ++m_generation;
    std::vector<ResolvedReader> readers;
    for (auto& [id, running] : m_running) {
        if (running.generation < generation) {
            running.request_stop(source);
            readers.push_back(running.resolved);
        }
    }
    return { generation, std::move(readers) };
}

bool poll_resolved(const std::vector<ResolvedReader>& readers, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool all_settled = true;
        for (const auto& reader : readers)
            all_settled = all_settled && reader.settled();
        if (all_settled) {
            for (const auto& reader : readers)
                if (reader.value() != std::optional<bool>(true))
                    return false;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vantorix::stream_lifecycle
