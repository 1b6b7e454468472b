#include "lifecycle/environment_identity.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "runtime/unique_fd.h"

#include "util/utf8.h"
#include "util/uuid.h"

namespace vantorix::environment_identity {

using runtime::UniqueFd;
using runtime::write_all;

namespace {

// A valid id file is 37 bytes; the cap only keeps a device or a huge file at the path from being
// read into memory.
constexpr std::size_t READ_LIMIT = 64 * 1024;

// "<what failed> "<path>": <system text> (os error <n>)", from errno as the failed call left it.
std::string os_error(std::string_view what, const std::filesystem::path& path, int error = errno)
{
    return fmt::format("{} \"{}\": {} (os error {})", what, path.string(), std::strerror(error), error);
}

// Length of the Unicode white-space character that ends at (or starts at) the edge of text, 0 if none.
std::size_t leading_space(std::string_view text)
{
    if (text.empty())
        return 0;
    auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    for (std::string_view space : { "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
             "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80" })
        if (text.starts_with(space))
            return space.size();
    // U+2000 to U+200A.
    if (text.size() >= 3 && text.starts_with("\xE2\x80") && static_cast<unsigned char>(text[2]) <= 0x8A)
        return 3;
    return 0;
}

std::size_t trailing_space(std::string_view text)
{
    // A white-space character is at most three bytes; try each possible start near the end.
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (leading_space(text.substr(text.size() - length)) == length)
            return length;
    return 0;
}

std::string_view trim(std::string_view text)
{
    while (auto n = leading_space(text))
        text.remove_prefix(n);
    while (auto n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path)
{
    // Non-blocking so that a FIFO at the path reads as empty instead of hanging the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(os_error("Could not open", path));
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error("Could not read", path));
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
        if (data.size() > READ_LIMIT)
            return std::unexpected(
                fmt::format("Could not read \"{}\": the file is larger than {} bytes", path.string(), READ_LIMIT));
    }
    if (util::utf8_lossy(data) != data)
        return std::unexpected(fmt::format("Could not read \"{}\": the file is not valid UTF-8 text", path.string()));
    return data;
}

} // namespace

std::expected<std::string, std::string> read_id(const std::filesystem::path& path)
{
    auto text = read_text(path);
    if (!text)
        return std::unexpected(text.error());
    auto uuid = util::Uuid::parse(trim(*text));
    if (!uuid)
        return std::unexpected(uuid.error());
    if (uuid->version() != 4)
        return std::unexpected(std::string("Invalid environment identity version"));
    return uuid->hyphenated();
}

std::expected<std::string, std::string> get_or_create_id(const std::filesystem::path& data_dir)
{
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error)
        return std::unexpected(os_error("Could not create the directory", data_dir, error.value()));

    auto id_path = data_dir / ID_FILE_NAME;
    struct stat info { };
    if (::stat(id_path.c_str(), &info) == 0)
        return read_id(id_path);
    if (errno != ENOENT)
        return std::unexpected(os_error("Could not inspect", id_path));

    // Create the whole file under a private name, then link it into place: the link either
    // succeeds or finds the winner of a concurrent creation, and a reader never sees a partial id.
    auto id = util::Uuid::new_v4().hyphenated();
    auto temporary = data_dir / (".environment-id-" + id);
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd)
            return std::unexpected(os_error("Could not create", temporary));
        if (!write_all(fd.get(), id + "\n"))
            return std::unexpected(os_error("Could not write", temporary));
        if (::fsync(fd.get()) != 0)
            return std::unexpected(os_error("Could not flush", temporary));
    }

    if (::link(temporary.c_str(), id_path.c_str()) != 0 && errno != EEXIST) {
        auto message = os_error("Could not link", id_path);
        // Nothing refers to the temporary file; leaving it would add one per failed call.
        ::unlink(temporary.c_str());
        return std::unexpected(message);
    }

    auto result = read_id(id_path);
    ::unlink(temporary.c_str());
    return result;
}

} // namespace vantorix::environment_identity
