#pragma once

// Confined resolution beneath a directory handle: the project folder is opened once, and every
// directory creation and file open below it is resolved so that no "..", absolute or relative
// symbolic link, nor a directory swapped for a link while we work, can lead outside it.
//
// The kernel does this itself with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). Sandboxes
// whose seccomp filters refuse openat2 (ENOSYS, EPERM) get a component-by-component walk over
// directory descriptors that keeps the same guarantees: ".." is taken from our own stack of
// descriptors, never by the kernel, and symbolic links are read and resolved by us.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/unique_fd.h"

namespace vantorix::beneath {

// An errno value; the operating system's text comes from os_error_text.
using Errno = int;

// "<system text> (os error <n>)".
std::string os_error_text(Errno error);

enum class Resolution {
    Automatic, // openat2, falling back to the walk when the kernel or a sandbox refuses it
    Kernel,    // openat2 only (tests)
    Walk,      // the descriptor walk only (tests)
};
// Process-wide choice; tests select one path to exercise it. Automatic by default.
void set_resolution(Resolution resolution);
Resolution resolution();
// Whether this kernel (and any sandbox around us) lets openat2 run.
bool kernel_resolution_available();

// Opens a directory as a path-only handle that serves as the base of confined resolution.
std::expected<runtime::UniqueFd, Errno> open_root(const std::string& path);

// Resolves the directory named by components (plain names, no "" and no ".") beneath root and
// returns a path-only handle on it. Symbolic links on the way are followed only while they stay
// beneath root. With create, missing directories are made one by one (platform default mode),
// each inside the directory handle just resolved. An escape fails with EXDEV; the last component
// itself may be a link that stays beneath the root.
std::expected<runtime::UniqueFd, Errno> resolve_directory(int root, const std::vector<std::string>& components, bool create);

// Opens name, a single component, inside the directory handle dir. A symbolic link in its place
// is never followed (ELOOP).
std::expected<runtime::UniqueFd, Errno> open_in(int dir, const std::string& name, int flags, mode_t mode);

} // namespace vantorix::beneath
