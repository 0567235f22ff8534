#pragma once
// The adapter's address, MTU and firewall rule, set through /usr/sbin/ip and
// /usr/sbin/nft.

#include "src/tun/run_command.hpp"
#include "src/tun/tun_error.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace quorvel::tun {

inline constexpr std::string_view ip_program = "/usr/sbin/ip";
inline constexpr std::string_view nft_program = "/usr/sbin/nft";
// The nftables table (family inet) that holds the adapter's accept rule.
inline constexpr std::string_view firewall_table = "quorvel";
inline constexpr unsigned adapter_mtu = 1280;
// Carried by the adapter so that a limited broadcast of an unbound socket reaches the network.
inline constexpr std::string_view limited_broadcast_route = "255.255.255.255/32";

// Gives the link `interface_name` the address `ip`/24 as its only IPv4
// address, sets its MTU to 1280 (a failure there is ignored), routes
// 255.255.255.255/32 through it (a failure is logged) and adds the
// firewall rule before returning. Blocks; callers use the blocking pool.
// Error: "IP-Adresse konnte nicht gesetzt werden" / "The IP address couldn’t
// be set" with the command's error as cause.
std::expected<void, TunError> set_ip(std::string_view interface_name, const boost::asio::ip::address_v4& ip,
                                     const CommandRunner& run = run_command);

// Replaces the table "quorvel" with one whose input chain accepts packets
// from 10.77.0.0/24 arriving on the adapter, in one nft transaction, so
// repeated calls leave one rule. Errors are only logged.
void add_firewall_rule(const CommandRunner& run = run_command);

// Deletes the adapter's broadcast route; a route that is not there is no error.
void remove_broadcast_route(std::string_view interface_name, const CommandRunner& run = run_command);

// Deletes the table "quorvel". Succeeds also when there was none; fails only
// when the table is still there afterwards.
std::expected<void, TunError> remove_firewall_rule(const CommandRunner& run = run_command);

}  // namespace quorvel::tun
