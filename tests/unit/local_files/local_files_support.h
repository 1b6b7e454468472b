/*
 * Helpers shared by the local-files tests. ScratchDir makes a unique folder with mkdtemp and
 * deletes it with its contents on destruction. Small functions write, read and count files in it.
 * PendingInvocation wraps a shell invocation whose reply callback fulfils a promise, so a test can
 * hand the invocation to an asynchronous command and then block in wait. The callback captures its
 * own copy of the promise's shared pointer, so a reply from another thread always has a live
 * promise to set.
 */
#pragma once

// A private folder per test, an invocation whose answer a test can wait for, and small file helpers.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vantorix::local_files::testing {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-local-files-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why it gets the string's
        // writable buffer.
        m_path = std::filesystem::path(mkdtemp(pattern.data()));
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        // Restoring owner permissions first lets remove_all get into a folder that a test made
        // read-only. Errors go into a discarded error_code, so the destructor never throws.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // trunc drops any old content, and binary mode writes the bytes without newline translation.
    out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    // Streaming the whole buffer reads every byte; if the file cannot be opened, nothing is
    // extracted and the result is empty.
    buffer << in.rdbuf();
    return buffer.str();
}

// Files in a folder whose names start with prefix.
inline int count_with_prefix(const std::filesystem::path& folder, const std::string& prefix)
{
    // Only the folder's direct entries are counted. The tests use this to prove that no temporary
    // file is left behind.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            ++count;
    return count;
}

// The reply of a command: whether it succeeded, and its text parsed as JSON, whether that text is
// a value or an error string.
struct Answer {
    bool ok = false;
    ordered_json value;
};

// An invocation whose answer arrives in a future (from any thread).
struct PendingInvocation {
    // This is declared before future because members are initialised in declaration order, and
    // future's initialiser reads promise.
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> future = promise->get_future();
    std::shared_ptr<shell::Invocation> invocation;

    PendingInvocation(std::string command, json args, std::shared_ptr<shell::Webview> webview)
    {
        // The reply text is parsed as JSON, so both success values and error messages end up in
        // Answer::value.
        invocation = std::make_shared<shell::Invocation>(std::move(command), std::move(args), std::move(webview),
            [promise = promise](bool ok, std::string text) { promise->set_value(Answer { ok, ordered_json::parse(text) }); });
    }
    Answer wait()
    {
        // The 20-second bound stops a command that never replies from hanging the suite; the test
        // then sees ok false with "no answer".
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return Answer { false, "no answer" };
        return future.get();
    }
};

} // namespace vantorix::local_files::testing
