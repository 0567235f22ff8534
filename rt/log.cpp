/*
 * Decides which log events pass a process-wide filter and turns those that do into text for
 * standard output or a replacement function. log_enabled first compares the level with one atomic
 * integer and asks the shared filter only when that passes; log_event then builds the whole line
 * outside the output mutex, which write_line holds just to emit it. A filter is never edited in
 * place: init_logging and set_log_filter parse a new one and swap the pointer. Until one of them
 * runs, the state rejects every level.
 */
#include "rt/log.hpp"

#include "rt/log_span.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace quorvel::rt {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view first_segment(std::string_view target) {
    auto pos = target.find("::");
    return pos == std::string_view::npos ? target : target.substr(0, pos);
}

// True when `prefix` covers `target`: equal, or a prefix that ends at a "::".
bool target_matches(std::string_view prefix, std::string_view target) {
    // Only the first segment ignores case; the rest is compared exactly. For prefix
    // "quorvel::node", pr is "::node": target "Quorvel::node::peer" leaves "::peer" and matches,
    // while "quorvel::nodes" leaves "s" and does not.
    auto pf = first_segment(prefix);
    auto tf = first_segment(target);
    if (!iequals(pf, tf)) return false;
    auto pr = prefix.substr(pf.size());
    auto tr = target.substr(tf.size());
    if (pr.empty()) return true;
    if (!tr.starts_with(pr)) return false;
    return tr.size() == pr.size() || tr.substr(pr.size()).starts_with("::");
}

// A level name, or "off" (which parses to an empty level). A plain struct rather than a nested
// optional: GCC 12 warns falsely about the nested form at -O2.
struct ParsedLevel {
    bool valid = false;
    std::optional<Level> level;
    explicit operator bool() const { return valid; }
    const std::optional<Level>& operator*() const { return level; }
};

ParsedLevel parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error},
    };
    for (const auto& [name, level] : names)
        if (iequals(text, name)) return {true, level};
    if (iequals(text, "off")) return {true, std::nullopt};
    // valid stays false here, which is how callers tell an unknown name from "off".
    return {};
}

bool valid_target(std::string_view t) {
    if (t.empty() || t.front() == ':' || t.back() == ':') return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // i + n is the index of the last continuation byte; testing it first keeps s[i + k] below
        // inside the view when the text ends in the middle of a character.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
            // 0xE9, which is above the two-byte minimum of 0x80 and so accepted.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The lowest level any directive lets through; events below it are rejected
// without looking at the filter. 5 = nothing is logged.
int lowest_level(const LogFilter& f) {
    int lowest = 5;
    // Relies on Level counting up from Trace = 0 to Error = 4. An "off" directive has no level and
    // adds nothing; "quorvel=info,zevo=warn" gives 2.
    for (const auto& d : f.directives)
        if (d.level) lowest = std::min(lowest, static_cast<int>(*d.level));
    return lowest;
}

struct State {
    std::atomic<int> lowest{5};
    // Starts as an empty filter, not as null, because log_enabled dereferences it without a check.
    std::atomic<std::shared_ptr<const LogFilter>> filter{std::make_shared<const LogFilter>()};
    std::atomic<bool> colour{true};
    std::atomic<bool> installed{false};
    std::mutex out_mutex;  // guards `out` and the writes to standard output
    std::function<void(std::string_view)> out;
};

State& state() {
    static State s;
    return s;
}

// Takes the threshold before f is moved away. Readers still matching against the old filter hold
// their own reference, so the swap does not free it under them.
void install_filter(LogFilter f) {
    auto& s = state();
    int lowest = lowest_level(f);
    s.filter.store(std::make_shared<const LogFilter>(std::move(f)));
    s.lowest.store(lowest, std::memory_order_relaxed);
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void write_line(std::string_view line) {
    auto& s = state();
    // One lock over text, newline and flush keeps lines of different threads from mixing, and
    // set_log_output takes the same lock, so `out` cannot be replaced during a call.
    std::lock_guard lock(s.out_mutex);
    if (s.out) {
        s.out(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Forwards records of the plain spdlog interface into our output, with the
// logger's name as the target ("log" for the unnamed default logger).
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level;
        switch (msg.level) {
            case spdlog::level::trace: level = Level::Trace; break;
            case spdlog::level::debug: level = Level::Debug; break;
            case spdlog::level::info: level = Level::Info; break;
            case spdlog::level::warn: level = Level::Warn; break;
            case spdlog::level::off: return;
            // Takes spdlog's err and critical together, since Level has nothing above Error.
            default: level = Level::Error; break;
        }
        std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        if (target.empty()) target = "log";
        if (log_enabled(level, target))
            log_event(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    const LogDirective* best = nullptr;
    for (const auto& d : directives) {
        if (!d.target.empty() && !target_matches(d.target, target)) continue;
        // Later directives of equal specificity override earlier ones.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // With "quorvel=info,quorvel::node=off", target "quorvel::node::peer" matches both directives,
    // the longer one wins, and its missing level rejects the event even at Error. Without a match,
    // best is null and the event is rejected too.
    return best && best->level && level >= *best->level;
}

std::optional<LogFilter> parse_log_filter(std::string_view spec) {
    LogFilter f;
    while (true) {
        auto comma = spec.find(',');
        auto piece = trim(spec.substr(0, comma));
        if (!piece.empty()) {
            // Splits at the first '='. In "a=b=info" the level text is "b=info", so the whole
            // filter is refused.
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried first, so a bare "info" is never taken as a target.
                if (auto level = parse_level(piece)) {
                    f.directives.push_back({"", *level});
                } else if (valid_target(piece)) {
                    f.directives.push_back({std::string(piece), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(piece.substr(0, eq));
                auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.directives.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    return f;
}

LogConfig log_config_from_env(const char* quorvel_log, const char* no_color) {
    LogConfig config;
    std::optional<LogFilter> parsed;
    if (quorvel_log && valid_utf8(quorvel_log)) parsed = parse_log_filter(quorvel_log);
    // The default is dereferenced unchecked, so default_log_filter must always parse.
    config.filter = parsed ? std::move(*parsed) : *parse_log_filter(default_log_filter);
    // The value itself does not matter: NO_COLOR=0 also turns colour off.
    config.colour = !(no_color && *no_color && valid_utf8(no_color));
    return config;
}

void init_logging() {
    auto& s = state();
    // The exchange lets exactly one caller go on, even when several arrive together. A filter set
    // earlier through set_log_filter is replaced below by the one from the environment.
    if (s.installed.exchange(true)) return;
    auto config = log_config_from_env(std::getenv("QUORVEL_LOG"), std::getenv("NO_COLOR"));
    s.colour.store(config.colour);
    install_filter(std::move(config.filter));
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
    // A new spdlog logger starts at info and would drop trace and debug records before the sink
    // could apply our filter.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

bool set_log_filter(std::string_view spec) {
    auto parsed = parse_log_filter(spec);
    if (!parsed) return false;
    install_filter(std::move(*parsed));
    return true;
}

void set_log_colour(bool on) { state().colour.store(on); }

void set_log_output(std::function<void(std::string_view)> out) {
    auto& s = state();
    std::lock_guard lock(s.out_mutex);
    s.out = std::move(out);
}

bool log_enabled(Level level, std::string_view target) {
    auto& s = state();
    // Rejects cheaply, without touching the shared pointer: with a threshold of 2, Debug (1) stops
    // here. Passing only means that some directive admits the level, so the filter still decides
    // by target.
    if (static_cast<int>(level) < s.lowest.load(std::memory_order_relaxed)) return false;
    // The temporary pointer from load() lives until enabled() returns, so a concurrent swap cannot
    // destroy the filter during matching.
    return s.filter.load()->enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields) {
    // Read once, so a line never mixes coloured and plain parts when the setting changes midway.
    bool colour = state().colour.load(std::memory_order_relaxed);
    std::string line = timestamp();
    line += ' ';
    auto name = level_name(level);
    if (colour) line += level_colour(level);
    // Right-aligns the name in five columns: INFO gets one space, ERROR none. A name longer than
    // five would wrap the unsigned count.
    line.append(5 - name.size(), ' ');
    line += name;
    if (colour) line += "\x1b[0m";
    line += ' ';
    line += current_span_prefix(colour);
    if (colour) line += "\x1b[2m";
    line += target;
    line += ':';
    if (colour) line += "\x1b[0m";
    if (!message.empty()) {
        line += ' ';
        line += message;
    }
    for (const auto& field : fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += field.name;
        if (colour) line += "\x1b[0m";
        line += '=';
        line += field.value;
    }
    write_line(line);
}

}  // namespace quorvel::rt
