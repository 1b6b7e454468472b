#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "lifecycle/temp_dir.h"
#include "support/log_capture.h"
#include "support/minisign_signer.h"
#include "updates/update_flow.h"
#include "updates/update_safety.h"
#include "updates/updater.h"

namespace {

using namespace vantorix::updates;
using namespace std::chrono_literals;
using vantorix::testing::LogCapture;
using vantorix::testing::MinisignSigner;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::write_file;
namespace update_safety = vantorix::update_safety;

const std::string NOT_CHANGED = "Your current app has not been changed. Choose Help > Check for Updates to try again.";

// The release server: a manifest and the packages it names, signed with a test key.
class ReleaseServer {
public:
    explicit ReleaseServer(const MinisignSigner& signer)
        : m_signer(signer)
    {
        m_server.Get("/desktop/latest.json", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_manifest_requests;
            m_cache_control = request.get_header_value("cache-control");
            response.status = m_manifest_status;
            response.set_content(m_manifest, "application/json");
        });
        m_server.Get(R"(/packages/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_downloads;
            m_download_cache_control = request.get_header_value("cache-control");
            auto it = m_packages.find(request.matches[1]);
            if (it == m_packages.end()) {
                response.status = 404;
                return;
            }
            response.set_content(it->second, "application/vnd.debian.binary-package");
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

    // Publishes version with a package of its own; signature_content replaces what is signed.
    void publish(const std::string& version, std::optional<std::string> signature_content = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        std::string name = fmt::format("vantorix-desktop_{}_amd64.deb", version);
        std::string content = fmt::format("package {} ", version) + std::string(100000, 'x');
        m_packages[name] = content;
        std::string signature = m_signer.signature_base64(signature_content.value_or(content),
            fmt::format("timestamp:1700000000\tfile:{}\tversion:{}", name, version));
        m_manifest = fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{{"{}":{{"url":"http://127.0.0.1:{}/packages/{}","signature":"{}"}}}}}})",
            version, platform_key(), m_port, name, signature);
        m_manifest_status = 200;
    }
    void withdraw()
    {
        std::lock_guard lock(m_mutex);
        m_manifest = R"({"version":"1.0.4","platforms":{}})";
        m_manifest_status = 200;
    }
    void fail(int status)
    {
        std::lock_guard lock(m_mutex);
        m_manifest_status = status;
        m_manifest = "broken";
    }
    void remove_packages()
    {
        std::lock_guard lock(m_mutex);
        m_packages.clear();
    }
    int manifest_requests()
    {
        std::lock_guard lock(m_mutex);
        return m_manifest_requests;
    }
    int downloads()
    {
        std::lock_guard lock(m_mutex);
        return m_downloads;
    }
    std::string cache_control()
    {
        std::lock_guard lock(m_mutex);
        return m_cache_control;
    }
    std::string download_cache_control()
    {
        std::lock_guard lock(m_mutex);
        return m_download_cache_control;
    }

private:
    const MinisignSigner& m_signer;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::string m_manifest = R"({"version":"1.0.4","platforms":{}})";
    int m_manifest_status = 200;
    std::map<std::string, std::string> m_packages;
    int m_manifest_requests = 0;
    int m_downloads = 0;
    std::string m_cache_control;
    std::string m_download_cache_control;
};

// The dialog service double: records every dialog and answers from a script. A hook per title
// runs before the answer, to change the world between the prompts.
class ScriptedPrompts final : public UpdatePrompts {
public:
    std::vector<UpdateDialog> shown;
    std::deque<bool> answers;
    std::map<std::string, std::function<void()>> before_answer;
    bool cancel_download = false;
    int progress_updates = 0;

    bool ask(const UpdateDialog& dialog) override
    {
        shown.push_back(dialog);
        if (auto hook = before_answer.find(dialog.title); hook != before_answer.end())
            hook->second();
        if (answers.empty())
            return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::unique_ptr<DownloadProgressView> download_progress(const std::string&) override
    {
        struct View final : DownloadProgressView {
            ScriptedPrompts& owner;
            explicit View(ScriptedPrompts& owner)
                : owner(owner)
            {
            }
            void update(std::uint64_t, std::optional<std::uint64_t>) override { ++owner.progress_updates; }
            bool cancelled() const override { return owner.cancel_download; }
        };
        return std::make_unique<View>(*this);
    }
    std::vector<std::string> titles() const
    {
        std::vector<std::string> titles;
        for (const auto& dialog : shown)
            titles.push_back(dialog.title);
        return titles;
    }
};

// The real updater, with the package database and the installer replaced: the running
// "executable" is listed as owned by our package, and the installer is a script that records
// its arguments and answers with the status in a file.
class PlatformUnderTest final : public UpdaterPlatform {
public:
    PlatformUnderTest(const TempDir& dir, const ReleaseServer& server, const MinisignSigner& signer)
        : m_dir(dir)
    {
        std::filesystem::create_directories(dir / "dpkg");
        write_file(dir / "vantorix-desktop", "binary");
        write_file(dir / "dpkg" / "vantorix-desktop.list", "/.\n/usr/bin/vantorix-desktop\n" + (dir / "vantorix-desktop").string() + "\n");
        write_file(dir / "installer-status", "0");
        write_file(dir / "pkexec", fmt::format("#!/bin/sh\necho \"$@\" >> {0}/installer-calls\nexit $(cat {0}/installer-status)\n", dir.path().string()));
        std::filesystem::permissions(dir / "pkexec", std::filesystem::perms::owner_all);

        UpdaterSettings settings;
        settings.endpoint = server.endpoint();
        settings.public_key = signer.public_key_base64();
        settings.current_version = "1.0.4";
        settings.data_dir = dir / "data";
        settings.installer = (dir / "pkexec").string();
        settings.dpkg_info_dir = dir / "dpkg";
        settings.executable = dir / "vantorix-desktop";
        m_updater.emplace(settings, nullptr);
    }

    std::expected<std::optional<UpdateRelease>, std::string> check(const Headers& headers, std::chrono::seconds timeout) override
    {
        return m_updater->check(headers, timeout);
    }
    std::expected<DownloadedPackage, DownloadFailure> download(const UpdateRelease& release, const ProgressCallback& progress) override
    {
        last_release = release;
        return m_updater->download(release, progress);
    }
    std::expected<void, std::string> verify(const UpdateRelease& release, const DownloadedPackage& package) override
    {
        return m_updater->verify(release, package);
    }
    std::expected<void, std::string> install(const DownloadedPackage& package) override
    {
        installed_file_existed = std::filesystem::exists(package.path());
        return m_updater->install(package);
    }
    void restart() override { ++restarts; }

    std::string installer_calls() const { return read_file(m_dir / "installer-calls"); }
    void installer_fails() { write_file(m_dir / "installer-status", "1"); }
    void not_installed_from_package() { write_file(m_dir / "dpkg" / "vantorix-desktop.list", "/usr/bin/vantorix-desktop\n"); }

    std::optional<UpdateRelease> last_release;
    bool installed_file_existed = false;
    int restarts = 0;

private:
    const TempDir& m_dir;
    std::optional<Updater> m_updater;
};

class UpdateFlowTest : public ::testing::Test {
protected:
    UpdateFlowTest()
        : server(signer)
        , platform(dir, server, signer)
        , flow { dir / "data", "1.0.4", platform, prompts, gate }
    {
    }

    std::vector<std::string> data_files() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "data", ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }
    bool has_download() const
    {
        for (const auto& name : data_files())
            if (name.starts_with(".update-package-"))
                return true;
        return false;
    }

    MinisignSigner signer;
    TempDir dir;
    ReleaseServer server;
    ScriptedPrompts prompts;
    PlatformUnderTest platform;
    update_safety::UpdateGate gate;
    UpdateFlow flow;
    LogCapture logs;
};

TEST_F(UpdateFlowTest, NoUpdateShowsADialogOnlyForAManualCheck)
{
    check_for_updates(flow, true);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "No updates available (auto-check)"));
    EXPECT_EQ(server.cache_control(), "no-cache");

    check_for_updates(flow, false);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0], (UpdateDialog { "No Updates", "You're running the latest version.", "info", std::nullopt }));
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "No updates available"));
    EXPECT_FALSE(update_safety::CHECK_RUNNING.load());
}

TEST_F(UpdateFlowTest, AFailedCheckLogsWhenAutomaticAndShowsAnErrorWhenManual)
{
    server.fail(500);
    check_for_updates(flow, true);
    EXPECT_TRUE(prompts.shown.empty());
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Auto-update check failed: The update server answered with status 500"));

    check_for_updates(flow, false);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0],
        (UpdateDialog { "Update Error", "Failed to check for updates: The update server answered with status 500", "error", std::nullopt }));
    EXPECT_TRUE(logs.has(spdlog::level::err, "vantorix_desktop_lib", "Failed to check for updates: The update server answered with status 500"));
}

TEST_F(UpdateFlowTest, DecliningEitherPromptEndsTheFlowAndKeepsNoDownload)
{
    server.publish("1.0.5");
    prompts.answers = { false };
    check_for_updates(flow, true);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0],
        (UpdateDialog { "Update Available",
            "Version 1.0.5 is available. Download the update? You will be asked before anything is installed.", "info",
            std::pair<std::string, std::string> { "Download", "Not now" } }));
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Update available: 1.0.5"));
    EXPECT_EQ(server.downloads(), 0);

    prompts.shown.clear();
    prompts.answers = { true, false };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install" }));
    EXPECT_EQ(prompts.shown[1].message,
        "Install version 1.0.5? Desktop will close. Save your work and close terminal sessions first. It will not install while local "
        "commands or file operations are active. If Desktop does not reopen, open it yourself to confirm the version.");
    EXPECT_EQ(prompts.shown[1].buttons, (std::pair<std::string, std::string> { "Install now", "Later" }));
    EXPECT_EQ(server.downloads(), 1);
    EXPECT_GT(prompts.progress_updates, 0);
    // The download goes without the check's cache header and with the download limit.
    EXPECT_EQ(server.download_cache_control(), "");
    ASSERT_TRUE(platform.last_release);
    EXPECT_EQ(platform.last_release->download_timeout, 900s);
    EXPECT_FALSE(has_download());
    EXPECT_EQ(platform.installer_calls(), "");
}

TEST_F(UpdateFlowTest, CancellingTheDownloadEndsTheFlowLikeLater)
{
    server.publish("1.0.5");
    prompts.answers = { true };
    prompts.cancel_download = true;
    check_for_updates(flow, false);
    EXPECT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available" }));
    EXPECT_FALSE(has_download());
}

TEST_F(UpdateFlowTest, AReleaseWithdrawnBetweenThePromptsIsNotInstalled)
{
    server.publish("1.0.5");
    prompts.answers = { true, true, true };
    prompts.before_answer["Ready to install"] = [&] { server.withdraw(); };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "No Updates" }));
    EXPECT_EQ(prompts.shown[2].message, "The update is no longer available. " + NOT_CHANGED);
    EXPECT_EQ(platform.installer_calls(), "");
    EXPECT_FALSE(has_download());
}

TEST_F(UpdateFlowTest, AReleaseReplacedBetweenThePromptsIsDownloadedAgainAndOfferedWithItsVersion)
{
    server.publish("1.0.5");
    prompts.answers = { true, true, false };
    prompts.before_answer["Ready to install"] = [&] { server.publish("1.0.6"); };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Ready to install" }));
    EXPECT_TRUE(prompts.shown[2].message.starts_with("Install version 1.0.6?"));
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Desktop update changed from 1.0.5 to 1.0.6 before installation"));
    EXPECT_EQ(server.downloads(), 2);
    EXPECT_EQ(platform.installer_calls(), "");
}

TEST_F(UpdateFlowTest, InstallNowWhileWorkRunsIsRefusedThenInstallsTheSameDownloadOnceTheWorkEnded)
{
    server.publish("1.0.5");
    std::optional<update_safety::Operation> command(*gate.operation());
    prompts.answers = { true, true, true };
    prompts.before_answer["Update not started"] = [&] { command.reset(); };
    check_for_updates(flow, false);

    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Update not started" }));
    EXPECT_EQ(prompts.shown[2],
        (UpdateDialog { "Update not started",
            std::string(update_safety::INSTALL_REFUSED_ACTIVE_WORK) + "\n\nChoose Install now to try again. Desktop will close.", "info",
            std::pair<std::string, std::string> { "Install now", "Later" } }));
    EXPECT_EQ(server.downloads(), 1) << "the release already downloaded is installed";
    EXPECT_EQ(server.manifest_requests(), 4) << "checked, rechecked before each installation attempt";
    auto calls = platform.installer_calls();
    EXPECT_TRUE(calls.starts_with("dpkg -i " + (dir / "data").string() + "/.update-package-")) << calls;
    EXPECT_TRUE(platform.installed_file_existed);
    EXPECT_EQ(platform.restarts, 1);
    EXPECT_TRUE(gate.snapshot().installing);
    EXPECT_EQ(read_file(dir / "data" / "pending-desktop-update.json"), R"({"from":"1.0.4","target":"1.0.5"})");
    EXPECT_FALSE(has_download()) << "the package is removed once installed";
}

TEST_F(UpdateFlowTest, LaterAfterARefusalEndsTheFlow)
{
    server.publish("1.0.5");
    gate.mark_unconfirmed_stop();
    prompts.answers = { true, true, false };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Update not started" }));
    EXPECT_TRUE(prompts.shown[2].message.starts_with(update_safety::INSTALL_REFUSED_UNCONFIRMED_STOP));
    EXPECT_FALSE(has_download());
    EXPECT_EQ(platform.restarts, 0);
}

TEST_F(UpdateFlowTest, AnInstallerFailureKeepsTheReceiptForTheNextStart)
{
    for (bool from_package : { true, false }) {
        SCOPED_TRACE(from_package ? "installer fails" : "not installed from the package");
        server.publish("1.0.5");
        if (from_package)
            platform.installer_fails();
        else
            platform.not_installed_from_package();
        prompts.shown.clear();
        prompts.answers = { true, true };
        check_for_updates(flow, false);

        ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Update did not finish" }));
        EXPECT_EQ(prompts.shown[2],
            (UpdateDialog { "Update did not finish",
                "The installer reported an error, and Desktop cannot confirm what changed. Close and reopen Vantorix Desktop to check its "
                "version before trying again.",
                "error", std::nullopt }));
        EXPECT_FALSE(gate.snapshot().installing);
        EXPECT_EQ(platform.restarts, 0);
        EXPECT_TRUE(std::filesystem::exists(dir / "data" / "pending-desktop-update.json"));

        // The next start, still on the old version.
        prompts.shown.clear();
        verify_pending_update(flow);
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0],
            (UpdateDialog { "Update needs another attempt",
                "The update to 1.0.5 did not finish. This app is still version 1.0.4. You can try the update again.", "warning",
                std::nullopt }));
        EXPECT_FALSE(std::filesystem::exists(dir / "data" / "pending-desktop-update.json"));
    }
    EXPECT_TRUE(logs.has(spdlog::level::err, "vantorix_desktop_lib", "Desktop update installation failed: The installer exited with status 1"));
    EXPECT_TRUE(logs.all_text().find("was not installed from the vantorix-desktop package, so it cannot update itself") != std::string::npos);
}

TEST_F(UpdateFlowTest, ABadSignatureOrAMissingPackageEndsInTheDownloadFailure)
{
    struct Case {
        bool bad_signature;
        std::string logged;
    };
    for (const auto& [bad_signature, logged] : std::initializer_list<Case> {
             { true, "The signature does not match the update package" },
             { false, "Could not download the update package: The requested URL returned error: 404" },
         }) {
        server.publish("1.0.5", bad_signature ? std::optional<std::string>("other content") : std::nullopt);
        if (!bad_signature)
            server.remove_packages();
        prompts.shown.clear();
        prompts.answers = { true };
        check_for_updates(flow, false);
        ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Update download failed" }));
        EXPECT_EQ(prompts.shown[1],
            (UpdateDialog { "Update download failed", "The update could not be downloaded or verified. " + NOT_CHANGED, "error", std::nullopt }));
        EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop update download or signature verification failed: " + logged))
            << logs.all_text();
        EXPECT_FALSE(has_download());
    }
}

TEST_F(UpdateFlowTest, ARecheckFailureAndAMissingDataDirectoryEachEndInTheirDialog)
{
    server.publish("1.0.5");
    prompts.answers = { true };
    prompts.before_answer["Update Available"] = [&] { server.fail(503); };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Update Error" }));
    EXPECT_EQ(prompts.shown[1].message, "Failed to check for updates: The update server answered with status 503\n\n" + NOT_CHANGED);
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop update recheck failed: The update server answered with status 503"));

    prompts.before_answer.clear();
    server.publish("1.0.5");
    flow.receipt_folder.reset();
    prompts.shown.clear();
    prompts.answers = { true, true };
    check_for_updates(flow, false);
    ASSERT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available", "Ready to install", "Update not started" }));
    EXPECT_EQ(prompts.shown[2],
        (UpdateDialog { "Update not started", "The update could not be prepared. No installation was started.", "error", std::nullopt }));
    EXPECT_FALSE(gate.snapshot().installing);
}

TEST_F(UpdateFlowTest, ACheckThatOverlapsARunningOneDoesNothing)
{
    server.publish("1.0.5");
    prompts.answers = { false };
    int requests_during_prompt = -1;
    prompts.before_answer["Update Available"] = [&] {
        LogCapture quiet;
        check_for_updates(flow, false);
        requests_during_prompt = server.manifest_requests();
        EXPECT_TRUE(quiet.records().empty());
    };
    check_for_updates(flow, true);
    EXPECT_EQ(requests_during_prompt, 1);
    EXPECT_EQ(prompts.titles(), (std::vector<std::string> { "Update Available" }));
}

// --- The schedule and its timestamp file --------------------------------------------------

std::chrono::system_clock::time_point at(std::int64_t seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); }

TEST(UpdateTimestamp, ReadsDecimalSecondsAndTreatsAnythingElseAsZero)
{
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    for (auto [text, value] : std::initializer_list<Case> {
             { "1700000000", 1700000000 },
             { " \n+1700000000\t", 1700000000 },
             { "", 0 },
             { "garbage", 0 },
             { "-5", 0 },
             { "17e8", 0 },
             { "++1", 0 },
             { "99999999999999999999999", 0 },
         })
        EXPECT_EQ(parse_update_check_timestamp(text), value) << '"' << text << '"';
}

TEST(UpdateTimestamp, IsDueADayAfterTheSavedTime)
{
    TempDir dir;
    auto file = get_last_update_check_file(dir / "data");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, dir / "data" / "last_update_check");
    EXPECT_FALSE(get_last_update_check_file(std::nullopt));

    EXPECT_TRUE(update_check_due(file, at(1000))) << "no file yet";
    save_update_check_timestamp(file, at(1700000000));
    EXPECT_EQ(read_file(*file), "1700000000");
    EXPECT_FALSE(update_check_due(file, at(1700000000 + 86399)));
    EXPECT_TRUE(update_check_due(file, at(1700000000 + 86400)));
    EXPECT_FALSE(update_check_due(file, at(1000))) << "a clock set back is not a day later";

    write_file(*file, "garbage");
    EXPECT_TRUE(update_check_due(file, at(86400)));

    // Before 1970: the time saved is 0, and the check never becomes due.
    save_update_check_timestamp(file, at(-100));
    EXPECT_EQ(read_file(*file), "0");
    EXPECT_FALSE(update_check_due(file, at(-100)));
    EXPECT_TRUE(update_check_due(std::nullopt, at(-100)));
}

TEST_F(UpdateFlowTest, TheScheduleChecksAtLaunchThenOnceADay)
{
    std::int64_t now = 1700000000;
    int wake_ups = 0;
    std::vector<int> requests_after_wake_up;
    UpdateSchedule schedule { flow, [&] { return at(now); },
        [&](std::chrono::seconds interval) {
            EXPECT_EQ(interval, 3600s);
            requests_after_wake_up.push_back(server.manifest_requests());
            now += 3600;
            return ++wake_ups <= 48;
        } };
    run_update_schedule(schedule);
    // The launch check, then one after 24 and one after 48 hours.
    EXPECT_EQ(server.manifest_requests(), 3);
    EXPECT_EQ(requests_after_wake_up[23], 1);
    EXPECT_EQ(requests_after_wake_up[24], 2);
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Running update check on launch"));
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Running scheduled update check (24h interval)"));
    EXPECT_EQ(read_file(dir / "data" / "last_update_check"), std::to_string(1700000000 + 48 * 3600));
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(UpdateFlowTest, TheScheduleReportsTheReceiptFirstAndNeverChecksBefore1970ExceptAtLaunch)
{
    std::filesystem::create_directories(dir / "data");
    ASSERT_TRUE(update_safety::write_receipt(dir / "data", "1.0.3", "1.0.4"));
    int wake_ups = 0;
    UpdateSchedule schedule { flow, [] { return at(-5000); }, [&](std::chrono::seconds) { return ++wake_ups <= 30; } };
    run_update_schedule(schedule);
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Desktop update verified after restart: 1.0.4"));
    EXPECT_EQ(server.manifest_requests(), 1);
    EXPECT_EQ(read_file(dir / "data" / "last_update_check"), "0");
}

} // namespace
