#pragma once

// Captures log lines of every target while alive, as "level target message" records.

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log/log.h"

namespace vantorix::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records()
    {
        std::lock_guard lock(mutex_);
        return m_records;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        m_records.push_back({ msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
            std::string(msg.payload.data(), msg.payload.size()) });
    }
    void flush_() override { }

private:
    std::vector<LogRecord> m_records;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return m_sink->records(); }
    // True when some record has exactly this message (and level, when given).
    bool has(std::string_view message) const;
    bool has(spdlog::level::level_enum level, std::string_view target, std::string_view message) const;
    // Every message and target joined, for "never contains" checks.
    std::string all_text() const;

private:
    std::shared_ptr<CaptureSink> m_sink;
};

} // namespace vantorix::testing
