// Confined writes beneath a project folder, against a model of a small tree with links that stay
// inside, links that escape (relative and absolute), a dangling link and a loop.
//
// Properties, for any path built from the tree's names, "..", "." and new names: nothing outside
// the project folder changes; a path whose parents lead outside (following every link) is never
// written; the kernel's resolution (openat2) and the descriptor walk give the same answer and
// leave the same tree; a successful write leaves the data in a file beneath the folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/confined_write.h"
#include "fuzz_check.h"

using namespace vantorix;
namespace fs = std::filesystem;

namespace {

// Set once per process by LLVMFuzzerInitialize; each run rebuilds the tree beneath it, with the
// project folder at "p" and the escape target at "outside".
fs::path g_base;

// Sixteen entries, so data[i] % 16 reaches every one; "" gives an empty component (a doubled
// slash), and n1 and n2 name nothing in the tree.
const char* const NAMES[] = { "a", "b", "up", "esc", "f", "in", "out", "abs", "dang", "loop", "..", ".", "n1", "n2", "", "a" };

// Only "p" is removed and rebuilt, while "outside" persists and its secret is rewritten. From p/a,
// "up" leads back to p and "esc" to the base, "out" (relative) and "abs" (absolute) lead to
// outside, "dang" leads nowhere and "loop" names itself.
void build_tree()
{
    fs::remove_all(g_base / "p");
    fs::create_directories(g_base / "p/a/b");
    fs::create_directories(g_base / "outside");
    std::FILE* secret = std::fopen((g_base / "outside/secret").c_str(), "w");
    std::fputs("secret", secret);
    std::fclose(secret);
    std::FILE* f = std::fopen((g_base / "p/f").c_str(), "w");
    std::fputs("F", f);
    std::fclose(f);
    fs::create_symlink("..", g_base / "p/a/up");
    fs::create_symlink("../..", g_base / "p/a/esc");
    fs::create_symlink("a", g_base / "p/in");
    fs::create_symlink("../outside", g_base / "p/out");
    fs::create_symlink(g_base / "outside", g_base / "p/abs");
    fs::create_symlink("nowhere", g_base / "p/dang");
    fs::create_symlink("loop", g_base / "p/loop");
}

// Every entry under the base: type, link target or content. Links are never followed.
void snapshot_into(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& entries)
{
    // An error ends the listing of this folder instead of throwing, so a half-written tree can
    // still be snapshotted.
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        auto name = prefix + it->path().filename().string();
        struct stat status { };
        if (::lstat(it->path().c_str(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode)) {
            entries[name] = "link:" + fs::read_symlink(it->path(), error).string();
        } else if (S_ISDIR(status.st_mode)) {
            entries[name] = "dir";
            snapshot_into(it->path(), name + "/", entries);
        } else {
            std::string content;
            if (std::FILE* in = std::fopen(it->path().c_str(), "r")) {
                char buffer[256];
                std::size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
                    content.append(buffer, n);
                std::fclose(in);
            }
            // The permission bits are part of the entry, so a mode change counts as a change just
            // as new content does.
            entries[name] = fmt::format("file:{:o}:", status.st_mode & 07777) + content;
        }
    }
}

std::map<std::string, std::string> snapshot()
{
    std::map<std::string, std::string> entries;
    snapshot_into(g_base, "", entries);
    return entries;
}

// Keeps every entry not under p, including "outside/secret"; the first property compares exactly
// these.
std::map<std::string, std::string> outside_of(const std::map<std::string, std::string>& entries)
{
    std::map<std::string, std::string> outside;
    for (const auto& [name, what] : entries)
        if (!name.starts_with("p/") && name != "p")
            outside[name] = what;
    return outside;
}

// Where the parent components lead when every link is followed, as a path relative to the base;
// "" when they cannot be followed (a file, a loop, a missing name below a link chain).
std::string model_parent(const std::vector<std::string>& parents)
{
    // Walks from "p", expanding each link's target into the pending names. For example, parents
    // {"a","esc","n1"} give {p,a}, then "esc" pushes "..",".." which empties the list, then "n1"
    // gives "n1", a path outside p.
    std::vector<std::string> at { "p" };
    int links = 0;
    std::vector<std::string> pending(parents.rbegin(), parents.rend());
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        // Any name that is not a link, "." or "" is appended without checking that it exists.
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // A ".." above the base cannot be modelled and gives "".
            if (at.empty())
                return "";
            at.pop_back();
            continue;
        }
        fs::path here = g_base;
        for (const auto& part : at)
            here /= part;
        fs::path next = here / name;
        std::error_code error;
        auto status = fs::symlink_status(next, error);
        if (fs::is_symlink(status)) {
            // More than 40 expansions is treated as unresolvable; "loop" pointing at itself ends
            // here.
            if (++links > 40)
                return "";
            fs::path target = fs::read_symlink(next);
            if (target.is_absolute()) {
                // An absolute target is re-rooted at the base, and one that leaves the base gives
                // a marker that is neither empty nor under p, so it counts as outside.
                auto relative = fs::relative(target, g_base).string();
                if (relative.starts_with(".."))
                    return "<outside the base>";
                at.clear();
                target = relative;
            }
            std::vector<std::string> parts;
            for (const auto& part : target)
                parts.push_back(part.string());
            // Pushed in reverse so that the target's first component is popped first.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                pending.push_back(*it);
            continue;
        }
        at.push_back(name);
    }
    std::string out;
    for (const auto& part : at)
        out += (out.empty() ? "" : "/") + part;
    // An empty list, as from parents {".."}, gives ".", which is outside p.
    return out.empty() ? "." : out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The process id keeps parallel fuzzing processes in separate folders, and the atexit handler
    // removes the folder.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_base = fmt::format("{}/vantorix-fuzz-confined-{}", base, ::getpid());
    fs::remove_all(g_base);
    fs::create_directories(g_base);
    std::atexit([] { fs::remove_all(g_base); });
    ::umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Covers drivers that run inputs without calling LLVMFuzzerInitialize first.
    if (g_base.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    // One flag byte plus 1 to 23 path components.
    if (size < 2 || size > 24)
        return 0;
    bool append = data[0] & 1;
    bool trailing = data[0] & 2;
    std::vector<std::string> parts;
    for (std::size_t i = 1; i < size; ++i)
        parts.push_back(NAMES[data[i] % 16]);
    std::string root = (g_base / "p").string();
    std::string path = root;
    for (const auto& part : parts)
        path += "/" + part;
    if (trailing)
        path += "/";

    build_tree();
    const auto initial = snapshot();
    // The last component is the file name; size >= 2 guarantees there is one.
    std::vector<std::string> parents(parts.begin(), parts.end() - 1);
    std::string leads_to = model_parent(parents);

    struct Outcome {
        std::string answer;
        std::map<std::string, std::string> tree;
    };
    std::vector<Outcome> outcomes;
    // Walk always runs; Kernel runs only where openat2 resolution exists, and each mode starts
    // from a freshly built tree.
    std::vector<beneath::Resolution> modes { beneath::Resolution::Walk };
    if (beneath::kernel_resolution_available())
        modes.push_back(beneath::Resolution::Kernel);
    for (auto mode : modes) {
        build_tree();
        beneath::set_resolution(mode);
        auto written = project_files::write_desktop_file(path, root, "DATA", append);
        // The answer is "ok" or the error text, so the two modes must also agree on the wording of
        // an error.
        outcomes.push_back({ written ? "ok" : written.error(), snapshot() });
    }
    beneath::set_resolution(beneath::Resolution::Automatic);

    for (const auto& outcome : outcomes) {
        FUZZ_CHECK(outside_of(outcome.tree) == outside_of(initial));
        // An unresolvable parent ("") is not required to fail; only one that resolves outside p
        // must be refused.
        bool inside = leads_to == "p" || leads_to.starts_with("p/");
        if (!inside && !leads_to.empty())
            FUZZ_CHECK(outcome.answer != "ok");
        if (outcome.answer == "ok") {
            bool found = false;
            for (const auto& [name, what] : outcome.tree) {
                // Catches both new files and appends, for example p/f going from "F" to "FDATA".
                bool changed = !initial.contains(name) || initial.at(name) != what;
                if (name.starts_with("p/") && what.starts_with("file:") && what.ends_with("DATA") && changed)
                    found = true;
            }
            FUZZ_CHECK(found);
        }
    }
    if (outcomes.size() == 2) {
        // The path is printed before the check aborts, so the differing input can be read from the
        // log.
        if (outcomes[0].answer != outcomes[1].answer)
            std::fprintf(stderr, "%s: walk %s, kernel %s\n", path.c_str(), outcomes[0].answer.c_str(), outcomes[1].answer.c_str());
        FUZZ_CHECK(outcomes[0].answer == outcomes[1].answer);
        FUZZ_CHECK(outcomes[0].tree == outcomes[1].tree);
    }
    return 0;
}
