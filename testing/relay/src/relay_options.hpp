#pragma once

// The command line of quorvel-test-relay (see testing/relay/README.md for every flag).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// How the relay answers the client's proof of identity.
enum class AuthMode {
  Normal,     // a valid key-export header confirms at once; otherwise the challenge
  Challenge,  // always the challenge, the header is not looked at
  Confirm,    // confirm at once without any proof
};

// Faults in the upgrade and the handshake.
struct UpgradeFaults {
  bool bad_accept = false;                               // a Sec-WebSocket-Accept that does not match the key
  bool no_accept = false;                                // no Sec-WebSocket-Accept at all
  std::optional<unsigned> status;                        // this status instead of 101
  bool frame_with_101 = false;                           // the first handshake frame in the same write as the 101
  bool close_before_confirm = false;                     // a close message where the first handshake frame belongs
  std::optional<std::vector<std::uint8_t>> first_frame;  // these bytes as the first handshake frame
  bool interleave = false;                               // a text message and a ping before every frame the relay sends
  bool no_pong = false;                                  // relay-level pings of the client stay unanswered
  bool silent = false;                                   // the upgrade request is never answered
};

// One message sent right after the relay confirmed the client, in command-line order.
struct ScriptStep {
  enum class Kind { Health, Status, Restarting, Ping, Text, WsPing, Raw, OversizeFrame, OversizeMessage, Close, Drop };
  Kind kind;
  std::string text;                 // Health, Text
  std::vector<std::uint8_t> bytes;  // Raw
  std::uint32_t first = 0;          // Status byte, Restarting reconnect_in (ms)
  std::uint32_t second = 0;         // Restarting try_for (ms)
};

enum class PortalMode { Correct, NoHeader, Status200, WrongCase };

struct RelayOptions {
  std::vector<boost::asio::ip::tcp::endpoint> listen;       // relay listeners (TLS with `tls`)
  std::vector<boost::asio::ip::tcp::endpoint> http_listen;  // extra plain listeners
  bool tls = false;
  std::optional<std::filesystem::path> cert_dir;
  std::vector<std::string> cert_names;

  std::optional<std::string> version;        // "v1", "v2"; none: the newest the client offers
  std::optional<std::string> version_reply;  // this header value instead of the chosen token
  bool no_version_reply = false;
  std::optional<std::string> require_token;
  AuthMode auth = AuthMode::Normal;
  std::optional<std::string> deny_reason;
  UpgradeFaults faults;
  std::vector<ScriptStep> after_auth;

  unsigned ping_status = 200;
  std::size_t ping_body = 4;
  PortalMode portal = PortalMode::Correct;

  // QUIC address-discovery listeners (UDP); needs cert_dir. `--qad` alone: the first relay
  // listener's address, port 7842.
  bool qad = false;
  std::vector<boost::asio::ip::udp::endpoint> qad_listen;
};

// The options, or a usage error text.
std::expected<RelayOptions, std::string> parse_relay_options(int argc, char** argv);

// "ADDR:PORT" or "[V6]:PORT" (shared with the proxy fixture).
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_endpoint(const std::string& text);
// Lowercase or uppercase hex without separators.
std::expected<std::vector<std::uint8_t>, std::string> parse_hex(const std::string& text);

}  // namespace quorvel::testing
