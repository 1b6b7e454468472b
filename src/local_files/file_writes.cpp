#include "local_files/file_writes.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "local_files/local_files.h"
#include "local_files/local_files_log.h"
#include "runtime/unique_fd.h"
#include "util/uuid.h"

namespace vantorix::local_files {

std::expected<void, int> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how)
{
    auto directory = target.parent_path();
    auto temporary = directory / (std::string(how.temp_prefix) + util::Uuid::new_v4().hyphenated() + ".tmp");
    runtime::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd)
        return std::unexpected(errno);

    auto fail = [&](int error) -> std::expected<void, int> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };
    if (!runtime::write_all(fd.get(), bytes))
        return fail(errno);
    if (::fsync(fd.get()) != 0)
        return fail(errno);
    if (!fd.close())
        return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(errno);

    // The rename is what makes the new content the file's; syncing the directory makes the rename
    // itself survive a crash. The content is in place either way, so a failure here is only logged.
    runtime::UniqueFd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0)
        local_files_log::logger()->warn("Could not sync the folder of a saved file: {}", os_error_text(errno));
    return {};
}

} // namespace vantorix::local_files
