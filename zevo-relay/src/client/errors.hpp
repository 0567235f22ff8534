#pragma once

// The relay client's errors. Each has a message (`message()`), the messages of its causes
// (`sources()`), the chain form (`to_string()`: message, then ": " and each cause) and the
// alternate diagnostic form (`debug()`: the variant with its fields and `meta`).

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/error_meta.hpp"
#include "zevo-relay/src/cause.hpp"
#include "zevo-relay/src/protos/common.hpp"
#include "zevo-relay/src/protos/relay.hpp"

namespace zevo::relay {

using Here = std::source_location;

// Resolving the host of a URL.
class DnsError {
 public:
  enum class Kind { Timeout, NoResponse, ResolveBoth, MissingHost, Lookup };
  static DnsError timeout(Here at = Here::current()) { return DnsError(Kind::Timeout, {}, at); }
  static DnsError no_response(Here at = Here::current()) { return DnsError(Kind::NoResponse, {}, at); }
  static DnsError missing_host(Here at = Here::current()) { return DnsError(Kind::MissingHost, {}, at); }
  // One lookup failed for a reason of the resolver's own.
  static DnsError lookup(Cause source, Here at = Here::current()) { return DnsError(Kind::Lookup, std::move(source), at); }
  static DnsError resolve_both(const DnsError& ipv4, const DnsError& ipv6, Here at = Here::current());

  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  DnsError(Kind kind, Cause source, Here at) : kind_(kind), source_(std::move(source)), meta_{at} {}
  Kind kind_;
  Cause source_;                    // Lookup: the resolver's error
  std::string ipv4_, ipv6_;         // ResolveBoth: the two errors' chain forms
  Meta meta_;
};

// Reaching the relay or the proxy over TCP (and TLS to the proxy).
class DialError {
 public:
  enum class Kind {
    InvalidTargetPort,
    Dns,
    Timeout,
    Io,
    InvalidUrl,
    ProxyConnectInvalidStatus,
    ProxyInvalidUrl,
    ProxyConnect,
    ProxyInvalidTlsServername,
    ProxyInvalidTargetPort,
  };
  static DialError invalid_target_port(Here at = Here::current()) { return DialError(Kind::InvalidTargetPort, at); }
  static DialError dns(DnsError source, Here at = Here::current());
  static DialError timeout(Here at = Here::current());
  static DialError io(Cause source, Here at = Here::current());
  static DialError invalid_url(std::string url, Here at = Here::current());
  static DialError proxy_connect_invalid_status(unsigned status, Here at = Here::current());
  static DialError proxy_invalid_url(std::string proxy_url, Here at = Here::current());
  static DialError proxy_connect(Cause source, Here at = Here::current());
  static DialError proxy_invalid_tls_servername(std::string host, Here at = Here::current());
  static DialError proxy_invalid_target_port(Here at = Here::current()) { return DialError(Kind::ProxyInvalidTargetPort, at); }

  Kind kind() const { return kind_; }
  const std::optional<DnsError>& dns_source() const { return dns_; }
  unsigned status() const { return status_; }
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  DialError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  std::optional<DnsError> dns_;
  Cause source_;       // Timeout, Io, ProxyConnect
  std::string text_;   // InvalidUrl, ProxyInvalidUrl, ProxyInvalidTlsServername
  unsigned status_ = 0;
  Meta meta_;
};

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string http_status_text(unsigned status);

// The in-band authentication failed.
class HandshakeError {
 public:
  enum class Kind { Websocket, UnexpectedEnd, FrameTypeError, ServerDeniedAuth, UnexpectedFrameType, DeserializationError };
  static HandshakeError websocket(Cause source, Here at = Here::current());
  static HandshakeError unexpected_end(Here at = Here::current());
  static HandshakeError frame_type_error(FrameTypeError source, Here at = Here::current());
  static HandshakeError server_denied_auth(std::string reason, Here at = Here::current());
  static HandshakeError unexpected_frame_type(FrameType got, std::vector<FrameType> expected, Here at = Here::current());
  static HandshakeError deserialization_error(FrameType type, Cause source, Here at = Here::current());

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  FrameType frame_type() const { return frame_type_; }
  const std::vector<FrameType>& expected_types() const { return expected_; }
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  HandshakeError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  Cause source_;
  std::optional<FrameTypeError> frame_type_error_;
  std::string reason_;
  FrameType frame_type_ = FrameType::ServerChallenge;
  std::vector<FrameType> expected_;
  Meta meta_;
};

// One whole connect to a relay.
class ConnectError {
 public:
  enum class Kind {
    InvalidWebsocketUrl,
    InvalidRelayUrl,
    Websocket,
    BadVersionHeader,
    InvalidAuthToken,
    Handshake,
    Dial,
    UnexpectedUpgradeStatus,
    InvalidTlsServername,
    NoLocalAddr,
    Tls,
    MissingCryptoProvider,
    InsecureAuthToken,
  };
  static ConnectError invalid_websocket_url(std::string url, Here at = Here::current());
  static ConnectError invalid_relay_url(std::string url, Here at = Here::current());
  static ConnectError websocket(Cause source, Here at = Here::current());
  static ConnectError bad_version_header(std::optional<std::string> server_version, Here at = Here::current());
  static ConnectError invalid_auth_token(Here at = Here::current()) { return ConnectError(Kind::InvalidAuthToken, at); }
  static ConnectError handshake(HandshakeError source, Here at = Here::current());
  static ConnectError dial(DialError source, Here at = Here::current());
  static ConnectError unexpected_upgrade_status(unsigned code, Here at = Here::current());
  static ConnectError invalid_tls_servername(Here at = Here::current()) { return ConnectError(Kind::InvalidTlsServername, at); }
  static ConnectError no_local_addr(Here at = Here::current()) { return ConnectError(Kind::NoLocalAddr, at); }
  static ConnectError tls(Cause source, Here at = Here::current());
  static ConnectError missing_crypto_provider(Here at = Here::current()) { return ConnectError(Kind::MissingCryptoProvider, at); }
  // Our own: an access token is never sent without TLS.
  static ConnectError insecure_auth_token(Here at = Here::current()) { return ConnectError(Kind::InsecureAuthToken, at); }

  Kind kind() const { return kind_; }
  const std::optional<DialError>& dial_source() const { return dial_; }
  const std::optional<HandshakeError>& handshake_source() const { return handshake_; }
  const std::optional<std::string>& server_version() const { return text_; }
  unsigned code() const { return code_; }
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  ConnectError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  Cause source_;
  std::optional<DialError> dial_;
  std::optional<HandshakeError> handshake_;
  std::optional<std::string> text_;  // the URL, or the server's version text
  unsigned code_ = 0;
  Meta meta_;
};

// Receiving on an established connection.
class RecvError {
 public:
  enum class Kind { Protocol, StreamError };
  static RecvError protocol(RelayProtoError source, Here at = Here::current());
  static RecvError stream_error(Cause source, Here at = Here::current());

  Kind kind() const { return kind_; }
  const std::optional<RelayProtoError>& protocol_source() const { return protocol_; }
  std::string message() const { return kind_ == Kind::Protocol ? "RecvError::Protocol" : "Stream error"; }
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  RecvError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  std::optional<RelayProtoError> protocol_;
  Cause source_;
  Meta meta_;
};

// How the relay transport reports one connect attempt that failed.
class RelayConnectAttemptError {
 public:
  enum class Kind { Timeout, Connect };
  static RelayConnectAttemptError timeout(std::chrono::milliseconds limit, Here at = Here::current());
  static RelayConnectAttemptError connect(ConnectError source, Here at = Here::current());
  Kind kind() const { return kind_; }
  // "timeout (>10s) trying to establish a connection" / "unable to connect".
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;

 private:
  RelayConnectAttemptError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  std::chrono::milliseconds limit_{0};
  std::optional<ConnectError> connect_;
  Meta meta_;
};

// Why one connection of the relay transport failed or ended; the run error is the transport's.
class RelayLinkError {
 public:
  enum class Kind { Dial, Handshake, Established };
  static RelayLinkError dial(RelayConnectAttemptError source, Here at = Here::current());
  static RelayLinkError handshake(Cause run_error, Here at = Here::current());
  static RelayLinkError established(Cause run_error, Here at = Here::current());
  Kind kind() const { return kind_; }
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;

 private:
  RelayLinkError(Kind kind, Here at) : kind_(kind), meta_{at} {}
  Kind kind_;
  std::optional<RelayConnectAttemptError> dial_;
  Cause run_;
  Meta meta_;
};

// A Cause from one of our own errors (any type with message(), sources() and debug()).
template <class E>
Cause cause_of(const E& error) {
  return Cause{std::string(error.message()), error.sources(), error.debug()};
}

}  // namespace zevo::relay
