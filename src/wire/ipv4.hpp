#pragma once
// Strict dotted-decimal IPv4 text: the one form the program reads and writes.

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::wire {

using Ipv4 = boost::asio::ip::address_v4;

// Four decimal parts of 1 to 3 digits, 0 to 255, separated by single dots,
// no leading zero except a lone "0", at most 15 characters, nothing else.
std::optional<Ipv4> parse_ipv4_strict(std::string_view text);

// "10.77.0.2".
std::string ipv4_text(const Ipv4& ip);

}  // namespace quorvel::wire
