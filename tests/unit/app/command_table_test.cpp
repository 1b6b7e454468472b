/*
 * Checks the command table as a whole. It gathers every command granted by any permission set,
 * then requires each row to have a unique name, a body that shell::body_fits accepts, and a name
 * that some set grants.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command_table.h"
#include "config/config.h"

namespace vantorix::app {
namespace {

TEST(CommandTable, EveryRowHasOneNameABodyThatFitsWhereItRunsAndAPermissionThatGrantsIt)
{
    std::set<std::string_view> granted;
    for (const auto& set : config::granted_permission_sets())
        for (const auto& command : set.commands)
            granted.insert(command);

    std::set<std::string_view> names;
    for (const auto& row : command_table()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " has two rows";
        EXPECT_TRUE(shell::body_fits(row)) << row.name << " has a body that does not fit where it runs";
        EXPECT_TRUE(granted.contains(row.name)) << row.name << " is granted by no permission set, so no page can reach it";
    }
}

} // namespace
} // namespace vantorix::app
