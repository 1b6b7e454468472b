/*
 * Carries out the desktop file operations behind the bridge. dispatch_desktop_file_request
 * serializes the flat request to JSON text and routes it by type to a handler. The handler parses
 * the text with the record helpers, works on the file system with POSIX calls and returns JSON
 * text, which the dispatcher parses back. Reads first count lines, using SSE2 where available, and
 * then stream lines through a LineReader under a byte budget, replacing invalid UTF-8 sequences
 * with a fixed three-byte marker. Removal holds the update gate and empties directories with an
 * explicit stack of openat/unlinkat steps. Each failure is a string prefixed with the step that
 * failed.
 */
#include "files/project_files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "files/beneath.h"
#include "files/confined_write.h"
#include "files/request_record.h"
#include "runtime/unique_fd.h"
#include "updates/update_safety.h"
#include "util/utf8.h"

namespace vantorix::project_files {

using beneath::os_error_text;
using runtime::UniqueFd;

namespace {

constexpr std::size_t COUNT_CHUNK = 65536;
constexpr std::size_t READ_BUFFER = 65536;
constexpr std::string_view NUL_IN_PATH = "path contains a NUL byte";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
constexpr std::string_view OK_TEXT = R"({"ok":true})";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// Appends the system's text for the error number to the prefix, for example "Read error: "
// followed by the message.
std::string error_with(std::string_view prefix, int error) { return fmt::format("{}{}", prefix, os_error_text(error)); }
std::unexpected<std::string> invalid_json(const std::string& message)
{
    return std::unexpected(fmt::format("{}{}", record::INVALID_JSON_PREFIX, message));
}

// Each equal byte compares to all ones, which is minus one, so subtracting it adds one to that
// 8-bit lane. A lane can gain at most one per block, so blocks are capped at 255 to keep it from
// wrapping. _mm_sad_epu8 then sums each half's eight lanes into 16-bit values of at most 2040,
// read from words 0 and 4. For 4096 bytes this gives one pass of 255 blocks and one of 1 block,
// and any tail shorter than 16 bytes is counted byte by byte.
std::uint64_t count_newlines(const char* data, std::size_t size)
{
    std::uint64_t total = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Byte-wise compare and subtract into 8-bit lanes, folded into the total before they can wrap.
    const __m128i newline = _mm_set1_epi8('\n');
    while (size - i >= 16) {
        __m128i lanes = _mm_setzero_si128();
        std::size_t blocks = std::min<std::size_t>((size - i) / 16, 255);
        for (std::size_t block = 0; block < blocks; ++block, i += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        total += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; i < size; ++i)
        total += data[i] == '\n';
    return total;
}

// pread leaves the descriptor's position alone, so several readers can share one descriptor from
// offset 0. Only EINTR is retried; 0 means end of file.
ssize_t read_retrying(int fd, char* buffer, std::size_t size, off_t offset)
{
    ssize_t got;
    do
        got = ::pread(fd, buffer, size, offset);
    while (got < 0 && errno == EINTR);
    return got;
}

// Counts newline bytes and adds one for a final line without a terminator: "a\nb" gives 2, "a\n"
// gives 1 and an empty file gives 0.
std::expected<std::uint64_t, std::string> count_lines_in(int fd)
{
    std::vector<char> buffer(COUNT_CHUNK);
    std::uint64_t lines = 0;
    off_t offset = 0;
    char last = '\n';
    bool any = false;
    for (;;) {
        ssize_t got = read_retrying(fd, buffer.data(), buffer.size(), offset);
        if (got < 0)
            return std::unexpected(error_with("Read error: ", errno));
        if (got == 0)
            break;
        lines += count_newlines(buffer.data(), static_cast<std::size_t>(got));
        last = buffer[static_cast<std::size_t>(got) - 1];
        any = true;
        offset += got;
    }
    if (any && last != '\n')
        ++lines;
    return lines;
}

// Opens the file for reading only when something needs its bytes. O_NONBLOCK: a FIFO put in
// the file's place after its metadata was read must not hold the thread.
class LazyFile {
public:
    // m_path is a reference, so the string passed in must outlive the LazyFile.
    explicit LazyFile(const std::string& path)
        : m_path(path)
    {
    }
    std::expected<int, std::string> fd()
    {
        if (!m_fd) {
            // Opened once and reused by later calls. The fstat repeats the regular-file check
            // because the path may name something else than it did when it was stat'ed.
            m_fd.reset(::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!m_fd)
                return std::unexpected(error_with("Open error: ", errno));
            struct stat status { };
            if (::fstat(m_fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
                // The descriptor is dropped, so a later call opens and checks the path again.
                m_fd.reset();
                return std::unexpected(std::string("Selected path is not a file"));
            }
        }
        return m_fd.get();
    }

private:
    const std::string& m_path;
    UniqueFd m_fd;
};

// Lines of a file one at a time from its start, through a buffer.
class LineReader {
public:
    // Reads by offset from the start of the file, independent of the descriptor's position;
    // m_position and m_length mark the unread part of the buffer.
    explicit LineReader(int fd)
        : m_fd(fd)
        , m_buffer(READ_BUFFER)
    {
    }

    // Skips one line; false at end of file (nothing was there).
    std::expected<bool, std::string> skip_line()
    {
        // A final line without a newline still counts as a skipped line; false only when no byte
        // was left at all.
        bool any = false;
        for (;;) {
            auto filled = fill();
            if (!filled)
                return std::unexpected(filled.error());
            if (!*filled)
                return any;
            any = true;
            const char* start = m_buffer.data() + m_position;
            const void* newline = std::memchr(start, '\n', m_length - m_position);
            if (newline) {
                m_position = static_cast<std::size_t>(static_cast<const char*>(newline) - m_buffer.data()) + 1;
                return true;
            }
            // No newline among the buffered bytes: all of them belong to the line, so the buffer
            // is drained and refilled.
            m_position = m_length;
        }
    }

    struct Taken {
        std::string bytes;
        bool whole = true; // the bytes are the whole line
    };
    // Takes at most limit bytes of the next line (terminator included); reads no further than
    // needed to know whether that was the whole line. Empty at end of file.
    std::expected<Taken, std::string> take_line(std::uint64_t limit)
    {
        // With limit 5 and the line "abcdefg\n", the first pass takes "abcde". The next pass finds
        // more bytes buffered with the limit reached, so whole becomes false. A line that ends
        // exactly at the limit at end of file stays whole.
        Taken taken;
        for (;;) {
            auto filled = fill();
            if (!filled)
                return std::unexpected(filled.error());
            if (!*filled)
                return taken;
            if (taken.bytes.size() == limit) {
                taken.whole = false;
                return taken;
            }
            const char* start = m_buffer.data() + m_position;
            std::size_t available = m_length - m_position;
            std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit - taken.bytes.size(), available));
            const void* newline = std::memchr(start, '\n', room);
            // used includes the newline itself, so the terminator is part of the taken bytes.
            std::size_t used = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : room;
            taken.bytes.append(start, used);
            m_position += used;
            if (newline)
                return taken;
        }
    }

private:
    // True when bytes are buffered, false at end of file.
    std::expected<bool, std::string> fill()
    {
        // Reads only once the buffer is drained; a read of 0 bytes leaves it empty and reports end
        // of file.
        if (m_position < m_length)
            return true;
        ssize_t got = read_retrying(m_fd, m_buffer.data(), m_buffer.size(), m_offset);
        if (got < 0)
            return std::unexpected(error_with("Read error: ", errno));
        m_offset += got;
        m_position = 0;
        m_length = static_cast<std::size_t>(got);
        return got > 0;
    }

    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_position = 0;
    std::size_t m_length = 0;
    off_t m_offset = 0;
};

// Length of the valid UTF-8 prefix of bytes, and the length of the invalid sequence after it (0
// when the prefix is all of bytes). An invalid sequence is a maximal subpart: a lead byte and the
// continuation bytes that may follow it, or one byte that can never start a character.
std::pair<std::size_t, std::size_t> utf8_run(std::string_view bytes)
{
    // Lead byte 0xE0 needs a second byte of at least 0xA0, which rejects overlong forms. 0xED
    // allows at most 0x9F, which rejects surrogates; 0xF0 and 0xF4 bound four-byte forms to the
    // Unicode range. Bytes 0x61 0xE2 0x28 give {1, 1}: the lead byte alone is invalid, and 0x28 is
    // examined again from the next call.
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
        if (length == 0)
            return { i, 1 };
        std::size_t k = 1;
        for (; k < length; ++k) {
            // A sequence cut off by the end of bytes counts as invalid, with the k bytes that are
            // present.
            if (i + k >= bytes.size())
                return { i, k };
            auto next = static_cast<unsigned char>(bytes[i + k]);
            bool ok = k == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!ok)
                return { i, k };
        }
        i += length;
    }
    return { i, 0 };
}

// The longest prefix of valid text that ends on a character boundary and is at most room bytes.
std::size_t boundary_prefix(std::string_view text, std::size_t room)
{
    // Steps back over continuation bytes, those of the form 10xxxxxx. For two bytes 0xC3 0xA9 and
    // room 1, end starts at 1, which is a continuation byte, and ends at 0.
    std::size_t end = std::min(room, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

} // namespace

std::expected<std::uint64_t, std::string> count_file_lines(const std::string& path, std::uint64_t size)
{
    // The size comes from the caller's earlier metadata; zero answers without opening the file.
    if (size == 0)
        return 0;
    if (has_nul(path))
        return std::unexpected(fmt::format("Open error: {}", NUL_IN_PATH));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(error_with("Open error: ", errno));
    return count_lines_in(fd.get());
}

std::expected<std::string, std::string> handle_file_read(std::string_view request_json)
{
    auto request = record::parse_object(request_json);
    if (!request)
        return invalid_json(request.error());
    auto path = record::required_string(*request, "path");
    if (!path)
        return invalid_json(path.error());
    auto range_start = record::optional_u64(*request, "range_start");
    if (!range_start)
        return invalid_json(range_start.error());
    auto range_end = record::optional_i64(*request, "range_end");
    if (!range_end)
        return invalid_json(range_end.error());
    auto max_full = record::optional_u64(*request, "max_full_bytes");
    if (!max_full)
        return invalid_json(max_full.error());
    auto max_result = record::optional_u64(*request, "max_result_bytes");
    if (!max_result)
        return invalid_json(max_result.error());

    // start 0 means no range, a read from the first line; end -1 means up to the last line.
    const std::uint64_t start = range_start->value_or(0);
    const std::int64_t end = range_end->value_or(-1);
    const std::uint64_t max_full_bytes = max_full->value_or(DEFAULT_MAX_FULL_BYTES);
    const std::uint64_t budget = max_result->value_or(DEFAULT_MAX_RESULT_BYTES);

    if (has_nul(*path))
        return std::unexpected(fmt::format("Metadata error: {}", NUL_IN_PATH));
    struct stat status { };
    if (::stat(path->c_str(), &status) != 0)
        return std::unexpected(error_with("Metadata error: ", errno));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("Selected path is not a file"));
    const auto size = static_cast<std::uint64_t>(status.st_size);

    LazyFile file(*path);
    std::uint64_t total_lines = 0;
    // Lines are counted except for a ranged read of a file larger than max_full_bytes. In that
    // case totalLines stays 0 and the range checks below are skipped.
    bool counted = !(start >= 1 && size > max_full_bytes);
    if (counted && size > 0) {
        auto fd = file.fd();
        if (!fd)
            return std::unexpected(fd.error());
        auto lines = count_lines_in(*fd);
        if (!lines)
            return std::unexpected(lines.error());
        total_lines = *lines;
    }

    // A whole-file read of an oversized file answers with size and line count only, and no
    // content.
    if (start == 0 && size > max_full_bytes) {
        ordered_json answer { { "path", *path }, { "sizeBytes", size }, { "totalLines", total_lines }, { "tooLarge", true } };
        return answer.dump();
    }

    if (start >= 1 && counted) {
        // The 128-bit comparison mixes the signed end and the unsigned start without wrapping.
        // Start 3 with end 2 is rejected, and so is start 3 with end -5.
        if (end != -1 && static_cast<__int128>(end) < static_cast<__int128>(start))
            return std::unexpected(
                fmt::format("Invalid range: start_line ({}) cannot be greater than end_line ({}).", start, end));
        if (start > total_lines)
            return std::unexpected(fmt::format("Invalid start_line: {}. File has {} lines (1-indexed).", start, total_lines));
        if (end != -1 && static_cast<std::uint64_t>(end) > total_lines)
            return std::unexpected(fmt::format("Invalid end_line: {}. File has {} lines (1-indexed).", end, total_lines));
    }

    auto fd = file.fd();
    if (!fd)
        return std::unexpected(fd.error());
    LineReader reader(*fd);
    // End -1 becomes the largest unsigned value, so it never stops the loop; the bound is checked
    // only when start is at least 1.
    const std::uint64_t last_line = static_cast<std::uint64_t>(end);
    std::string content;
    bool truncated = false;
    std::uint64_t line_number = 0;
    for (;;) {
        if (line_number + 1 < start) {
            // A line before the range: only its end is looked for.
            auto skipped = reader.skip_line();
            if (!skipped)
                return std::unexpected(skipped.error());
            if (!*skipped)
                break;
            ++line_number;
            continue;
        }
        // At most budget + 3 bytes of a line are decoded: enough to finish the last character
        // that may still fit.
        std::uint64_t left = content.size() < budget ? budget - content.size() : 0;
        // The extra three bytes let a multibyte character that begins inside the budget be decoded
        // whole; the guard keeps left + 3 from wrapping.
        std::uint64_t limit = left > UINT64_MAX - 3 ? UINT64_MAX : left + 3;
        auto taken = reader.take_line(limit);
        if (!taken)
            return std::unexpected(taken.error());
        // Any line has at least one byte, so empty bytes mean end of file.
        if (taken->bytes.empty())
            break;
        ++line_number;
        if (start >= 1 && line_number > last_line)
            break;
        // The budget is already used up, so the existence of a further line is enough to mark the
        // content truncated.
        if (content.size() >= budget) {
            truncated = true;
            break;
        }
        std::string_view bytes = taken->bytes;
        bool stopped = false;
        while (!bytes.empty()) {
            auto [valid, invalid] = utf8_run(bytes);
            std::string_view text = bytes.substr(0, valid);
            std::uint64_t room = budget - content.size();
            // With budget 10, content of 8 bytes and 4 valid bytes, only boundary_prefix(text, 2)
            // bytes are appended, cut back to a character boundary.
            if (text.size() > room) {
                content.append(text.substr(0, boundary_prefix(text, static_cast<std::size_t>(room))));
                truncated = stopped = true;
                break;
            }
            content.append(text);
            if (invalid > 0) {
                // The marker takes three bytes; with fewer left, it is left out and the read
                // stops.
                if (budget - content.size() < REPLACEMENT.size()) {
                    truncated = stopped = true;
                    break;
                }
                content.append(REPLACEMENT);
            }
            bytes.remove_prefix(valid + invalid);
        }
        if (stopped)
            break;
        // The rest of an over-long line was never read, so the content ends mid-line.
        if (!taken->whole) {
            truncated = true;
            break;
        }
    }

    // startLine is reported as 1 when no range was asked for.
    ordered_json answer { { "path", *path }, { "sizeBytes", size }, { "totalLines", total_lines }, { "content", std::move(content) },
        { "startLine", std::max<std::uint64_t>(start, 1) }, { "truncated", truncated } };
    return answer.dump();
}

std::expected<std::string, std::string> handle_file_stat(std::string_view request_json)
{
    auto request = record::parse_object(request_json);
    if (!request)
        return invalid_json(request.error());
    auto path = record::required_string(*request, "path");
    if (!path)
        return invalid_json(path.error());
    if (has_nul(*path))
        return std::unexpected(fmt::format("Metadata error: {}", NUL_IN_PATH));
    struct stat status { };
    ordered_json answer;
    // stat follows symbolic links. A missing path is an answer of kind "missing"; any other
    // failure is an error.
    if (::stat(path->c_str(), &status) != 0) {
        if (errno != ENOENT)
            return std::unexpected(error_with("Metadata error: ", errno));
        answer = { { "kind", "missing" }, { "path", *path } };
    } else if (S_ISREG(status.st_mode)) {
        answer = { { "kind", "file" }, { "path", *path }, { "sizeBytes", static_cast<std::uint64_t>(status.st_size) } };
    } else {
        answer = { { "kind", "not_file" }, { "path", *path } };
    }
    return answer.dump();
}

std::expected<std::string, std::string> handle_file_list(std::string_view request_json)
{
    auto request = record::parse_object(request_json);
    if (!request)
        return invalid_json(request.error());
    auto path = record::required_string(*request, "path");
    if (!path)
        return invalid_json(path.error());
    try {
        if (has_nul(*path))
            return std::unexpected(fmt::format("ReadDir error: {}", NUL_IN_PATH));
        // O_DIRECTORY makes a non-directory fail at open. fdopendir takes over the descriptor only
        // on success, so it is closed by hand only when fdopendir failed.
        int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            // errno is saved before close can overwrite it.
            int error = errno;
            if (fd >= 0)
                ::close(fd);
            return std::unexpected(error_with("ReadDir error: ", error));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
        // Written directly: one small object per entry, in the order the system gives.
        std::string text = "[";
        for (;;) {
            // readdir returns null both at the end and on error, and only a changed errno tells
            // them apart.
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    return std::unexpected(error_with("Entry error: ", errno));
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (text.size() > 1)
                text += ',';
            text += R"({"name":)";
            // Names that are not valid UTF-8 go through utf8_lossy before the JSON dump quotes and
            // escapes them.
            text += nlohmann::json(util::utf8_lossy(name)).dump();
            text += '}';
        }
        text += ']';
        return text;
    } catch (const std::exception&) {
        return std::unexpected(std::string("ReadDir error: background task failed"));
    }
}

namespace {

// Walks the tree depth first with a stack of open directories instead of recursion. Each frame
// removes its directory by name relative to its parent's descriptor. Returns 0 or an errno value.
int remove_tree_passes(const std::string& path, int passes_left)
{
    struct Frame {
        std::unique_ptr<DIR, int (*)(DIR*)> dir;
        std::string name; // in the parent frame's directory
        int passes = 0;
    };
    auto open_dir = [](int parent, const char* name) -> DIR* {
        // O_NOFOLLOW keeps the walk from entering a directory through a symbolic link, the top
        // path included.
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            int error = errno;
            ::close(fd);
            // Restores fdopendir's errno after close may have changed it.
            errno = error;
        }
        return dir;
    };

    std::vector<Frame> stack;
    DIR* top = open_dir(AT_FDCWD, path.c_str());
    if (!top)
        return errno;
    stack.push_back({ { top, ::closedir }, "", 0 });
    while (!stack.empty()) {
        // The push_back below may reallocate the stack, so this reference is used only before it
        // and is taken again on each iteration.
        Frame& frame = stack.back();
        int dir_fd = ::dirfd(frame.dir.get());
        errno = 0;
        dirent* entry = ::readdir(frame.dir.get());
        if (!entry) {
            if (errno != 0)
                return errno;
            // The top directory is removed with rmdir after the loop, not here.
            if (stack.size() == 1)
                break;
            int parent_fd = ::dirfd(stack[stack.size() - 2].dir.get());
            // ENOENT counts as success: the directory is already gone.
            if (::unlinkat(parent_fd, frame.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                // Entries added while we read: look again a few times, then report it.
                if (errno == ENOTEMPTY && ++frame.passes < 3) {
                    ::rewinddir(frame.dir.get());
                    continue;
                }
                return errno;
            }
            stack.pop_back();
            continue;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Everything that is not a directory (a symbolic link included) goes with unlink; a
        // directory is opened without following links and emptied first.
        for (int attempt = 0;; ++attempt) {
            // unlink on a directory fails with EISDIR on Linux and with EPERM under POSIX, and
            // either sends the entry down the directory path.
            if (::unlinkat(dir_fd, entry->d_name, 0) == 0 || errno == ENOENT)
                break;
            if (errno != EISDIR && errno != EPERM)
                return errno;
            DIR* child = open_dir(dir_fd, entry->d_name);
            if (child) {
                stack.push_back({ { child, ::closedir }, std::string(name), 0 });
                break;
            }
            if (errno == ENOENT)
                break;
            // Replaced by a link or a file meanwhile: unlink that instead.
            if ((errno != ENOTDIR && errno != ELOOP) || attempt >= 3)
                return errno;
        }
    }
    // Each ENOTEMPTY of the top directory starts a whole new walk, at most passes_left more times.
    if (::rmdir(path.c_str()) == 0)
        return 0;
    // Entries added at the top while we read: look again a few times, then report it.
    if (errno == ENOTEMPTY && passes_left > 0)
        return remove_tree_passes(path, passes_left - 1);
    return errno;
}

} // namespace

// Returns 0 on success or the errno of the step that failed; the top gets two extra walks when it
// stays non-empty.
int remove_tree(const std::string& path) { return remove_tree_passes(path, 2); }

std::expected<std::string, std::string> handle_file_remove(std::string_view request_json)
{
    // The gate operation is taken before parsing and stays in scope until return; when it cannot
    // be had, nothing is parsed or removed.
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation)
        return std::unexpected(operation.error());
    auto request = record::parse_object(request_json);
    if (!request)
        return invalid_json(request.error());
    auto path = record::required_string(*request, "path");
    if (!path)
        return invalid_json(path.error());
    try {
        if (has_nul(*path))
            return std::unexpected(fmt::format("Remove error: {}", NUL_IN_PATH));
        struct stat status { };
        int error = 0;
        // lstat does not follow links, so a link to a directory is unlinked rather than walked.
        // When lstat fails, unlink's own errno is reported.
        if (::lstat(path->c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            error = remove_tree(*path);
        else if (::unlink(path->c_str()) != 0)
            error = errno;
        if (error != 0)
            return std::unexpected(error_with("Remove error: ", error));
        return std::string(OK_TEXT);
    } catch (const std::exception&) {
        return std::unexpected(std::string("Remove error: background task failed"));
    }
}

std::expected<ordered_json, std::string> dispatch_desktop_file_request(const ordered_json& request)
{
    // A request that is not an object fails as having no type.
    auto type_it = request.is_object() ? request.find("type") : request.end();
    if (type_it == request.end() || !type_it->is_string())
        return std::unexpected(std::string("Desktop file request is missing a type"));
    const std::string type = type_it->get<std::string>();

    std::string text;
    try {
        // nlohmann's dump throws on strings that are not valid UTF-8; that becomes an error
        // answer.
        text = request.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("Failed to serialize desktop file request: {}", error.what()));
    }

    std::expected<std::string, std::string> answer;
    if (type == "file_read")
        answer = handle_file_read(text);
    else if (type == "file_write")
        answer = handle_file_write(text, false);
    else if (type == "file_append")
        answer = handle_file_write(text, true);
    else if (type == "file_remove")
        answer = handle_file_remove(text);
    else if (type == "file_list")
        answer = handle_file_list(text);
    else if (type == "file_stat")
        answer = handle_file_stat(text);
    else
        return std::unexpected(fmt::format("Unsupported desktop file request type: {}", type));
    if (!answer)
        return std::unexpected(std::move(answer.error()));

    // Each handler answers with JSON text, which is parsed back without exceptions; text that does
    // not parse gives a discarded value.
    ordered_json value = ordered_json::parse(*answer, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(fmt::format("Failed to parse desktop file response: {}", "invalid JSON text"));
    return value;
}

} // namespace vantorix::project_files
