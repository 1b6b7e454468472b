#include <cstdio>
#include <cstdlib>

#include "app/run.h"
#include "log/log.h"
#include "runtime/runtime.h"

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
    return vantorix::app::run(argc, argv, runtime);
}
