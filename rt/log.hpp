// Structured logging: every event has a level, a target and named fields.
//
// The filter is a list of directives, each a target prefix with a level (or a
// bare level for every target). The most specific matching directive decides;
// a target no directive matches is not logged. Targets match on "::"
// boundaries, the first segment case-insensitively ("quorvel" covers
// "Quorvel::node" but not "quorvelx").
//
// All functions are thread-safe and may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::rt {

enum class Level { Trace, Debug, Info, Warn, Error };

// A named value of an event. Anything fmt can format may be given as value.
struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    template <class T>
        requires(!std::convertible_to<const T&, std::string> && fmt::is_formattable<T>::value)
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// One directive of a filter; `target` empty means every target.
// `level` empty means "off" for that target.
struct LogDirective {
    std::string target;
    std::optional<Level> level;
    friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

struct LogFilter {
    std::vector<LogDirective> directives;
    bool enabled(Level level, std::string_view target) const;
    friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

inline constexpr std::string_view default_log_filter = "quorvel=info,zevo=warn";

// Parses a comma-separated list of directives: "target=level", a bare level,
// or a bare target (all levels of it). Levels: trace, debug, info, warn, error,
// off, in any case. Empty pieces are skipped. Returns nothing when any piece is
// malformed; "" gives a filter without directives (nothing is logged).
std::optional<LogFilter> parse_log_filter(std::string_view spec);

// The filter and colour that init_logging derives from the values of
// QUORVEL_LOG and NO_COLOR (nullptr = unset). An unset, non-UTF-8 or malformed
// filter gives the default filter; colour is off only for a non-empty,
// valid UTF-8 NO_COLOR.
struct LogConfig {
    LogFilter filter;
    bool colour = true;
};
LogConfig log_config_from_env(const char* quorvel_log, const char* no_color);

// Installs the process-wide logging from the environment (QUORVEL_LOG,
// NO_COLOR); lines go to standard output. Also routes spdlog's default logger
// into the same output. Meant to be called once at start-up; later calls do
// nothing. Before it (or set_log_filter) runs, nothing is logged.
void init_logging();

// Replaces the filter (tests). A malformed spec leaves the filter unchanged
// and returns false.
bool set_log_filter(std::string_view spec);

// Colour on or off for later lines (tests).
void set_log_colour(bool on);

// Redirects formatted lines (without the trailing newline) to `out`;
// an empty function restores standard output (tests). `out` is called under
// the log's output lock, so it must not log.
void set_log_output(std::function<void(std::string_view line)> out);

bool log_enabled(Level level, std::string_view target);

// Writes one line: time, level, the entered spans (rt/log_span.hpp), target,
// message, then name=value fields.
// Does not check the filter (QV_LOG does).
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields = {});

std::string_view level_name(Level level);

}  // namespace quorvel::rt

// QV_LOG(level, target, message, {"name", value}...): the fields are only
// evaluated when the event passes the filter.
#define QV_LOG(level, target, message, ...)                                          \
    do {                                                                             \
        if (::quorvel::rt::log_enabled((level), (target)))                          \
            ::quorvel::rt::log_event((level), (target), (message), {__VA_ARGS__});  \
    } while (0)

#define QV_TRACE(target, message, ...) QV_LOG(::quorvel::rt::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_DEBUG(target, message, ...) QV_LOG(::quorvel::rt::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_INFO(target, message, ...) QV_LOG(::quorvel::rt::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_WARN(target, message, ...) QV_LOG(::quorvel::rt::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QV_ERROR(target, message, ...) QV_LOG(::quorvel::rt::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
