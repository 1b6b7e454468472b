/*
 * Grants the page access to files the user picked, and serves their metadata and contents.
 * grant_picked_files stores canonical paths in SelectedLocalFiles. Each later request goes through
 * selected_file_path, which canonicalises the path again and refuses any path not in that set.
 * read_local_file_data then builds its JSON answer by hand: the metadata record without its
 * closing brace, a base64 member filled from the file, then the closing characters. The file is
 * read either as a bounded preview or whole, in chunks.
 */
#include "local_files/local_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "runtime/unique_fd.h"
#include "shell/shell.h"
#include "util/utf8.h"

namespace vantorix::local_files {

namespace {

using runtime::UniqueFd;

// True only when the lossy conversion changes nothing, that is, when no byte had to be replaced.
bool valid_utf8(std::string_view text) { return util::utf8_lossy(text) == text; }

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// Keys are lower case and are compared after media_type_for folds ASCII capitals. The lookup is a
// linear scan.
constexpr MediaType MEDIA_TYPES[] = {
    { "md", "text/markdown" },
    { "markdown", "text/markdown" },
    { "js", "text/javascript" },
    { "mjs", "text/javascript" },
    { "cjs", "text/javascript" },
    { "ts", "text/typescript" },
    { "tsx", "text/typescript" },
    { "png", "image/png" },
    { "svg", "image/svg+xml" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "gif", "image/gif" },
    { "webp", "image/webp" },
    { "pdf", "application/pdf" },
    { "txt", "text/plain" },
    { "csv", "text/csv" },
    { "htm", "text/html" },
    { "html", "text/html" },
    { "css", "text/css" },
    { "xml", "application/xml" },
    { "zip", "application/zip" },
    { "json", "application/json" },
    { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
};

constexpr std::string_view OCTET_STREAM = "application/octet-stream";

// Reads up to size bytes, retrying short reads and EINTR; the count read (less only at end of
// file), or -1 with errno set.
ssize_t read_full(int fd, char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Opens a file for reading without ever blocking on a FIFO or device that replaced the file after
// its metadata was read, and checks that what was opened is a regular file.
std::expected<UniqueFd, int> open_regular(const std::filesystem::path& path)
{
    // O_NOCTTY stops a terminal device that replaced the file from becoming the controlling
    // terminal.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return std::unexpected(errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(EINVAL);
    // Blocking mode is restored for the reads that follow. If F_GETFL fails, the descriptor stays
    // non-blocking.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// The record's JSON text without its closing brace, ready for the base64 member.
std::string record_prefix(const LocalFileMetadata& metadata)
{
    // This relies on the serialised object ending in its closing brace.
    // {"path":…,"lastModified":5} becomes {"path":…,"lastModified":5,"base64":", and
    // read_local_file_data later appends the closing quote and brace.
    std::string text = shell::to_json_text(to_json(metadata));
    text.pop_back();
    text += ",\"base64\":\"";
    return text;
}

// Appends the base64 of bytes (standard alphabet, padded) in place.
void append_base64(std::string& out, const unsigned char* bytes, std::size_t size)
{
    if (size == 0)
        return;
    // For 4 input bytes the padded encoding is 8 characters, so encoded is 9. The string grows by
    // 9 to make room for sodium's terminator and is then cut back by one.
    std::size_t encoded = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL); // with the NUL
    std::size_t at = out.size();
    out.resize(at + encoded);
    sodium_bin2base64(out.data() + at, encoded, bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(at + encoded - 1);
}

std::expected<std::string, std::string> read_preview(const std::filesystem::path& canonical, std::uint64_t size, std::string text)
{
    auto fd = open_regular(canonical);
    if (!fd)
        return std::unexpected(std::string(fd.error() == EINVAL ? NOT_A_FILE : NO_LONGER_AVAILABLE));
    // Room for the size the metadata gave and one byte more, so a file that grew since shows;
    // then up to one byte over the limit, so a file that grew past it is refused.
    std::string bytes(static_cast<std::size_t>(std::min(size, PREVIEW_LIMIT_BYTES)) + 1, '\0');
    ssize_t got = read_full(fd->get(), bytes.data(), bytes.size());
    // A full buffer that is still within the limit means the file grew past its metadata size, so
    // reading continues up to limit plus one. For example, metadata size 10 gives an 11-byte
    // buffer; if all 11 bytes arrive, reading goes on, and a total over the limit is refused. When
    // size already reached the limit, the buffer is limit plus one and this branch is skipped.
    if (got == static_cast<ssize_t>(bytes.size()) && bytes.size() <= PREVIEW_LIMIT_BYTES) {
        std::size_t have = bytes.size();
        bytes.resize(PREVIEW_LIMIT_BYTES + 1);
        ssize_t more = read_full(fd->get(), bytes.data() + have, bytes.size() - have);
        got = more < 0 ? -1 : static_cast<ssize_t>(have) + more;
    }
    if (got < 0)
        return std::unexpected(std::string(PREVIEW_READ_FAILED));
    if (static_cast<std::uint64_t>(got) > PREVIEW_LIMIT_BYTES)
        return std::unexpected(std::string(PREVIEW_TOO_LARGE));
    // The two extra bytes leave room for the closing quote and brace that read_local_file_data
    // adds.
    text.reserve(text.size() + sodium_base64_encoded_len(static_cast<std::size_t>(got), sodium_base64_VARIANT_ORIGINAL) + 2);
    append_base64(text, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::size_t>(got));
    return text;
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& canonical, std::uint64_t size, std::string text)
{
    if (size > FULL_READ_LIMIT_BYTES)
        return std::unexpected(full_read_too_large_message());
    auto fd = open_regular(canonical);
    if (!fd)
        return std::unexpected(fd.error() == EINVAL ? std::string(NOT_A_FILE) : fmt::format("Read error: {}", os_error_text(fd.error())));
    // Read and encode a chunk at a time straight into the answer, so the file's bytes are never
    // held whole beside their base64 form. A chunk is a multiple of 3 bytes: only the last one pads.
    constexpr std::size_t CHUNK = 3 * 1024 * 1024;
    text.reserve(text.size() + sodium_base64_encoded_len(static_cast<std::size_t>(size), sodium_base64_VARIANT_ORIGINAL) + 2);
    std::string chunk(CHUNK, '\0');
    std::uint64_t total = 0;
    for (;;) {
        // A read shorter than CHUNK ends the loop. A file whose length is an exact multiple of
        // CHUNK ends with a zero-byte read, which appends nothing.
        ssize_t got = read_full(fd->get(), chunk.data(), chunk.size());
        if (got < 0)
            return std::unexpected(fmt::format("Read error: {}", os_error_text(errno)));
        total += static_cast<std::uint64_t>(got);
        if (total > FULL_READ_LIMIT_BYTES) // the file grew while it was read
            return std::unexpected(full_read_too_large_message());
        append_base64(text, reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < chunk.size())
            break;
    }
    return text;
}

} // namespace

std::string full_read_too_large_message()
{
    // Integer division, so the limit is shown in whole MiB.
    return fmt::format("File is too large to read at once (the limit is {} MiB)", FULL_READ_LIMIT_BYTES / (1024 * 1024));
}

bool SelectedLocalFiles::contains(const std::string& canonical) const
{
    std::lock_guard guard(m_mutex);
    return m_paths.contains(canonical);
}

void SelectedLocalFiles::insert(std::string canonical)
{
    std::lock_guard guard(m_mutex);
    m_paths.insert(std::move(canonical));
}

std::size_t SelectedLocalFiles::size() const
{
    std::lock_guard guard(m_mutex);
    return m_paths.size();
}

nlohmann::ordered_json to_json(const LocalFileMetadata& metadata)
{
    // Keys come out in this order. record_prefix depends on this object's text ending with its
    // brace.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["path"] = metadata.path;
    record["name"] = metadata.name;
    record["mediaType"] = metadata.media_type;
    record["size"] = metadata.size;
    record["lastModified"] = metadata.last_modified;
    return record;
}

// For example, errno 2 on Linux gives "No such file or directory (os error 2)".
std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string_view media_type_for(const std::filesystem::path& path)
{
    // extension() keeps only the last suffix with its dot, so "a.tar.gz" gives ".gz". A name such
    // as ".bashrc" has no extension.
    std::string extension = path.extension().string();
    if (extension.empty())
        return OCTET_STREAM;
    extension.erase(0, 1); // the dot
    // Extensions of one character or of more than eight, or that are not valid UTF-8, never match,
    // so files ending in ".c" are octet streams.
    if (extension.size() <= 1 || extension.size() > 8 || !valid_utf8(extension))
        return OCTET_STREAM;
    // Only ASCII capitals are folded, so "PNG" finds image/png.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& entry : MEDIA_TYPES)
        if (entry.extension == extension)
            return entry.type;
    return OCTET_STREAM;
}

std::string display_name(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    // An empty file name, or one that is not valid UTF-8, is shown as "file".
    if (name.empty() || !valid_utf8(name))
        return "file";
    return name;
}

std::uint64_t unix_millis(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Times before 1970 clamp to 0, and seconds too large to scale clamp to the maximum. Otherwise
    // 1 s and 500000000 ns give 1500.
    if (seconds < 0)
        return 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    auto whole = static_cast<std::uint64_t>(seconds);
    if (whole > MAX / 1000)
        return MAX;
    return whole * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::expected<std::vector<std::string>, std::string> grant_picked_files(SelectedLocalFiles& grants, const std::vector<std::string>& entries)
{
    std::vector<std::string> picked;
    // The object from grants.lock() lives for the whole loop, and entries go in through
    // insert_locked. An entry that fails ends the call with its error, but entries inserted before
    // it stay in grants.
    auto lock = grants.lock();
    for (const auto& entry : entries) {
        if (entry.find('\0') != std::string::npos)
            return std::unexpected(std::string(PATH_HAS_NUL));
        std::error_code error;
        // canonical resolves links and relative parts, so the grant is keyed on the real file. The
        // picked list still returns each entry as it was given, converted to valid UTF-8.
        auto canonical = std::filesystem::canonical(entry, error);
        if (error)
            return std::unexpected(os_error_text(error.value()));
        struct stat info { };
        if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::unexpected(std::string(NOT_A_FILE));
        grants.insert_locked(canonical.string());
        picked.push_back(util::utf8_lossy(entry));
    }
    return picked;
}

std::expected<std::filesystem::path, std::string> selected_file_path(const SelectedLocalFiles& grants, std::string_view path)
{
    // The system calls would read such a path only up to the NUL, which could name a granted file.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(std::string(PATH_HAS_NUL));
    std::error_code error;
    // Any canonicalisation error, such as a deleted file, is reported as no longer available. A
    // link or relative path that resolves to a granted file is accepted.
    auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(std::string(NO_LONGER_AVAILABLE));
    if (!grants.contains(canonical.string()))
        return std::unexpected(std::string(NOT_SELECTED));
    return canonical;
}

std::expected<LocalFileMetadata, std::string> local_file_metadata(std::string_view path, const std::filesystem::path& canonical)
{
    struct stat info { };
    if (::stat(canonical.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Metadata error: {}", os_error_text(errno)));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string(NOT_A_FILE));
    LocalFileMetadata metadata;
    // The path is echoed as the caller sent it, while name and media type come from the resolved
    // file. A link therefore reports its target's name.
    metadata.path = std::string(path);
    metadata.name = display_name(canonical);
    metadata.media_type = std::string(media_type_for(canonical));
    metadata.size = static_cast<std::uint64_t>(info.st_size);
    metadata.last_modified = unix_millis(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    return metadata;
}

std::expected<std::string, std::string> read_local_file_data(std::string_view path, bool preview, const SelectedLocalFiles& grants)
{
    auto canonical = selected_file_path(grants, path);
    if (!canonical)
        return std::unexpected(canonical.error());
    auto metadata = local_file_metadata(path, *canonical);
    if (!metadata)
        return std::unexpected(metadata.error());
    // A preview is refused on its metadata size before any open. read_preview still checks again
    // against the bytes actually read.
    if (preview && metadata->size > PREVIEW_LIMIT_BYTES)
        return std::unexpected(std::string(PREVIEW_TOO_LARGE));

    // read_whole applies its own size limit. Both readers append base64 after the same prefix.
    auto text = preview ? read_preview(*canonical, metadata->size, record_prefix(*metadata)) : read_whole(*canonical, metadata->size, record_prefix(*metadata));
    // Only a successful read is closed off; an error string passes through unchanged.
    if (text)
        *text += "\"}";
    return text;
}

} // namespace vantorix::local_files
