#pragma once
#include <string_view>
namespace quorvel {
// The node's log target (lower case, so the default filter "quorvel=info" covers it).
inline constexpr std::string_view NODE_LOG = "quorvel::node";
}  // namespace quorvel
