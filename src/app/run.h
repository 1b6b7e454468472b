#pragma once

namespace vantorix::runtime {
class Runtime;
}

namespace vantorix::app {

// Builds the application and runs the GUI event loop on the calling thread. Answers the exit
// code; when the page asked for a restart, starts the executable again instead of returning.
int run(int argc, char** argv, runtime::Runtime& runtime);

} // namespace vantorix::app
