/*
 * Converts JSON values to IPv4 fields. A value of another kind fails by its type, a string by its
 * address syntax, and the optional form handles null itself, then reuses the strict one.
 */
#include "src/wire/record_reader.hpp"

namespace quorvel::wire {

using Kind = JsonValue::Kind;

std::expected<Ipv4, JsonError> to_ipv4(const JsonValue& v) {
    if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "IPv4 address"));
    auto ip = parse_ipv4_strict(v.text);
    if (!ip) return std::unexpected(JsonError{"invalid IPv4 address syntax"});
    return *ip;
}

std::expected<std::optional<Ipv4>, JsonError> to_opt_ipv4(const JsonValue& v) {
    if (v.kind == Kind::Null) return std::optional<Ipv4>{};
    auto ip = to_ipv4(v);
    if (!ip) return std::unexpected(ip.error());
    return std::optional<Ipv4>{*ip};
}

}  // namespace quorvel::wire
