#pragma once
// Control messages of "quorvel/ctrl/1": one JSON object per frame body.
//
// Writing is compact with "t" first and every field in declared order.
// Reading is lenient: "t" anywhere, unknown members skipped, the optional
// fields may be absent, and the array form (tag, then the fields in order)
// is read too. Everything else is refused, with the first fault in text order.

#include "src/wire/ipv4.hpp"
#include "src/wire/json_reader.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::wire {

// Fixed by protocol.
inline constexpr std::uint32_t CONTROL_PROTOCOL_VERSION = 1;

struct Hello {
    std::uint32_t version = CONTROL_PROTOCOL_VERSION;
    std::string name;
    std::optional<Ipv4> want_ip;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
    std::string network_name;
    Ipv4 your_ip;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Reject {
    std::string reason;
    friend bool operator==(const Reject&, const Reject&) = default;
};

struct PeerInfo {
    std::string id;  // endpoint id text; not validated here
    std::string name;
    Ipv4 ip;
    bool online = false;
    bool is_host = false;
    std::optional<std::uint32_t> host_rtt_ms;  // milliseconds
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Peers {
    std::vector<PeerInfo> list;
    friend bool operator==(const Peers&, const Peers&) = default;
};

using Msg = std::variant<Hello, Welcome, Reject, Peers>;

// Decodes one frame body. Pure; safe to call from any thread.
std::expected<Msg, JsonError> deserialize_msg(std::string_view body);

// Compact JSON body of a message.
std::string serialize_msg(const Msg& msg);

}  // namespace quorvel::wire
