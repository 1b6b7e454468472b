/*
 * Helpers for keep-awake tests that run real child processes: a temporary folder removed on
 * destruction, whole-file text read and write, a guard that puts a folder first on PATH and
 * restores the previous value, and polling over captured log records. Together they let a test
 * install a fake executable in its own folder, make it the first one found, and wait for the
 * controller's log lines.
 */
#pragma once

// A temporary folder, a fake systemd-inhibit placed first on PATH, and waiting for log lines.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vantorix::testing {

class KeepAwakeTempDir {
public:
    KeepAwakeTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-keep-awake-XXXXXX").string();
        // mkdtemp replaces the trailing X's in the buffer itself, so pattern holds the created
        // path afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~KeepAwakeTempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    // Copying is deleted so that only one object removes the folder.
    KeepAwakeTempDir(const KeepAwakeTempDir&) = delete;
    KeepAwakeTempDir& operator=(const KeepAwakeTempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void write_text(const std::filesystem::path& path, std::string_view content)
{
    // Binary and truncating, so the file holds exactly these bytes and nothing from an earlier
    // write.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    // A missing file leaves the stream failed and yields an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Puts a folder first on PATH for the life of the guard.
class PathGuard {
public:
    explicit PathGuard(const std::filesystem::path& first, bool keep_rest = true)
    {
        // Remembers whether PATH was set at all, so the destructor can unset it rather than leave
        // it empty.
        if (const char* value = std::getenv("PATH"))
            m_previous = value;
        std::string path = first.string();
        // With keep_rest false only the given folder is searched, so no other copy of a command
        // can be found.
        if (keep_rest && m_previous)
            path += ":" + *m_previous;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard()
    {
        if (m_previous)
            ::setenv("PATH", m_previous->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::optional<std::string> m_previous;
};

// Polls the captured log until a record with this message appears.
inline bool wait_for_log(const LogCapture& logs, std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (logs.has(message))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a record written during the final sleep still counts.
    return logs.has(message);
}

inline int count_log(const LogCapture& logs, std::string_view message)
{
    int count = 0;
    for (const auto& record : logs.records())
        if (record.message == message)
            ++count;
    return count;
}

} // namespace vantorix::testing
