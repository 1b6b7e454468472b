/*
 * Implements the runtime's two executors. The first is an io_context run by a fixed set of named
 * worker threads, kept running by a work guard until shutdown. The second is a blocking pool whose
 * detached threads share a mutex-guarded job queue with the pool object. Jobs on both paths run
 * through run_logged, so an exception ends the job but not the thread. Pool threads start only
 * when none is idle, and they exit after ten idle seconds, or once the pool is destroyed and the
 * queue is empty.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include "runtime/runtime_log.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace vantorix::runtime {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

void run_logged(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& error) {
        runtime_log::logger()->error("Runtime task failed: {}", error.what());
    } catch (...) {
        runtime_log::logger()->error("Runtime task failed with an unknown exception");
    }
}

} // namespace

// Nothing is joined here. Waiting threads wake up, drain any queued jobs, and then leave on their
// own.
BlockingPool::~BlockingPool()
{
    // Threads hold the shared state themselves; a job stuck in a dialog must not hold up exit.
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->wake.notify_all();
}

void BlockingPool::spawn(std::function<void()> job)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->jobs.push_back(std::move(job));
    // A waiting thread will pick up this job, so no thread is started. The idle count covers only
    // threads inside wait_for.
    if (m_shared->idle > 0) {
        m_shared->wake.notify_one();
        return;
    }
    ++m_shared->threads;
    std::thread(worker, m_shared).detach();
}

void BlockingPool::worker(std::shared_ptr<Shared> shared)
{
    // Named so that tools (top -H, /proc/<pid>/task) tell the program's threads apart.
    pthread_setname_np(pthread_self(), "vx-blocking");
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (!shared->jobs.empty()) {
            auto job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            // The lock is released while the job runs, so spawn and the other workers are not held
            // up by a long job.
            lock.unlock();
            run_logged(job);
            lock.lock();
            continue;
        }
        if (shared->stopping)
            break;
        ++shared->idle;
        // Idle threads leave after a while so the pool shrinks back.
        bool woke = shared->wake.wait_for(lock, std::chrono::seconds(10), [&] { return !shared->jobs.empty() || shared->stopping; });
        --shared->idle;
        if (!woke)
            break;
    }
    --shared->threads;
}

// The guard is stored behind a void pointer, with a deleter that casts it back to WorkGuard. While
// it lives, run() does not return just because the queue is empty.
Runtime::Runtime(unsigned worker_threads)
    : m_guard(new WorkGuard(m_io.get_executor()), [](void* guard) { delete static_cast<WorkGuard*>(guard); })
{
    for (unsigned i = 0; i < worker_threads; ++i)
        m_workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "vx-runtime");
            // run() is entered again after a handler throws, so one failing handler does not end
            // the worker. The loop returns only when run() itself returns.
            for (;;) {
                try {
                    m_io.run();
                    return;
                } catch (const std::exception& error) {
                    runtime_log::logger()->error("Runtime worker caught an exception: {}", error.what());
                }
            }
        });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn)
{
    asio::post(m_io, [fn = std::move(fn)] { run_logged(fn); });
}

void Runtime::shutdown()
{
    // Dropping the guard lets run() finish once idle. stop() then makes each worker's run() return
    // after its current handler, before the joins below.
    m_guard.reset();
    m_io.stop();
    for (auto& worker : m_workers)
        if (worker.joinable())
            worker.join();
    m_workers.clear();
}

} // namespace vantorix::runtime
