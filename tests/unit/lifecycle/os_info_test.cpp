/*
 * Checks the ordered JSON object that desktop_os_info returns: platform, arch, release and
 * hostname, plus a lifecycle object only when a diagnostics instance is passed. The first test
 * compares each fact with the running system. The second builds diagnostics in a temporary folder
 * from a previous unclean run and then records a crash. It checks the exact serialized lifecycle
 * text, where the first argument to desktop_os_info shows up as pageGeneration.
 */
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include "lifecycle/lifecycle_diagnostics.h"
#include "lifecycle/os_info.h"
#include "lifecycle/temp_dir.h"

namespace {

using namespace vantorix;
using lifecycle_diagnostics::LifecycleDiagnostics;
using lifecycle_diagnostics::PreviousExit;
using lifecycle_diagnostics::PreviousRun;
using lifecycle_diagnostics::WebProcessTermination;
using vantorix::testing::TempDir;

// Keys come back in insertion order, which ordered_json keeps, so comparing with a vector checks
// both which facts are present and their order.
std::vector<std::string> keys(const nlohmann::ordered_json& object)
{
    std::vector<std::string> names;
    for (const auto& item : object.items())
        names.push_back(item.key());
    return names;
}

TEST(OsInfo, WithoutLifecycleDiagnosticsAnswersTheFourFactsOnly)
{
    // With no diagnostics, the first argument appears nowhere in the answer; only the four system
    // facts are returned.
    auto info = os_info::desktop_os_info(5, nullptr);
    EXPECT_EQ(keys(info), (std::vector<std::string> { "platform", "arch", "release", "hostname" }));
    EXPECT_EQ(info["platform"], "linux");
#if defined(__x86_64__)
    EXPECT_EQ(info["arch"], "x64");
#endif
    EXPECT_TRUE(info["release"].is_string());
    EXPECT_FALSE(info["release"].get<std::string>().empty());
    // The release text must be non-empty and contain no double quote.
    EXPECT_EQ(info["release"].get<std::string>().find('"'), std::string::npos) << "quotes are removed";

    // The buffer holds HOST_NAME_MAX + 1 zeroed bytes, and gethostname gets one byte less, so the
    // name always keeps a terminating NUL even if it is truncated.
    char name[HOST_NAME_MAX + 1] {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(info["hostname"], name);
}

TEST(OsInfo, WithLifecycleDiagnosticsAddsTheLifecycleFactsInOrder)
{
    TempDir dir;
    // The previous run's MemoryLimit termination is separate from the crash recorded next, which
    // belongs to the current run; the answer reports both.
    LifecycleDiagnostics diagnostics("0123456789abcdef0123456789abcdef", dir.path(),
        PreviousRun { PreviousExit::Unclean, WebProcessTermination::MemoryLimit });
    diagnostics.record_web_process_termination(WebProcessTermination::Crashed);

    auto info = os_info::desktop_os_info(7, &diagnostics);
    EXPECT_EQ(keys(info), (std::vector<std::string> { "platform", "arch", "release", "hostname", "lifecycle" }));
    // Comparing dump() text fixes the key order: launch id, previous exit, previous termination,
    // pageGeneration (the 7 passed above), then the current run's termination.
    EXPECT_EQ(info["lifecycle"].dump(),
        R"({"launchId":"0123456789abcdef0123456789abcdef","previousExit":"unclean",)"
        R"("previousWebProcessTermination":"memory_limit","pageGeneration":7,"webProcessTermination":"crashed"})");
}

} // namespace
