// Rewrites the program's state files in a loop, through the program's own writers, until it is
// killed: the state-file soak kills it at random moments and checks what is left on disk.

#include <cstdio>
#include <filesystem>
#include <string>

#include "keep_awake/keep_awake.h"
#include "lifecycle/environment_identity.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "updates/update_safety.h"
#include "util/uuid.h"

using namespace vantorix;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: soak_state_writer DATA_DIR\n");
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    for (unsigned long round = 0;; ++round) {
        const auto termination = static_cast<lifecycle_diagnostics::WebProcessTermination>(round % 5);
        lifecycle_diagnostics::LifecycleDiagnostics diagnostics(util::Uuid::new_v4().simple(), directory, {});
        if (!diagnostics.write(round % 2 == 0, termination))
            return 1;
        if (!keep_awake::save_preference(directory, round % 2 == 0))
            return 1;
        if (!update_safety::write_receipt(directory, "1.0." + std::to_string(round), "1.1." + std::to_string(round)))
            return 1;
        // The identity is created once per data directory; removing it makes every round create it.
        std::filesystem::remove(directory / environment_identity::ID_FILE_NAME);
        if (!environment_identity::get_or_create_id(directory))
            return 1;
    }
}
