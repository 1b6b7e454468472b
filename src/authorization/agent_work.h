#pragma once

// The user's switch over agent work on this desktop. While paused, every authorized operation is
// refused before its redemption, and one whose approval arrives during the pause is not carried
// out. Only the person at the desktop pauses or resumes (the File menu); the pause lasts until
// resumed or the program exits.

#include <string_view>

namespace vantorix::agent_work {

inline constexpr std::string_view PAUSED_TEXT = "Agent work is paused on this desktop";

bool paused();
// Answers the previous value.
bool set_paused(bool paused);

} // namespace vantorix::agent_work
