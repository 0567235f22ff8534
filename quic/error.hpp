// Error values of the QUIC transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::quic {

// Why a connection ended (or failed to start).
struct ConnectionError {
  enum class Kind {
    VersionMismatch,   // the peer supports none of our QUIC versions
    Reset,             // the peer sent a stateless reset
    ConnectionClosed,  // the peer closed with a transport error: code, frame_type, reason
    ApplicationClosed, // the peer closed with an application code: code, reason
    TransportError,    // we closed because of a protocol or TLS failure: code (a QUIC transport code), reason
    TimedOut,          // idle timeout or handshake timeout
    LocallyClosed,     // this side closed the connection (Connection::close, endpoint close, last handle gone)
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::vector<std::uint8_t> reason;

  // The displayed text, for example "closed by peer: 7 (bye)".
  std::string message() const;
  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// Why the transport refused to start a connection attempt.
struct ConnectError {
  enum class Kind {
    EndpointStopping,       // the endpoint is closed or closing
    InvalidRemoteAddress,   // unspecified address or port 0
    InvalidServerName,      // longer than 255 bytes
    InvalidTransportConfig, // TransportConfig::invalid_reason() found a value ngtcp2 cannot use (detail names it)
    TlsSetup,               // the TLS configuration refused the session
    Transport,              // ngtcp2 refused the connection (code: ngtcp2 error)
  };
  Kind kind = Kind::Transport;
  int code = 0;
  std::string detail;
  std::string message() const;
};

// Why a stream operation failed.
struct StreamError {
  enum class Kind {
    ConnectionLost,  // the connection ended; `connection` says why
    Reset,           // the peer reset the stream (receiving side) with `code`
    Stopped,         // the peer asked us to stop sending with `code`
    FinishedEarly,   // the stream ended before the requested number of bytes arrived
    ClosedStream,    // this side already finished or dropped this direction
  };
  Kind kind = Kind::ConnectionLost;
  std::uint64_t code = 0;
  ConnectionError connection;
  std::size_t read = 0;  // for FinishedEarly: bytes that did arrive
  std::string message() const;
};

// Why a datagram was not sent.
struct SendDatagramError {
  enum class Kind {
    UnsupportedByPeer,  // the peer takes no datagrams
    Disabled,           // our configuration takes no datagrams
    TooLarge,           // larger than the current maximum (`max_size`); nothing was sent
    ConnectionLost,     // the connection ended
  };
  Kind kind = Kind::ConnectionLost;
  std::size_t max_size = 0;
  ConnectionError connection;
  std::string message() const;
};

// Why a connection could not adopt the peer's mapped address.
struct RebindError {
  enum class Kind {
    NotServerPeerConnection,  // only the server side of a peer connection adopts an address
    HandshakeIncomplete,
    Closed,
  };
  Kind kind = Kind::Closed;
  std::string message() const;
};

}  // namespace quorvel::quic
