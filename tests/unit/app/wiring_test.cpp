/*
 * Drives the app wiring against fake app handles, with logs captured. The tests cover the menu
 * builder's additions to File and Help, and which page loads and web process terminations advance
 * the stream generation. They also cover how a second instance's arguments become a sign-in
 * navigation and focus, how setup carries on when facilities fail, the clean-exit record, and
 * dispatch of commands by exact name.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/wiring.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "runtime/runtime.h"
#include "signin/signin.h"
#include "stream/stream_lifecycle.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace vantorix::app {
namespace {

using json = nlohmann::json;

using testing::FakeAppHandle;
using testing::LogCapture;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-app-XXXXXX").string();
        // mkdtemp fills in the X's of the string's own buffer and returns it, so m_path gets the
        // real directory name.
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Menu, AddsStopAllAgentWorkToFileAndUpdatesAndActivityToHelp)
{
    // build_menu takes the default menu and returns it with the added entries.
    auto menu = build_menu(shell::default_menu());
    auto* file = shell::find_submenu(menu, shell::FILE_SUBMENU_ID);
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(file->children.empty());
    // Stop All Agent Work must be the first child of File.
    const auto& stop = file->children.front();
    EXPECT_EQ(stop.id, "stop-agent-work");
    EXPECT_EQ(stop.label, "Stop All Agent Work");
    EXPECT_EQ(stop.accelerator, "<Primary><Shift>Escape");
    EXPECT_TRUE(stop.enabled);

    auto* help = shell::find_submenu(menu, shell::HELP_SUBMENU_ID);
    ASSERT_NE(help, nullptr);
    ASSERT_EQ(help->children.size(), 2u);
    // Check for Updates… stays first: Alt+H, Return reaches it.
    EXPECT_EQ(help->children[0].id, "check-for-updates");
    EXPECT_EQ(help->children[0].label, "Check for Updates\xE2\x80\xA6");
    EXPECT_TRUE(help->children[0].accelerator.empty());
    EXPECT_EQ(help->children[1].id, "agent-activity");
    EXPECT_EQ(help->children[1].label, "Agent Activity\xE2\x80\xA6");
}

TEST(Menu, LeavesAMenuWithoutFileOrHelpUnchanged)
{
    shell::MenuItem menu = shell::default_menu();
    // With File and Help removed, build_menu must change no submenu's child count.
    std::erase_if(menu.children, [](const shell::MenuItem& item) { return item.id == shell::HELP_SUBMENU_ID || item.id == shell::FILE_SUBMENU_ID; });
    auto built = build_menu(menu);
    ASSERT_EQ(built.children.size(), menu.children.size());
    for (std::size_t i = 0; i < menu.children.size(); ++i)
        EXPECT_EQ(built.children[i].children.size(), menu.children[i].children.size());
}

TEST(PageLoad, OnlyAStartedLoadOfTheMainWebViewAdvancesTheGeneration)
{
    LogCapture logs;
    FakeAppHandle app;
    register_builder_states(app);
    auto main = app.add_webview("main");
    auto other = app.add_webview("other");

    // Only the first call, a started load on the main webview, advances the generation from 0 to
    // 1. A finished load and a load in another webview do not.
    on_page_load(app, *main, true);
    on_page_load(app, *main, false);
    on_page_load(app, *other, true);

    EXPECT_EQ(app.state<stream_lifecycle::StreamLifecycle>()->generation(), 1u);
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib",
        "Desktop page generation 1 after main page load; stopping 0 streamed command(s) from the previous page"));
}

TEST(SingleInstance, HandsSignInLinksToTheFlowAndFocusesTheWindow)
{
    LogCapture logs;
    FakeAppHandle app;
    register_builder_states(app);
    auto main = app.add_webview("main");
    // The state must be one that was prepared and is still pending. The link carries it along with
    // a 64-character token.
    auto state = signin::prepare_desktop_auth_state(*app.state<signin::PendingDesktopAuthStates>());
    std::string token(64, 'f');
    std::string link = "vantorix://auth?token=" + token + "&desktop_state=" + state;

    // Of the four arguments (program path, plain file, web URL with a token, custom-scheme link),
    // only the custom-scheme link is processed.
    on_single_instance(app, { "/usr/bin/vantorix-desktop", "notes.txt", "https://example.com/?token=x", link });

    EXPECT_TRUE(logs.has("Single instance callback with 4 argument(s)"));
    // The link is logged without its query, which is how the token stays out of the log text
    // checked below.
    EXPECT_TRUE(logs.has("Processing deep link from CLI arg: vantorix://auth"));
    ASSERT_EQ(main->navigations().size(), 1u);
    // The single navigation passes the token and the desktop state through unchanged to the
    // sign-in callback page.
    EXPECT_EQ(main->navigations()[0], "https://vantorix.com/desktop-callback?token=" + token + "&desktop_state=" + state);
    EXPECT_EQ(main->focus_count(), 1);
    EXPECT_EQ(logs.all_text().find(token), std::string::npos);
}

TEST(SingleInstance, WithoutArgumentsOnlyFocuses)
{
    LogCapture logs;
    FakeAppHandle app;
    register_builder_states(app);
    auto main = app.add_webview("main");
    // With only the program path, the window is focused and nothing is navigated.
    on_single_instance(app, { "/usr/bin/vantorix-desktop" });
    EXPECT_TRUE(logs.has("Single instance callback with 1 argument(s)"));
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_EQ(main->focus_count(), 1);
}

TEST(DeepLinkListener, LogsTheCountAndEachLabel)
{
    LogCapture logs;
    FakeAppHandle app;
    register_builder_states(app);
    app.add_webview("main");
    // Each URL is logged by scheme and host only, without its query.
    on_deep_link_urls(app, { "vantorix://auth?token=1", "vantorix://settings" });
    EXPECT_TRUE(logs.has("Deep link callback received with 2 URL(s)"));
    EXPECT_TRUE(logs.has("Processing deep link: vantorix://auth"));
    EXPECT_TRUE(logs.has("Processing deep link: vantorix://settings"));
}

TEST(Setup, RegistersLifecycleDiagnosticsAndKeepsGoingWhenFacilitiesFail)
{
    LogCapture logs;
    TempDir dir;
    FakeAppHandle app;
    app.data_directory = dir.path();
    register_builder_states(app);
    app.add_webview("main");
    // The fake deep-link registration fails with this message, which setup must log as a warning.
    app.fake_deep_links.error = "xdg-mime could not set the handler";

    // With no watch queued and no listener, setup only warns. It still writes
    // native-lifecycle.json and logs that initialization finished.
    setup(app, { .queue_web_process_watch = [] { return false; }, .listen_for_deep_links = nullptr });

    ASSERT_NE(app.state<lifecycle_diagnostics::LifecycleDiagnostics>(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "native-lifecycle.json"));
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Web process termination is not observed"));
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Failed to register deep links: xdg-mime could not set the handler"));
    EXPECT_FALSE(logs.has("Deep links registered successfully"));
    EXPECT_TRUE(logs.has(spdlog::level::info, "vantorix_desktop_lib", "Vantorix Desktop initialized"));
}

TEST(Setup, WithoutAMainWebViewTheWatchIsNotInstalled)
{
    LogCapture logs;
    FakeAppHandle app;
    register_builder_states(app);
    bool listened = false;
    // Without a main webview the watch is not installed even though queuing would succeed. Deep
    // links are still registered for the scheme, and the listener is called.
    setup(app, { .queue_web_process_watch = [] { return true; }, .listen_for_deep_links = [&] { listened = true; } });
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Main window unavailable; web process termination is not observed"));
    EXPECT_TRUE(logs.has("Deep links registered successfully"));
    EXPECT_EQ(app.fake_deep_links.registered, std::vector<std::string> { "vantorix" });
    EXPECT_TRUE(listened);
}

TEST(WebProcessWatch, RecordsTheTerminationAndAdvancesTheGeneration)
{
    LogCapture logs;
    TempDir dir;
    FakeAppHandle app;
    app.data_directory = dir.path();
    register_builder_states(app);
    setup(app, {});

    // Each termination advances the generation, giving 2. Code 0 is logged as Crashed, and after
    // code 7 the current termination reads Unknown.
    on_web_process_terminated(app, 0);
    on_web_process_terminated(app, 7);

    auto* diagnostics = app.state<lifecycle_diagnostics::LifecycleDiagnostics>();
    EXPECT_EQ(diagnostics->current_termination(), lifecycle_diagnostics::WebProcessTermination::Unknown);
    EXPECT_EQ(app.state<stream_lifecycle::StreamLifecycle>()->generation(), 2u);
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop web process terminated: Crashed"));
    EXPECT_TRUE(logs.has("Desktop page generation 2 after web process termination; stopping 0 streamed command(s) from the previous page"));
}

TEST(ExitSequence, RecordsACleanExitWithTheCurrentTermination)
{
    TempDir dir;
    FakeAppHandle app;
    app.data_directory = dir.path();
    register_builder_states(app);
    setup(app, {});
    on_web_process_terminated(app, 0);

    // The single termination left the generation at 1, so exit_sequence itself advances it to 2.
    // It also records cleanExit true along with the crashed termination.
    exit_sequence(app);

    EXPECT_EQ(read_text(dir.path() / "native-lifecycle.json").find("\"cleanExit\":true,\"webProcessTermination\":\"crashed\"") != std::string::npos,
        true);
    EXPECT_EQ(app.state<stream_lifecycle::StreamLifecycle>()->generation(), 2u);
}

TEST(Dispatch, RoutesByExactNameAndAnswersMainThreadCommandsAtOnce)
{
    // A runtime with one worker. Main-thread commands answer inside dispatch_invocation, so the
    // answer is already set when call returns.
    runtime::Runtime runtime(1);
    FakeAppHandle app;
    register_builder_states(app);
    auto main = app.add_webview("main");
    shell::CommandContext context { app, runtime };

    // Returns whether a row handled the name, along with the answer if one was given before
    // returning.
    auto call = [&](const std::string& command, json args = json::object()) {
        std::optional<std::pair<bool, std::string>> answer;
        auto invocation = std::make_shared<shell::Invocation>(command, std::move(args), main,
            [&](bool ok, std::string text) { answer.emplace(ok, std::move(text)); });
        bool handled = dispatch_invocation(context, invocation);
        return std::make_pair(handled, answer);
    };

    EXPECT_EQ(call("get_command_stdin_support"), std::make_pair(true, std::optional(std::make_pair(true, std::string("true")))));
    EXPECT_EQ(call("get_dev_auth_port"), std::make_pair(true, std::optional(std::make_pair(true, std::string("0")))));
    // Names match case-sensitively. A name that differs only in case, like an unknown one, is not
    // handled.
    EXPECT_EQ(call("Get_Command_Stdin_Support").first, false);
    EXPECT_EQ(call("no_such_command").first, false);

    auto state = call("prepare_desktop_auth_state");
    ASSERT_TRUE(state.second && state.second->first);
    EXPECT_EQ(state.second->second.size(), 66u); // 64 digits in quotes

    auto os = call("get_desktop_os_info");
    ASSERT_TRUE(os.second && os.second->first);
    EXPECT_EQ(os.second->second.rfind("{\"platform\":\"linux\",\"arch\":", 0), 0u);
    // Without lifecycle diagnostics the key is absent, not null.
    EXPECT_EQ(os.second->second.find("lifecycle"), std::string::npos);
}

TEST(Dispatch, EnvironmentIdFailsWithTheShellsTextWhenTheDataDirectoryIsUnknown)
{
    // This app skips register_builder_states and has no data directory. The command is still
    // handled, but it answers a failure with a JSON-encoded message.
    runtime::Runtime runtime(1);
    FakeAppHandle app;
    auto main = app.add_webview("main");
    shell::CommandContext context { app, runtime };
    std::optional<std::pair<bool, std::string>> answer;
    auto invocation = std::make_shared<shell::Invocation>("get_environment_id", json::object(), main,
        [&](bool ok, std::string text) { answer.emplace(ok, std::move(text)); });
    ASSERT_TRUE(dispatch_invocation(context, invocation));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, "\"unknown data directory\"");
}

} // namespace
} // namespace vantorix::app
