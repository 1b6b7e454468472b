#pragma once

// A single-value notification cell: one writer sets a value once; any number of readers poll or
// wait for it. A writer that goes away without a value leaves the cell closed and empty.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorix::runtime {

template <class T>
class WatchCell {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed = false;
    };

public:
    class Reader {
    public:
        explicit Reader(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
        }
        std::optional<T> value() const
        {
            std::lock_guard lock(m_shared->mutex);
            return m_shared->value;
        }
        // A value was set, or the writer is gone without one.
        bool settled() const
        {
            std::lock_guard lock(m_shared->mutex);
            return m_shared->value.has_value() || m_shared->closed;
        }
        // Waits until settled or the deadline; answers the value (nullopt when closed empty or timed out).
        std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) const
        {
            std::unique_lock lock(m_shared->mutex);
            m_shared->changed.wait_until(lock, deadline, [&] { return m_shared->value.has_value() || m_shared->closed; });
            return m_shared->value;
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    class Writer {
    public:
        explicit Writer(std::shared_ptr<Shared> shared)
            : m_shared(std::move(shared))
        {
        }
        Writer(Writer&&) noexcept = default;
        Writer& operator=(Writer&&) noexcept = default;
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        ~Writer() { close(); }

        // The first value wins; later ones are ignored.
        void set(T value)
        {
            if (!m_shared)
                return;
            {
                std::lock_guard lock(m_shared->mutex);
                if (!m_shared->value)
                    m_shared->value = std::move(value);
            }
            m_shared->changed.notify_all();
        }
        void close()
        {
            if (!m_shared)
                return;
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->closed = true;
            }
            m_shared->changed.notify_all();
            m_shared.reset();
        }

    private:
        std::shared_ptr<Shared> m_shared;
    };

    static std::pair<Writer, Reader> make()
    {
        auto shared = std::make_shared<Shared>();
        return { Writer(shared), Reader(shared) };
    }
};

} // namespace vantorix::runtime
