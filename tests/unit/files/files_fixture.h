#pragma once

// Shared helpers of the project file tests: a dispatcher call that answers compact JSON text or
// the error, and a snapshot of a whole tree to prove it unchanged.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "files/project_files.h"
#include "lifecycle/temp_dir.h"

namespace vantorix::project_files::testing {

using ordered_json = nlohmann::ordered_json;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::write_file;

// "ok:<value>" or "error:<message>", so a table can hold both.
inline std::string run(const ordered_json& request)
{
    auto result = dispatch_desktop_file_request(request);
    return result ? "ok:" + result->dump() : "error:" + result.error();
}

// Every entry below root: kind, mode and content (or link target), keyed by relative path.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        auto relative = std::filesystem::relative(it->path(), root).string();
        auto status = it->symlink_status();
        std::string value = std::to_string(static_cast<int>(status.type())) + ":" + std::to_string(static_cast<int>(status.permissions()));
        if (status.type() == std::filesystem::file_type::symlink)
            value += ":" + std::filesystem::read_symlink(it->path()).string();
        else if (status.type() == std::filesystem::file_type::regular)
            value += ":" + read_file(it->path());
        tree[relative] = value;
    }
    return tree;
}

} // namespace vantorix::project_files::testing
