#include <cstdio>
#include <cstdlib>

#include "app/app_log.h"
#include "app/run.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "stream/termination.h"

int main(int argc, char** argv)
{
    vantorix::log::init_from_env();
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        std::fprintf(stderr,
            "Vantorix needs a graphical desktop session, and none was found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
            "Start it from your desktop, or under a virtual display, e.g.: xvfb-run -a vantorix-desktop\n");
        return 1;
    }
    vantorix::runtime::Runtime runtime(2);
    // Background children of stopped commands are re-parented to us, so a stop can be confirmed
    // as soon as they are gone instead of when the session's init gets round to reaping them.
    if (auto error = vantorix::stream_lifecycle::termination::become_child_subreaper())
        vantorix::app_log::logger()->warn("Desktop cannot adopt orphaned command processes: {}", error.message());
    else
        vantorix::stream_lifecycle::termination::start_orphan_reaper(runtime.executor());
    return vantorix::app::run(argc, argv, runtime);
}
