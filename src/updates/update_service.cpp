/*
 * Builds the update service from the program's configuration and wires its parts to one another.
 * The endpoint, public key and dialog automation can be redirected by environment variables, which
 * are read only in development builds. The updater and prompts feed the flow, the flow feeds the
 * schedule, and both entry points run their work on the blocking pool.
 */
#include "updates/update_service.h"

#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "shell/shell.h"
#include "updates/updates_log.h"

namespace vantorix::updates {

namespace {

std::optional<std::filesystem::path> data_dir_of(shell::AppHandle& app)
{
    auto dir = app.data_dir();
    return dir ? std::optional(*dir) : std::nullopt;
}

const char* development_variable(bool development_build, const char* name)
{
    // A release build never reads the environment.
    if (!development_build)
        return nullptr;
    const char* value = std::getenv(name);
    // A set but empty variable counts as unset.
    return value && *value ? value : nullptr;
}

UpdaterSettings updater_settings(shell::AppHandle& app, bool development_build)
{
    UpdaterSettings settings;
    settings.endpoint = std::string(config::UPDATE_ENDPOINT);
    settings.public_key = std::string(config::UPDATE_PUBLIC_KEY);
    settings.current_version = std::string(config::VERSION);
    settings.package_name = std::string(config::PACKAGE_NAME);
    settings.data_dir = data_dir_of(app);
    if (const char* url = development_variable(development_build, "VANTORIX_UPDATE_URL")) {
        settings.endpoint = url;
        updates_log::logger()->info("Update endpoint from VANTORIX_UPDATE_URL (development build)");
    }
    if (const char* key = development_variable(development_build, "VANTORIX_UPDATE_PUBKEY")) {
        settings.public_key = key;
        updates_log::logger()->info("Update public key from VANTORIX_UPDATE_PUBKEY (development build)");
    }
    return settings;
}

DialogAutomation dialog_automation(bool development_build)
{
    DialogAutomation automation;
    if (const char* record = development_variable(development_build, "VANTORIX_UPDATE_DIALOG_RECORD"))
        automation.record = std::filesystem::path(record);
    if (const char* answers = development_variable(development_build, "VANTORIX_UPDATE_DIALOG_ANSWERS")) {
        // Split on every comma, keeping empty fields: "yes,,no" gives three answers, "yes," gives
        // "yes" and "".
        std::string_view rest(answers);
        for (;;) {
            auto comma = rest.find(',');
            automation.answers.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return automation;
}

} // namespace

// Members initialise in declaration order, so m_updater and m_prompts exist before m_flow binds
// references to them, and m_flow before m_schedule.
UpdateService::UpdateService(shell::AppHandle& app, bool development_build, SpawnBlocking spawn_blocking)
    : m_spawn_blocking(std::move(spawn_blocking))
    , m_updater(updater_settings(app, development_build), &app)
    , m_prompts(app, dialog_automation(development_build))
    , m_flow { data_dir_of(app), std::string(config::VERSION), m_updater, m_prompts, update_safety::UPDATE_GATE }
    , m_schedule { m_flow, [] { return std::chrono::system_clock::now(); },
        [](std::chrono::seconds interval) {
            // The hourly wake-up: the time itself is the contract.
            std::this_thread::sleep_for(interval);
            // Never false, so the schedule runs for the life of the process.
            return true;
        } }
{
}

void UpdateService::start_schedule()
{
    // The task captures this, so the service must outlive the blocking pool's work.
    m_spawn_blocking([this] { run_update_schedule(m_schedule); });
}

void UpdateService::check_now()
{
    m_spawn_blocking([this] { check_for_updates(m_flow, false); });
}

} // namespace vantorix::updates
