#pragma once
// The settings records and their file text "quorvel.json".
//
// The text is written by one pretty writer (two-space indentation, every key,
// no final line feed) and read by strict rules: one JSON value, any member
// order, unknown members skipped, a repeated member or any malformed entry
// makes the whole file unreadable.

#include "src/wire/ipv4.hpp"
#include "src/wire/json_reader.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

using Ipv4 = wire::Ipv4;

enum class Role { Host, Member };

// "host" or "member", wherever the program writes JSON.
std::string_view role_text(Role role);

struct KnownMember {
    std::string id;  // endpoint id, 64 lowercase hex characters
    std::string name;
    Ipv4 ip;
    friend bool operator==(const KnownMember&, const KnownMember&) = default;
};

struct SavedNetwork {
    Role role = Role::Host;
    std::string name;
    std::string host_id;  // the host's endpoint id as 64 lowercase hex; the entry's key
    std::optional<Ipv4> my_ip;  // a member's last assigned address; null for a host
    std::vector<KnownMember> members;  // host: every admitted member; member: empty
    std::uint64_t last_used = 0;  // Unix seconds of the last start
    friend bool operator==(const SavedNetwork&, const SavedNetwork&) = default;
};

struct Config {
    std::string name;
    std::string secret_key;  // 64 lowercase hex characters, or empty
    std::vector<SavedNetwork> networks;  // most recent first
    friend bool operator==(const Config&, const Config&) = default;
};

// Fixed by the file format.
inline constexpr std::string_view SETTINGS_FILE_NAME = "quorvel.json";
// Our choice: at most this many saved networks, cut when a network starts.
inline constexpr std::size_t MAX_SAVED_NETWORKS = 8;

// The exact file text.
std::string write_config_text(const Config& config);

// Reads the whole file text; any fault gives an error.
std::expected<Config, wire::JsonError> parse_config(std::string_view text);

}  // namespace quorvel
