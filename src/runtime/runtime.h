#pragma once

// The async runtime: one asio io_context run by a small pool of worker threads, plus a blocking
// pool that grows on demand for work that waits (dialogs, file I/O, PTY writes). Created in main
// and passed down; never a global.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace vantorix::runtime {

class BlockingPool {
public:
    BlockingPool() = default;
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs job on an idle pool thread, or on a new one when none is idle.
    void spawn(std::function<void()> job);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::size_t idle = 0;
        std::size_t threads = 0;
        bool stopping = false;
    };
    static void worker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

class Runtime {
public:
    explicit Runtime(unsigned worker_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }
    // Runs fn on a worker thread; an escaping exception is logged, never lost.
    void spawn(std::function<void()> fn);
    void spawn_blocking(std::function<void()> job) { m_blocking.spawn(std::move(job)); }
    // Stops the workers after the work already queued; bounded by the callers' own waits.
    void shutdown();

private:
    asio::io_context m_io;
    std::unique_ptr<void, void (*)(void*)> m_guard;
    std::vector<std::thread> m_workers;
    BlockingPool m_blocking;
};

} // namespace vantorix::runtime
