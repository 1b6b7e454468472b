#pragma once

// Logging: one spdlog logger per target ("vantorix_desktop_lib", "vantorix_desktop_lib::pty", ...).
// The filter comes from VANTORIX_LOG ("info" when unset), in the form
// "warn,vantorix_desktop_lib::pty=debug": a bare level is the default, target=level applies to
// that target and every target below it (the longest matching prefix wins).
// VANTORIX_LOG_STYLE selects colour: "auto" (default), "always" or "never".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace vantorix::log {

inline constexpr std::string_view LIB = "vantorix_desktop_lib";

struct Directive {
    std::string target; // empty: the default level
    spdlog::level::level_enum level;
};

// Parses a filter text; unknown pieces are skipped. An empty result means "info".
std::vector<Directive> parse_filter(std::string_view text);
// The level that applies to target under these directives.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

// Reads VANTORIX_LOG and VANTORIX_LOG_STYLE and installs the standard-error sink.
void init_from_env();

// The logger of a target, created on first use with the level of the current filter.
std::shared_ptr<spdlog::logger> get(std::string_view target = LIB);

// Adds a sink to every logger, present and future (tests capture log lines with it).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

} // namespace vantorix::log
