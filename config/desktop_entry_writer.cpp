// Writes the desktop entry the package installs, from the same definition the program registers
// at run time: desktop_entry_writer <executable> <output file>.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/desktop_entry.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <executable> <output file>\n", argv[0]);
        return 2;
    }
    std::vector<std::string> schemes;
    for (auto scheme : vantorix::config::DEEP_LINK_SCHEMES)
        schemes.emplace_back(scheme);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << vantorix::config::desktop_entry(argv[1], schemes);
    out.close();
    return out ? 0 : 1;
}
