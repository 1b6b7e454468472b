// Updates end to end in the real window: the Help menu's check against a local release server,
// and the whole flow from the first prompt to the installer, with the development build's dialog
// record and scripted answers standing in for the person, and a stand-in pkexec first on PATH.

#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "harness.h"
#include "support/minisign_signer.h"

namespace vantorix::e2e {
namespace {

// A release server on loopback: the manifest and one signed package.
class ReleaseServer {
public:
    ReleaseServer()
    {
        m_server.Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            response.set_content(m_manifest, "application/json");
        });
        m_server.Get("/packages/vantorix-desktop.deb", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            response.set_content(m_package, "application/vnd.debian.binary-package");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~ReleaseServer()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/desktop/latest.json", m_port); }
    void publish(const std::string& version, const testing::MinisignSigner& signer)
    {
        publish_file(version, "package " + version + std::string(3'000'000, 'x'), signer);
    }
    void publish_file(const std::string& version, std::string package, const testing::MinisignSigner& signer)
    {
        std::lock_guard lock(m_mutex);
        m_package = std::move(package);
        m_manifest = fmt::format(R"({{"version":"{}","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{{"linux-x86_64":{{"url":"http://127.0.0.1:{}/packages/vantorix-desktop.deb","signature":"{}"}}}}}})",
            version, m_port, signer.signature_base64(m_package, "timestamp:1700000000\tfile:vantorix-desktop.deb\tversion:" + version));
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::string m_manifest = R"({"version":"1.0.0","platforms":{}})";
    std::string m_package;
};

class UpdatesTest : public ::testing::Test {
protected:
    // The dialogs recorded so far, one JSON object each.
    std::vector<ordered_json> dialogs() const
    {
        std::vector<ordered_json> lines;
        std::istringstream text(read_text(record));
        for (std::string line; std::getline(text, line);)
            lines.push_back(ordered_json::parse(line));
        return lines;
    }
    std::vector<std::string> dialog_titles() const
    {
        std::vector<std::string> titles;
        for (const auto& dialog : dialogs())
            titles.push_back(dialog["title"]);
        return titles;
    }
    // Waits for the record to hold count dialogs, woken by changes to its folder.
    bool wait_dialog_count(std::size_t count, std::chrono::milliseconds timeout = 60s)
    {
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0)
            return false;
        ::inotify_add_watch(watch, record.parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        bool done = false;
        while (!(done = dialogs().size() >= count)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd descriptor { watch, POLLIN, 0 };
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) > 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) > 0) { }
            }
        }
        ::close(watch);
        return done;
    }

    TempDir home;
    WebApp web;
    ReleaseServer server;
    std::filesystem::path record = home.path() / "update-dialogs.jsonl";
};

TEST_F(UpdatesTest, HelpCheckForUpdatesWithNoUpdateShowsNoUpdates)
{
    web.page("/", "report('loaded', true);");
    Desktop desktop(home.path(),
        { .dev_url = web.localhost_url("/"), .env = { { "VANTORIX_UPDATE_URL", server.endpoint() }, { "VANTORIX_UPDATE_DIALOG_RECORD", record.string() } } });
    ASSERT_TRUE(web.wait_report("loaded")) << desktop.log_text();
    ASSERT_TRUE(desktop.wait_log("No updates available (auto-check)")) << desktop.log_text();
    EXPECT_TRUE(desktop.wait_log("Running update check on launch"));

    // Help → Check for Updates… from the keyboard, as a person would.
    std::string window = shell_output("timeout 30 xdotool search --sync --onlyvisible --name '^Vantorix$' 2>/dev/null | head -n 1");
    ASSERT_FALSE(window.empty()) << "main window not found";
    shell_output("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
    shell_output("xdotool key --clearmodifiers --delay 400 alt+h Return");

    ASSERT_TRUE(desktop.wait_log("Update check requested from the menu")) << desktop.log_text();
    ASSERT_TRUE(wait_dialog_count(1)) << desktop.log_text();
    auto shown = dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].dump(), R"({"title":"No Updates","message":"You're running the latest version.","kind":"info","buttons":["OK"]})");

    // The real dialog is on screen with that title; OK closes it.
    std::string dialog = shell_output("timeout 20 xdotool search --sync --onlyvisible --name '^No Updates$' 2>/dev/null | head -n 1");
    ASSERT_FALSE(dialog.empty()) << "the No Updates dialog is not on screen";
    shell_output("xdotool windowactivate --sync " + dialog + " 2>/dev/null; xdotool key --clearmodifiers Return");
}

TEST_F(UpdatesTest, ADevelopmentCopyDownloadsAndVerifiesThenCannotInstallItselfAndTheNextStartSaysSo)
{
    testing::MinisignSigner signer;
    server.publish("9.0.0", signer);
    // pkexec must never be reached: this copy was not installed from the package.
    auto bin = home.path() / "bin";
    write_text(bin / "pkexec", fmt::format("#!/bin/sh\necho \"$@\" >> {}\nexit 0\n", (home.path() / "pkexec-calls").string()));
    ::chmod((bin / "pkexec").c_str(), 0755);
    web.page("/", "report('loaded', true);");
    std::map<std::string, std::string> env = {
        { "VANTORIX_UPDATE_URL", server.endpoint() },
        { "VANTORIX_UPDATE_PUBKEY", signer.public_key_base64() },
        { "VANTORIX_UPDATE_DIALOG_RECORD", record.string() },
        { "VANTORIX_UPDATE_DIALOG_ANSWERS", "Download,Install now,OK,OK" },
        { "PATH", bin.string() + ":" + std::string(std::getenv("PATH")) },
    };
    {
        Desktop desktop(home.path(), { .dev_url = web.localhost_url("/"), .env = env });
        ASSERT_TRUE(wait_dialog_count(3)) << desktop.log_text();
        EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Update did not finish" }));
        EXPECT_TRUE(desktop.wait_log("Update available: 9.0.0"));
        EXPECT_TRUE(desktop.wait_log("Desktop update installation failed: This copy of Vantorix Desktop")) << desktop.log_text();
        EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/com.vantorix.desktop/pending-desktop-update.json"));
        desktop.signal(SIGTERM);
        desktop.wait_exit();
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "pkexec-calls"));

    // The next start, still the same version, tells the user the update did not finish.
    Desktop again(home.path(), { .dev_url = web.localhost_url("/"), .env = env });
    ASSERT_TRUE(wait_dialog_count(4)) << again.log_text();
    auto shown = dialogs();
    EXPECT_EQ(shown[3]["title"], "Update needs another attempt");
    EXPECT_TRUE(std::string(shown[3]["message"]).starts_with("The update to 9.0.0 did not finish. This app is still version "));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/com.vantorix.desktop/pending-desktop-update.json"));
}

// A real installation: this build packaged, installed with dpkg, then replaced by a newer package
// through the updater and a stand-in pkexec that runs what it is given (the test runs as root).
// The newer package holds the same program with its version text changed in place, since
// building the program a second time would take longer than the test should.
TEST_F(UpdatesTest, ReplacesTheInstalledPackageAndTheNextStartVerifiesTheUpdate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a package needs root";
    if (shell_output("dpkg-query -W -f='${Status}' vantorix-desktop 2>/dev/null").find("installed") != std::string::npos)
        GTEST_SKIP() << "vantorix-desktop is installed on this machine; not replacing it";

    auto packages = home.path() / "packages";
    std::string built = shell_output(fmt::format("'{}/scripts/package' --dev --no-check --build-dir '{}' --output '{}' 2>{}", VANTORIX_SOURCE_DIR,
        VANTORIX_BUILD_DIR, packages.string(), (home.path() / "package.log").string()));
    ASSERT_TRUE(std::filesystem::exists(built)) << read_text(home.path() / "package.log");
    std::string version = shell_output(fmt::format("dpkg-deb -f '{}' Version", built));
    ASSERT_EQ(version.size(), 5u) << "the version text is patched in place: " << version;
    std::string newer_version = version.substr(0, 4) + char(version[4] + 1);

    // The newer package: the version in its control file and in the program itself.
    auto tree = home.path() / "newer";
    ASSERT_EQ(shell_output(fmt::format("dpkg-deb -R '{}' '{}' && echo ok", built, tree.string())), "ok");
    std::string program = read_text(tree / "usr/bin/vantorix-desktop");
    std::string from(version + '\0'), to(newer_version + '\0');
    std::size_t replaced = 0;
    for (auto at = program.find(from); at != std::string::npos; at = program.find(from, at + to.size()), ++replaced)
        program.replace(at, from.size(), to);
    ASSERT_GE(replaced, 1u);
    write_text(tree / "usr/bin/vantorix-desktop", program);
    ::chmod((tree / "usr/bin/vantorix-desktop").c_str(), 0755);
    std::string control = read_text(tree / "DEBIAN/control");
    control.replace(control.find("Version: " + version), 9 + version.size(), "Version: " + newer_version);
    write_text(tree / "DEBIAN/control", control);
    shell_output(fmt::format("cd '{0}' && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums", tree.string()));
    auto newer = packages / "newer.deb";
    ASSERT_EQ(shell_output(fmt::format("dpkg-deb --root-owner-group --build '{}' '{}' >/dev/null && echo ok", tree.string(), newer.string())), "ok");

    ASSERT_EQ(shell_output(fmt::format("dpkg -i '{}' >/dev/null 2>&1 && echo ok", built)), "ok");
    struct Purge {
        ~Purge() { shell_output("dpkg --purge vantorix-desktop >/dev/null 2>&1"); }
    } purge;

    testing::MinisignSigner signer;
    server.publish_file(newer_version, read_text(newer), signer);
    auto bin = home.path() / "bin";
    write_text(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
    ::chmod((bin / "pkexec").c_str(), 0755);
    web.page("/", "report('loaded', true);");
    Desktop desktop(home.path(),
        { .dev_url = web.localhost_url("/"),
            .env = {
                { "VANTORIX_UPDATE_URL", server.endpoint() },
                { "VANTORIX_UPDATE_PUBKEY", signer.public_key_base64() },
                { "VANTORIX_UPDATE_DIALOG_RECORD", record.string() },
                { "VANTORIX_UPDATE_DIALOG_ANSWERS", "Download,Install now" },
                { "PATH", bin.string() + ":" + std::string(std::getenv("PATH")) },
            },
            .executable = "/usr/bin/vantorix-desktop" });

    // The restart runs the installed program, which finds the receipt and confirms the version.
    ASSERT_TRUE(desktop.wait_log("Desktop update verified after restart: " + newer_version, 120s)) << desktop.log_text();
    EXPECT_EQ(shell_output("dpkg-query -W -f='${Version}' vantorix-desktop"), newer_version);
    EXPECT_EQ(dialog_titles(), (std::vector<std::string> { "Update Available", "Ready to install" }));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/com.vantorix.desktop/pending-desktop-update.json"));
}

} // namespace
} // namespace vantorix::e2e
