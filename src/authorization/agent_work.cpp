/*
 * Holds the process-wide agent-work pause flag as an atomic that any thread may read or swap.
 */
#include "authorization/agent_work.h"

#include <atomic>

namespace vantorix::agent_work {

namespace {
std::atomic<bool> g_paused { false };
}

bool paused() { return g_paused.load(std::memory_order_acquire); }

bool set_paused(bool value) { return g_paused.exchange(value, std::memory_order_acq_rel); }

} // namespace vantorix::agent_work
