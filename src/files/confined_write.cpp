#include "files/confined_write.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "files/beneath.h"
#include "files/request_record.h"
#include "runtime/unique_fd.h"
#include "updates/update_safety.h"

namespace vantorix::project_files {

using beneath::Errno;
using beneath::os_error_text;
using runtime::UniqueFd;

namespace {

constexpr std::string_view OK_TEXT = R"({"ok":true})";
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr std::string_view NUL_IN_PATH = "path contains a NUL byte";

std::string error_with(std::string_view prefix, Errno error) { return fmt::format("{}{}", prefix, os_error_text(error)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Strict standard Base64 with padding: no whitespace, no missing or non-canonical padding.
std::expected<std::string, std::string> decode_base64(const std::string& text)
{
    if (sodium_init() < 0)
        return std::unexpected(std::string("Base64 decode error: decoder unavailable"));
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size()) {
        std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
        return std::unexpected(fmt::format("Base64 decode error: Invalid symbol or padding at offset {}", offset));
    }
    bytes.resize(length);
    return bytes;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The plain names of a path: separators and "." components dropped, ".." kept.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::string temporary_name()
{
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    std::string name = ".vantorix-write-";
    for (unsigned char byte : random)
        name += fmt::format("{:02x}", byte);
    return name + ".tmp";
}

std::expected<void, std::string> write_whole(UniqueFd fd, std::string_view data)
{
    if (!runtime::write_all(fd.get(), data))
        return std::unexpected(error_with("Write error: ", errno));
    if (!fd.close())
        return std::unexpected(error_with("Write error: ", errno));
    return {};
}

enum class Replaced { Done,
    NotPossible };

// Writes data to a new temporary file in dir, flushes it, and renames it over name, so the old
// content stays whole until the new one is complete. NotPossible when no file can be created in
// dir for lack of permission; the caller then writes in place.
std::expected<Replaced, std::string> replace_in(int dir, const std::string& name, std::string_view data, std::optional<mode_t> keep_mode)
{
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = temporary_name();
        fd.reset(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : NEW_FILE_MODE));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        if (keep_mode && (errno == EACCES || errno == EPERM || errno == EROFS))
            return Replaced::NotPossible;
        return std::unexpected(error_with("Open error: ", errno));
    }
    auto discard = [&](std::string message) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return std::unexpected(std::move(message));
    };
    if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0)
        return discard(error_with("Write error: ", errno));
    if (!runtime::write_all(fd.get(), data))
        return discard(error_with("Write error: ", errno));
    if (::fsync(fd.get()) != 0)
        return discard(error_with("Write error: ", errno));
    if (!fd.close())
        return discard(error_with("Write error: ", errno));
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        return discard(error_with("Write error: ", errno));
    // The rename is durable only once the directory is; the write has succeeded either way, so a
    // directory that cannot be synced (some file systems refuse it) is not an error.
    // The handle may be an O_PATH one, which cannot be synced: open the directory itself.
    if (UniqueFd synced(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); synced)
        ::fsync(synced.get());
    return Replaced::Done;
}

// Truncates and writes an open file in place: the only way for files a rename would change.
std::expected<void, std::string> write_in_place(UniqueFd fd, const struct stat& status, std::string_view data)
{
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (S_ISREG(status.st_mode) && ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected(error_with("Write error: ", errno));
    return write_whole(std::move(fd), data);
}

bool replaceable(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// The write of name inside the directory handle dir (beneath the root: the name is never
// followed). An existing file is opened first without truncation, so permission and kind
// errors are the ones an in-place open would give, and nothing is touched before the new content
// is complete. O_NONBLOCK keeps a FIFO without a reader from holding the thread forever.
std::expected<void, std::string> write_confined(int dir, const std::string& name, std::string_view data)
{
    auto existing = beneath::open_in(dir, name, O_WRONLY | O_NONBLOCK, 0);
    if (!existing) {
        if (existing.error() != ENOENT)
            return std::unexpected(error_with("Open error: ", existing.error()));
        auto replaced = replace_in(dir, name, data, std::nullopt);
        if (!replaced)
            return std::unexpected(replaced.error());
        return {};
    }
    struct stat status { };
    if (::fstat(existing->get(), &status) != 0)
        return std::unexpected(error_with("Open error: ", errno));
    if (replaceable(status)) {
        auto replaced = replace_in(dir, name, data, status.st_mode & 07777);
        if (!replaced)
            return std::unexpected(replaced.error());
        if (*replaced == Replaced::Done)
            return {};
    }
    return write_in_place(std::move(*existing), status, data);
}

// Creates path and its missing ancestors with mode 0777 before the umask; existing directories
// are fine.
std::expected<void, Errno> create_directories(const std::string& path)
{
    if (path.empty())
        return {};
    struct stat status { };
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return {};
        return std::unexpected(EEXIST);
    }
    auto slash = path.find_last_not_of('/');
    if (slash != std::string::npos) {
        auto parent_end = path.rfind('/', slash);
        if (parent_end != std::string::npos && parent_end > 0) {
            if (auto made = create_directories(path.substr(0, parent_end)); !made)
                return made;
        }
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int error = errno;
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            return {};
        return std::unexpected(error);
    }
    return {};
}

// The parent of a path as given ("" when there is none to create) and its last name.
std::pair<std::string, std::string> split_parent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return { "", trimmed };
    if (slash == 0)
        return { "/", trimmed.substr(1) };
    return { trimmed.substr(0, slash), trimmed.substr(slash + 1) };
}

// Without a root the path is used as given and links are followed: a link's target is replaced,
// never the link. Where the file lives is found from the path (its link target resolved), and
// only used when that directory entry is still the very file we opened.
std::expected<void, std::string> write_unconfined(const std::string& path, std::string_view data)
{
    UniqueFd existing(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!existing) {
        int error = errno;
        struct stat link { };
        if (error != ENOENT)
            return std::unexpected(error_with("Open error: ", error));
        auto [parent, name] = split_parent(path);
        bool plain_name = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
        // A dangling link is written through, as an open with create would: its target is made.
        // A trailing separator names a directory: the same open answers with its error.
        if (!plain_name || path.ends_with('/') || ::lstat(path.c_str(), &link) == 0) {
            UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE));
            if (!created)
                return std::unexpected(error_with("Open error: ", errno));
            return write_whole(std::move(created), data);
        }
        UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return std::unexpected(error_with("Open error: ", errno));
        auto replaced = replace_in(dir.get(), name, data, std::nullopt);
        if (!replaced)
            return std::unexpected(replaced.error());
        return {};
    }
    struct stat status { };
    if (::fstat(existing.get(), &status) != 0)
        return std::unexpected(error_with("Open error: ", errno));
    if (replaceable(status)) {
        std::string where = path;
        struct stat link { };
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char resolved[PATH_MAX];
            where = ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
        }
        auto [parent, name] = split_parent(where);
        UniqueFd dir(where.empty() ? -1 : ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat entry { };
        if (dir && !name.empty() && ::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == status.st_dev
            && entry.st_ino == status.st_ino) {
            auto replaced = replace_in(dir.get(), name, data, status.st_mode & 07777);
            if (!replaced)
                return std::unexpected(replaced.error());
            if (*replaced == Replaced::Done)
                return {};
        }
    }
    return write_in_place(std::move(existing), status, data);
}

std::expected<void, std::string> append_to(UniqueFd fd, std::string_view data) { return write_whole(std::move(fd), data); }

} // namespace

bool is_blank(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xC0 && lead < 0xE0 && i + 1 < text.size()) {
            c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && i + 2 < text.size()) {
            c = ((lead & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            length = 3;
        } else if (lead >= 0x80) {
            return false;
        }
        if (!is_white_space(c))
            return false;
        i += length;
    }
    return true;
}

std::expected<void, std::string> write_desktop_file(const std::string& path, const std::optional<std::string>& root,
    std::string_view data, bool append)
{
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation)
        return std::unexpected(operation.error());

    if (root && !is_blank(*root)) {
        if (!root->starts_with('/') || path.empty() || !path.starts_with('/'))
            return std::unexpected(std::string(ABSOLUTE_PATHS_REQUIRED));
        auto root_parts = components(*root);
        auto path_parts = components(path);
        bool beneath = path_parts.size() >= root_parts.size() && std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
        if (!beneath)
            return std::unexpected(fmt::format("{}{}", OUTSIDE_PREFIX, path));
        std::vector<std::string> rest(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), path_parts.end());
        if (rest.empty() || std::find(rest.begin(), rest.end(), "..") != rest.end())
            return std::unexpected(fmt::format("{}{}", OUTSIDE_PREFIX, path));

        auto root_fd = beneath::open_root(*root);
        if (!root_fd)
            return std::unexpected(fmt::format("Allowed root error: could not open project folder '{}': {}", *root,
                has_nul(*root) ? std::string(NUL_IN_PATH) : os_error_text(root_fd.error())));
        if (has_nul(path))
            return std::unexpected(fmt::format("Open error: {}", NUL_IN_PATH));

        // A trailing separator (or a final ".") names a directory, which a write cannot make into
        // a file: answer as the open of such a path does, before anything is created.
        if (path.ends_with('/') || path.ends_with("/."))
            return std::unexpected(error_with("Open error: ", EISDIR));

        std::string name = std::move(rest.back());
        rest.pop_back();
        auto parent = beneath::resolve_directory(root_fd->get(), rest, true);
        if (!parent)
            return std::unexpected(error_with("Mkdir error: ", parent.error()));
        if (append) {
            auto fd = beneath::open_in(parent->get(), name, O_WRONLY | O_APPEND | O_CREAT, NEW_FILE_MODE);
            if (!fd)
                return std::unexpected(error_with("Open error: ", fd.error()));
            return append_to(std::move(*fd), data);
        }
        return write_confined(parent->get(), name, data);
    }

    if (has_nul(path))
        return std::unexpected(fmt::format("Open error: {}", NUL_IN_PATH));
    auto [parent, name] = split_parent(path);
    if (!parent.empty()) {
        if (auto made = create_directories(parent); !made)
            return std::unexpected(error_with("Mkdir error: ", made.error()));
    }
    if (append) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, NEW_FILE_MODE));
        if (!fd)
            return std::unexpected(error_with("Open error: ", errno));
        return append_to(std::move(fd), data);
    }
    return write_unconfined(path, data);
}

std::expected<std::string, std::string> handle_file_write(std::string_view request_json, bool append)
{
    auto invalid = [](const std::string& message) { return std::unexpected(fmt::format("{}{}", record::INVALID_JSON_PREFIX, message)); };
    auto request = record::parse_object(request_json);
    if (!request)
        return invalid(request.error());
    auto path = record::required_string(*request, "path");
    if (!path)
        return invalid(path.error());
    auto content = record::required_string(*request, "content");
    if (!content)
        return invalid(content.error());
    auto root = record::optional_string(*request, "allowed_root");
    if (!root)
        return invalid(root.error());
    auto is_base64 = record::optional_bool(*request, "is_base64");
    if (!is_base64)
        return invalid(is_base64.error());

    std::string data;
    if (is_base64->value_or(false)) {
        auto decoded = decode_base64(*content);
        if (!decoded)
            return std::unexpected(decoded.error());
        data = std::move(*decoded);
    } else {
        data = std::move(*content);
    }
    if (auto written = write_desktop_file(*path, *root, data, append); !written)
        return std::unexpected(written.error());
    return std::string(OK_TEXT);
}

} // namespace vantorix::project_files
