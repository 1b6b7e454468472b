// Escape races: while one thread writes (or removes) beneath the project folder, another keeps
// swapping a directory on the path for a symbolic link to outside. Nothing outside may ever be
// created, changed or removed.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <thread>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files_fixture.h"

namespace vantorix::project_files::testing {
namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 10000;

// A folder in memory when there is one: ten thousand flushed writes on a disk would take long.
class RaceDir {
public:
    RaceDir()
    {
        std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) + "/vantorix-race-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~RaceDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Exchanges `name` beneath root with one of the links, atomically, until stopped.
class Swapper {
public:
    Swapper(const fs::path& root, std::string name, std::vector<std::string> links)
        : m_thread([this, root, name = std::move(name), links = std::move(links)] {
            std::minstd_rand random(42);
            auto target = (root / name).string();
            while (!m_stop.load(std::memory_order_relaxed)) {
                auto other = (root / links[random() % links.size()]).string();
                if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
                    m_swaps.fetch_add(1, std::memory_order_relaxed);
            }
        })
    {
    }
    ~Swapper() { stop(); }
    std::uint64_t stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_swaps.load();
    }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<std::uint64_t> m_swaps { 0 };
    std::thread m_thread;
};

// An outside tree with content at several depths, as the canary.
void make_outside(const fs::path& out)
{
    fs::create_directories(out / "b" / "deeper");
    write_file(out / "canary", "outside");
    write_file(out / "b" / "f0.txt", "outside f0");
    write_file(out / "b" / "deeper" / "x", "deep");
}

class EscapeRace : public ::testing::TestWithParam<beneath::Resolution> {
protected:
    void SetUp() override
    {
        if (GetParam() == beneath::Resolution::Kernel && !beneath::kernel_resolution_available())
            GTEST_SKIP() << "openat2 is refused here; the walk covers this machine";
        beneath::set_resolution(GetParam());
    }
    void TearDown() override { beneath::set_resolution(beneath::Resolution::Automatic); }
};

TEST_P(EscapeRace, WritesNeverLeaveTheRoot)
{
    RaceDir dir;
    auto root = dir.path() / "p";
    auto out = dir.path() / "out";
    make_outside(out);
    fs::create_directories(root / "a");
    fs::create_directory_symlink("../out", root / "rel");
    fs::create_directory_symlink(out, root / "abs");
    auto before = snapshot(out);

    int written = 0;
    {
        Swapper swapper(root, "a", { "rel", "abs" });
        for (int round = 0; round < ROUNDS; ++round) {
            auto path = (root / "a" / "b" / fmt::format("f{}.txt", round % 4)).string();
            ordered_json request { { "type", round % 3 == 0 ? "file_append" : "file_write" }, { "path", path },
                { "content", fmt::format("round {}", round) }, { "is_base64", false }, { "allowed_root", root.string() } };
            auto result = dispatch_desktop_file_request(request);
            written += result.has_value();
            if (!result)
                ASSERT_TRUE(result.error().starts_with("Mkdir error: ") || result.error().starts_with("Open error: ")) << result.error();
        }
        EXPECT_GT(swapper.stop(), 0u);
    }
    EXPECT_EQ(snapshot(out), before);
    EXPECT_GT(written, 0) << "writes into the real directory still succeed between swaps";
}

TEST(RemovalRace, RemovalNeverFollowsALinkSwappedIn)
{
    RaceDir dir;
    auto root = dir.path() / "p";
    auto out = dir.path() / "out";
    make_outside(out);
    fs::create_directories(root);
    auto before = snapshot(out);

    // Each round builds the tree afresh (with no swapper running, so the set-up itself never
    // writes through the link), then removes it while "sub" keeps being exchanged with a link to
    // the outside tree.
    auto tree = root / "tree";
    int removed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::error_code ignored;
        fs::remove_all(tree, ignored); // never follows links either
        fs::create_directories(tree / "sub" / "b");
        write_file(tree / "sub" / "b" / "f0.txt", "inside");
        write_file(tree / "sub" / "canary", "inside");
        fs::create_directory_symlink(out, tree / "link");
        fs::create_directory_symlink("../../out", tree / "rel");
        Swapper swapper(tree, "sub", { "link", "rel" });
        auto result = dispatch_desktop_file_request({ { "type", "file_remove" }, { "path", tree.string() } });
        swapper.stop();
        removed += result.has_value();
        if (!result)
            ASSERT_TRUE(result.error().starts_with("Remove error: ")) << result.error();
    }
    EXPECT_EQ(snapshot(out), before);
    EXPECT_GT(removed, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, EscapeRace, ::testing::Values(beneath::Resolution::Kernel, beneath::Resolution::Walk),
    [](const auto& info) { return info.param == beneath::Resolution::Kernel ? std::string("Openat2") : std::string("Walk"); });

} // namespace
} // namespace vantorix::project_files::testing
