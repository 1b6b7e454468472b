#pragma once

// A single-value notification cell: one writer sets a value once; any number of readers read it,
// block for it, or ask to be called when it settles. A writer that goes away without a value
// leaves the cell closed and empty.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantorix::runtime {

template <class T>
class WatchCell {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed = false;
        std::vector<std::function<void()>> on_settled;

        // Runs the settle callbacks once, outside the lock.
        void settle(std::unique_lock<std::mutex>& lock)
        {
            auto callbacks = std::move(on_settled);
            on_settled.clear();
            lock.unlock();
            changed.notify_all();
            for (auto& callback : callbacks)
                callback();
        }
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
        // Calls fn once the cell settles: at once (on this thread) when it already has, otherwise
        // on the thread that sets the value or closes the cell. fn must not block.
        void when_settled(std::function<void()> fn) const
        {
            {
                std::lock_guard lock(m_shared->mutex);
                if (!m_shared->value.has_value() && !m_shared->closed) {
                    m_shared->on_settled.push_back(std::move(fn));
                    return;
                }
            }
            fn();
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
            std::unique_lock lock(m_shared->mutex);
            if (m_shared->value)
                return;
            m_shared->value = std::move(value);
            m_shared->settle(lock);
        }
        void close()
        {
            if (!m_shared)
                return;
            auto shared = std::move(m_shared);
            std::unique_lock lock(shared->mutex);
            shared->closed = true;
            shared->settle(lock);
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
