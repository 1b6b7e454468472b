/*
 * Keeps one process-wide registry of spdlog loggers, one per target, that share the registry's
 * sink list and a UTC line pattern and take their level from the filter directives. parse_filter
 * turns filter text into directives, and level_for picks the level for a target from them. get
 * creates loggers lazily and caches them; on first use it installs the defaults (an "info" filter
 * and a colour standard-error sink) unless init_from_env ran first. init_from_env, add_sink and
 * remove_sink also rewrite loggers that already exist. Every access to the registry happens under
 * its one mutex.
 */
#include "log/log.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace vantorix::log {

namespace {

// The directives and sinks are what new loggers are built from; the map caches each logger so that
// repeated get calls for a target return the same object; initialised records that the defaults
// are in place.
struct Registry {
    std::mutex mutex;
    std::vector<Directive> directives;
    std::vector<spdlog::sink_ptr> sinks;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    bool initialised = false;
};

Registry& registry()
{
    static Registry* instance = new Registry(); // never destroyed: loggers are used until the very end
    return *instance;
}

// Strips only space, tab, CR and LF from both ends; other whitespace is kept, and an all-space
// input becomes empty.
std::string_view trim(std::string_view text)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text)
{
    std::string lower(text);
    // Case-insensitive, so "WARN" and "Warning" both give warn; any other word gives nullopt,
    // which parse_filter treats as a target name or a piece to drop.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace")
        return spdlog::level::trace;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "warn" || lower == "warning")
        return spdlog::level::warn;
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "off")
        return spdlog::level::off;
    return std::nullopt;
}

void apply_sinks_and_pattern(spdlog::logger& logger, const std::vector<spdlog::sink_ptr>& sinks)
{
    // Replaces the logger's whole sink list with the registry's, so a sink attached to this logger
    // alone is dropped here.
    logger.sinks() = sinks;
    // Time (UTC), level, target, message.
    logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v", spdlog::pattern_time_type::utc));
}

std::shared_ptr<spdlog::logger> make_logger(Registry& reg, const std::string& target)
{
    auto logger = std::make_shared<spdlog::logger>(target);
    apply_sinks_and_pattern(*logger, reg.sinks);
    logger->set_level(level_for(reg.directives, target));
    // Every level is at or above trace, so each message is flushed at once and captured lines
    // appear without delay.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void ensure_initialised(Registry& reg)
{
    if (reg.initialised)
        return;
    reg.initialised = true;
    // Defaults only fill what is still empty; when add_sink runs first, the standard-error sink is
    // installed before the added one.
    if (reg.directives.empty())
        reg.directives = parse_filter("info");
    if (reg.sinks.empty())
        reg.sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic));
}

} // namespace

std::vector<Directive> parse_filter(std::string_view text)
{
    std::vector<Directive> directives;
    // Example: "warn, pty=debug,,foo" gives a default of warn, pty at debug, an empty piece
    // skipped, and foo at trace.
    while (!text.empty()) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        // With no comma left, the whole remainder is consumed; a trailing comma leaves an empty
        // remainder that ends the loop.
        text = comma == std::string_view::npos ? std::string_view {} : text.substr(comma + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(piece))
                directives.push_back({ "", *level });
            else // a bare target name turns everything on for it
                directives.push_back({ std::string(piece), spdlog::level::trace });
            continue;
        }
        auto target = trim(piece.substr(0, eq));
        // A piece whose level after "=" is unknown is dropped; "=debug" has an empty target and so
        // acts as a bare default level.
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (level)
            directives.push_back({ std::string(target), *level });
    }
    return directives;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target)
{
    // Without a bare level, targets that no directive names are off.
    auto fallback = directives.empty() ? spdlog::level::info : spdlog::level::off;
    std::optional<spdlog::level::level_enum> best;
    std::size_t best_length = 0;
    for (const auto& directive : directives) {
        if (directive.target.empty()) {
            // When several bare levels are given, the last one wins.
            fallback = directive.level;
            continue;
        }
        // A directive matches the target itself or anything below it after "::": "a::b" matches
        // "a::b::c" but not "a::bc".
        bool matches = target == directive.target
            || (target.starts_with(directive.target) && target.substr(directive.target.size()).starts_with("::"));
        // The ">=" lets the later of two equally long matches win. Example: "a=warn,a::b=debug"
        // for "a::b::c" matches both, and the longer a::b gives debug.
        if (matches && (!best || directive.target.size() >= best_length)) {
            best = directive.level;
            best_length = directive.target.size();
        }
    }
    return best.value_or(fallback);
}

void init_from_env()
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const char* filter = std::getenv("VANTORIX_LOG");
    // An unset variable means "info", and text that yields no directive at all (for example
    // "zz=bogus") also falls back to "info".
    reg.directives = parse_filter(filter ? filter : "info");
    if (reg.directives.empty())
        reg.directives = parse_filter("info");

    auto mode = spdlog::color_mode::automatic;
    // Any value other than "always" or "never" keeps automatic colour.
    if (const char* style = std::getenv("VANTORIX_LOG_STYLE")) {
        std::string_view value(style);
        if (value == "always")
            mode = spdlog::color_mode::always;
        else if (value == "never")
            mode = spdlog::color_mode::never;
    }
    // Sinks added earlier through add_sink are dropped here, both from the registry and, through
    // the loop below, from every existing logger.
    reg.sinks.clear();
    reg.sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
    reg.initialised = true;
    // Loggers obtained before this call are brought onto the new sinks and filter.
    for (auto& [name, logger] : reg.loggers) {
        apply_sinks_and_pattern(*logger, reg.sinks);
        logger->set_level(level_for(reg.directives, name));
    }
}

std::shared_ptr<spdlog::logger> get(std::string_view target)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ensure_initialised(reg);
    std::string key(target);
    auto it = reg.loggers.find(key);
    if (it != reg.loggers.end())
        return it->second;
    // Loggers are never removed, so the map holds one entry for each distinct target ever
    // requested.
    auto logger = make_logger(reg, key);
    reg.loggers.emplace(key, logger);
    return logger;
}

void add_sink(spdlog::sink_ptr sink)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    ensure_initialised(reg);
    // Added to both the registry list, for loggers created later, and each existing logger.
    reg.sinks.push_back(sink);
    for (auto& [name, logger] : reg.loggers)
        logger->sinks().push_back(sink);
}

void remove_sink(const spdlog::sink_ptr& sink)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // std::erase removes every copy of this pointer; a sink that is not present leaves everything
    // unchanged.
    std::erase(reg.sinks, sink);
    for (auto& [name, logger] : reg.loggers)
        std::erase(logger->sinks(), sink);
}

} // namespace vantorix::log
