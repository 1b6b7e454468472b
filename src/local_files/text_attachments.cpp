/*
 * Keeps generated text as files under the application data folder. Both name segments go through
 * sanitize_generated_text_segment, so each becomes one name, never "." or "..", inside the
 * attachments directory. Writing replaces the file atomically and answers its metadata, reading
 * answers the metadata plus content that must be valid UTF-8, and removing unlinks the file.
 * Writing and removing hold an update-gate operation until they return, while reading takes none;
 * only writing creates the directory.
 */
#include "local_files/text_attachments.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "local_files/file_writes.h"
#include "local_files/local_files.h"
#include "runtime/unique_fd.h"
#include "updates/update_safety.h"
#include "util/utf8.h"

namespace vantorix::local_files {

namespace {

// Length of the UTF-8 sequence that starts at text[at]; 1 for a byte that starts none, so every
// stray byte counts as one character.
std::size_t character_length(std::string_view text, std::size_t at)
{
    // The lead byte gives the sequence length: 0xC3, which starts "é", gives 2.
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4
        : lead >= 0xE0                                  ? 3
        : lead >= 0xC0                                  ? 2
                                                        : 1;
    // A sequence that would run past the end of the text counts as one stray byte.
    if (length == 1 || at + length > text.size())
        return 1;
    // Only a well-formed sequence is one character.
    return util::utf8_lossy(text.substr(at, length)) == text.substr(at, length) ? length : 1;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps the open from waiting, for example on a FIFO with no writer.
    runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return std::unexpected(fmt::format("Read error: {}", os_error_text(errno)));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // An interrupted read is retried, not reported.
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("Read error: {}", os_error_text(errno)));
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    // Invalid UTF-8 is refused rather than replaced, so the content is always returned exactly as
    // stored.
    if (util::utf8_lossy(content) != content)
        return std::unexpected(std::string("Read error: stream did not contain valid UTF-8"));
    return content;
}

} // namespace

std::string sanitize_generated_text_segment(std::string_view value, std::string_view fallback)
{
    std::string result;
    result.reserve(value.size());
    // Each replaced character advances by its whole length, so "a é.txt" becomes "a__.txt": one
    // '_' for the space and one for the two-byte "é".
    for (std::size_t at = 0; at < value.size();) {
        char c = value[at];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        result += keep ? c : '_';
        at += keep ? 1 : character_length(value, at);
    }
    // Dots are trimmed from both ends, so "..x.." gives "x" and "..." gives the fallback; this is
    // also why the result is never "." or "..".
    auto first = result.find_first_not_of('.');
    if (first == std::string::npos)
        return std::string(fallback);
    auto last = result.find_last_not_of('.');
    return result.substr(first, last - first + 1);
}

std::expected<std::filesystem::path, std::string> generated_text_attachment_path(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name, bool create_directory)
{
    auto data_dir = app.data_dir();
    if (!data_dir)
        return std::unexpected(fmt::format("App data dir error: {}", data_dir.error()));
    auto directory = *data_dir / ATTACHMENTS_DIR / sanitize_generated_text_segment(attachment_id, DEFAULT_ATTACHMENT_ID);
    if (create_directory) {
        std::error_code error;
        // Only a write creates the directory; for a read or a remove a missing directory shows up
        // as the later file error.
        std::filesystem::create_directories(directory, error);
        if (error)
            return std::unexpected(fmt::format("Directory error: {}", os_error_text(error.value())));
    }
    return directory / sanitize_generated_text_segment(file_name, DEFAULT_ATTACHMENT_FILE);
}

std::expected<nlohmann::ordered_json, std::string> write_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name, std::string_view content)
{
    // The gate operation lives in this local until the function returns, covering the directory
    // creation, the write and the metadata read.
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation)
        return std::unexpected(operation.error());
    auto path = generated_text_attachment_path(app, attachment_id, file_name, true);
    if (!path)
        return std::unexpected(path.error());
    // Replaced as a whole, so a failed write never leaves half an attachment behind.
    auto written = write_file_atomically(*path, content, { .temp_prefix = ATTACHMENT_TEMP_PREFIX, .mode = 0666 });
    if (!written)
        return std::unexpected(fmt::format("Write error: {}", os_error_text(written.error())));
    // The metadata's path text is the file's path with invalid UTF-8 replaced.
    auto metadata = local_file_metadata(util::utf8_lossy(path->string()), *path);
    if (!metadata)
        return std::unexpected(metadata.error());
    return to_json(*metadata);
}

std::expected<nlohmann::ordered_json, std::string> read_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name)
{
    auto path = generated_text_attachment_path(app, attachment_id, file_name, false);
    if (!path)
        return std::unexpected(path.error());
    // The metadata comes first, so a missing file fails before any read is attempted.
    auto metadata = local_file_metadata(util::utf8_lossy(path->string()), *path);
    if (!metadata)
        return std::unexpected(metadata.error());
    auto content = read_text_file(*path);
    if (!content)
        return std::unexpected(content.error());
    auto record = to_json(*metadata);
    // The content key comes after the metadata keys in the ordered record.
    record["content"] = std::move(*content);
    return record;
}

std::expected<void, std::string> remove_generated_text_attachment(const shell::AppHandle& app, std::string_view attachment_id,
    std::string_view file_name)
{
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation)
        return std::unexpected(operation.error());
    auto path = generated_text_attachment_path(app, attachment_id, file_name, false);
    if (!path)
        return std::unexpected(path.error());
    // A file that is already gone counts as removed; the attachment's directory is left in place
    // either way.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("Remove error: {}", os_error_text(errno)));
    return {};
}

} // namespace vantorix::local_files
