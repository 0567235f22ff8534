/*
 * Turns the transport's error values into display text. Each message() switches on its kind and
 * adds whichever fields that kind uses; stream and datagram errors embed the text of the
 * ConnectionError they carry. The switches have no default label, so the return after each one
 * serves only a kind outside the enumerators.
 */
#include "quic/error.hpp"

#include <fmt/format.h>

namespace quorvel::quic {

namespace {
// An empty reason adds nothing, not even brackets. The bytes are passed as an argument, never as
// the format string, so braces in them stay literal.
std::string reason_text(const std::vector<std::uint8_t>& r) {
  if (r.empty()) return {};
  return fmt::format(" ({})", std::string(r.begin(), r.end()));
}
}  // namespace

std::string ConnectionError::message() const {
  switch (kind) {
    case Kind::VersionMismatch:
      return "the peer does not support our QUIC version";
    case Kind::Reset:
      return "reset by peer";
    case Kind::ConnectionClosed:
      // Transport codes print in hexadecimal and application codes in decimal: code 10 without a
      // reason gives "transport error 0xa" here, but "closed by peer: 10" below.
      return fmt::format("closed by peer: transport error 0x{:x}{}", code, reason_text(reason));
    case Kind::ApplicationClosed:
      return fmt::format("closed by peer: {}{}", code, reason_text(reason));
    case Kind::TransportError:
      return fmt::format("transport error 0x{:x}{}", code, reason_text(reason));
    case Kind::TimedOut:
      return "timed out";
    case Kind::LocallyClosed:
      return "closed";
  }
  return "closed";
}

// The numeric code is not part of the text, so a caller that needs it must read the field.
std::string ConnectError::message() const {
  switch (kind) {
    case Kind::EndpointStopping:
      return "endpoint stopping";
    case Kind::InvalidRemoteAddress:
      return "invalid remote address";
    case Kind::InvalidServerName:
      return "invalid server name";
    case Kind::InvalidTransportConfig:
      return "invalid transport configuration: " + detail;
    case Kind::TlsSetup:
      return "TLS setup failed: " + detail;
    case Kind::Transport:
      return "transport refused the connection: " + detail;
  }
  return "connect failed";
}

std::string StreamError::message() const {
  switch (kind) {
    case Kind::ConnectionLost:
      // Nests the connection's own text: a timeout reads "connection lost: timed out".
      return "connection lost: " + connection.message();
    case Kind::Reset:
      return fmt::format("stream reset by peer: error {}", code);
    case Kind::Stopped:
      return fmt::format("stream stopped by peer: error {}", code);
    case Kind::FinishedEarly:
      return fmt::format("stream finished early ({} bytes read)", read);
    case Kind::ClosedStream:
      return "closed stream";
  }
  return "stream error";
}

std::string SendDatagramError::message() const {
  switch (kind) {
    case Kind::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case Kind::Disabled:
      return "datagram support disabled";
    case Kind::TooLarge:
      return fmt::format("datagram too large (maximum {} bytes)", max_size);
    case Kind::ConnectionLost:
      return "connection lost: " + connection.message();
  }
  return "datagram error";
}

std::string RebindError::message() const {
  switch (kind) {
    case Kind::NotServerPeerConnection:
      return "not the server side of a peer connection";
    case Kind::HandshakeIncomplete:
      return "handshake not complete";
    case Kind::Closed:
      return "connection already closed";
  }
  return "connection already closed";
}

}  // namespace quorvel::quic
