/*
 * Implements LogCapture: the constructor sets the library's named loggers to trace and attaches a
 * shared CaptureSink, the destructor detaches it, and the queries scan a copy of the sink's
 * records.
 */
#include "support/log_capture.h"

namespace vantorix::testing {

LogCapture::LogCapture()
    : m_sink(std::make_shared<CaptureSink>())
{
    // Make sure the library's targets log at least at info while a test captures.
    for (auto target : { "vantorix_desktop_lib", "vantorix_desktop_lib::shell", "vantorix_desktop_lib::runtime",
             "vantorix_desktop_lib::stream_lifecycle", "vantorix_desktop_lib::lifecycle_diagnostics", "vantorix_desktop_lib::keep_awake",
             "vantorix_desktop_lib::pty", "vantorix_desktop_lib::local_files", "vantorix_desktop_lib::notifications::plugin" })
        log::get(target)->set_level(spdlog::level::trace);
    // The sink is added after the levels are set, and stays attached until the destructor removes
    // it.
    log::add_sink(m_sink);
}

LogCapture::~LogCapture() { log::remove_sink(m_sink); }

// Matches the whole message exactly, not a substring, from any target at any level.
bool LogCapture::has(std::string_view message) const
{
    for (const auto& record : m_sink->records())
        if (record.message == message)
            return true;
    return false;
}

bool LogCapture::has(spdlog::level::level_enum level, std::string_view target, std::string_view message) const
{
    for (const auto& record : m_sink->records())
        if (record.level == level && record.target == target && record.message == message)
            return true;
    return false;
}

// Each record becomes "target message" plus a newline; the level is left out.
std::string LogCapture::all_text() const
{
    std::string text;
    for (const auto& record : m_sink->records())
        text += record.target + " " + record.message + "\n";
    return text;
}

} // namespace vantorix::testing
