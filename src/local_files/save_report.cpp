/*
 * Saves bytes to a place the user picks in a native save dialog. save_report_with_dialog puts the
 * request and callback into a shared SaveJob, takes an update-gate operation, checks the suggested
 * name, queues the dialog on the main thread and, once a destination is chosen, writes on the
 * blocking pool. Each outcome ends in SaveJob::finish, which drops the gate operation and the
 * bytes before calling done.
 */
#include "local_files/save_report.h"

#include <sodium.h>

#include "local_files/file_writes.h"
#include "local_files/local_files.h"
#include "runtime/runtime.h"
#include "updates/update_safety.h"
#include "util/utf8.h"

namespace vantorix::local_files {

namespace {

// One save in flight: the guard and the bytes live until the write ends or the user cancels.
struct SaveJob {
    // Filled as soon as the gate grants an operation and held until finish.
    std::optional<update_safety::Operation> operation;
    SaveRequest request;
    std::function<void(SaveResult)> done;

    // The gate operation and the bytes are released before the callback runs; exchanging done away
    // means a second finish calls nothing.
    void finish(SaveResult result)
    {
        operation.reset();
        request.bytes_owner.reset();
        request.bytes = {};
        if (auto callback = std::exchange(done, nullptr))
            callback(std::move(result));
    }
};

} // namespace

std::optional<std::string> suggested_file_name(std::string_view filename)
{
    // The last component that names something: empty and "." components are skipped, a final ".."
    // names nothing.
    std::string_view last;
    std::size_t at = 0;
    // The loop also visits the part after the last '/', so "a/b/" yields parts "a", "b" and "" and
    // ends with last "b", while "x/.." ends with "..", which names nothing.
    while (at <= filename.size()) {
        auto end = filename.find('/', at);
        if (end == std::string_view::npos)
            end = filename.size();
        auto part = filename.substr(at, end - at);
        if (!part.empty() && part != ".")
            last = part;
        at = end + 1;
    }
    if (last.empty() || last == "..")
        return std::nullopt;
    // utf8_lossy changes any invalid sequence, so a difference means the name is not valid UTF-8.
    if (last.find('\0') != std::string_view::npos || util::utf8_lossy(last) != last)
        return std::nullopt;
    return std::string(last);
}

std::expected<std::string, std::string> decode_report_base64(std::string_view text)
{
    if (text.size() > MAX_REPORT_BASE64_CHARS)
        return std::unexpected(std::string(REPORT_TOO_LARGE));
    // Four base64 characters decode to at most three bytes, plus three bytes of headroom for a
    // length that is not a multiple of four; 8 characters get a 9-byte buffer, and the buffer is
    // then cut to the decoded length.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No ignore set and no end pointer: whitespace, missing padding and trailing text are refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr, &length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::unexpected(std::string(INVALID_REPORT_ENCODING));
    bytes.resize(length);
    return bytes;
}

std::expected<std::string, std::string> write_saved_report(const std::filesystem::path& destination, std::string_view bytes)
{
    // A bare name would land in whatever the process's working folder is; only a chosen folder counts.
    if (destination.parent_path().empty() || !destination.has_relative_path())
        return std::unexpected(std::string(NO_DIRECTORY));
    auto written = write_file_atomically(destination, bytes, { .temp_prefix = SAVE_TEMP_PREFIX, .mode = 0600 });
    if (!written)
        return std::unexpected(os_error_text(written.error()));
    return util::utf8_lossy(destination.string());
}

void save_report_with_dialog(shell::AppHandle& app, runtime::Runtime& runtime, SaveRequest request, std::function<void(SaveResult)> done)
{
    auto job = std::make_shared<SaveJob>();
    job->request = std::move(request);
    job->done = std::move(done);

    // The gate is checked before the dialog opens, so a refused operation ends the job with the
    // gate's error and no dialog appears.
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation) {
        job->finish(std::unexpected(operation.error()));
        return;
    }
    job->operation.emplace(std::move(*operation));

    auto name = suggested_file_name(job->request.filename);
    if (!name) {
        job->finish(std::unexpected(std::string(INVALID_FILENAME)));
        return;
    }
    shell::FileDialogOptions options;
    options.parent = job->request.parent;
    options.suggested_name = *name;
    // When the Downloads folder cannot be found, the dialog opens without a default path.
    if (auto downloads = app.downloads_dir())
        options.default_path = downloads->string();

    // The job is shared by the main-thread task and the callbacks, so it outlives this function.
    bool queued = app.run_on_main([&app, &runtime, job, options = std::move(options)]() mutable {
        app.dialogs().save(std::move(options), [&runtime, job](std::optional<std::string> chosen) {
            if (!chosen) {
                job->finish(std::optional<std::string>());
                return;
            }
            // The write runs on the blocking pool, keeping file I/O off the main thread.
            runtime.spawn_blocking([job, destination = std::move(*chosen)] {
                auto saved = write_saved_report(destination, job->request.bytes);
                if (saved)
                    job->finish(std::optional<std::string>(std::move(*saved)));
                else
                    job->finish(std::unexpected(saved.error()));
            });
        });
    });
    // When the main thread no longer accepts tasks, the job ends with the closing error.
    if (!queued)
        job->finish(std::unexpected(std::string(DESKTOP_CLOSING)));
}

} // namespace vantorix::local_files
