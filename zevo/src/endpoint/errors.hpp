// The endpoint's error values: bind, connect, completing a connection, address-lookup construction.
//
// Every error has a Display text (`message()`), a Debug form (`debug()`: the variant with its fields) and a chain
// form (`to_string()`): the message, then ": " and the message of each source in turn. Each records where it was
// made (`meta`).
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "quic/error.hpp"
#include "zevo-base/src/error_meta.hpp"
#include "zevo/src/tls/session.hpp"

namespace zevo {

// An error of another module that only travels as a source: its own message and its further sources.
struct SourceError {
  std::string message;
  std::vector<std::string> sources;  // the messages of its own sources, outermost first
  std::string debug_form;            // its Debug form, or empty to show the message

  std::vector<std::string> chain() const;  // message, then sources
};

// An operation was refused because the endpoint is closed.
struct Closed {
  Meta meta{std::source_location::current()};
  std::string_view message() const { return "Endpoint is closed"; }
  std::string debug() const;
};

// Resolving an endpoint through the address-lookup services failed.
struct AddressLookupError {
  enum class Kind { NoServiceConfigured, NoResults };
  Kind kind = Kind::NoResults;
  std::vector<SourceError> errors;  // NoResults: the services' errors, in arrival order
  Meta meta{std::source_location::current()};

  // "No address lookup configured"; "All address lookup services failed or produced no results" followed, for
  // each error, by a line break, four spaces and the error's chain form.
  std::string message() const;
  std::string debug() const;
};

struct AddressLookupBuilderError {
  enum class Kind { User, EndpointClosed };
  Kind kind = Kind::User;
  std::string provenance;  // User: the static name of the service
  SourceError source;      // User: the service's error
  Closed closed;           // EndpointClosed
  Meta meta{std::source_location::current()};

  static AddressLookupBuilderError user(std::string provenance, SourceError source,
                                        std::source_location at = std::source_location::current());
  static AddressLookupBuilderError endpoint_closed(std::source_location at = std::source_location::current());

  // "Service '<provenance>' error" / "AddressLookupBuilderError::EndpointClosed".
  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;
};

class BindError {
 public:
  enum class Kind {
    Sockets,
    CreateQuicEndpoint,
    CreateNetmonMonitor,
    InvalidTransportConfig,
    InvalidCaRootConfig,
    AddressLookup,
    InvalidCryptoProvider,
    TlsConfigError,
  };

  static BindError sockets(std::string io, std::source_location at = std::source_location::current());
  static BindError create_quic_endpoint(std::string io, std::source_location at = std::source_location::current());
  static BindError create_netmon_monitor(std::string cause, std::source_location at = std::source_location::current());
  static BindError invalid_transport_config(std::source_location at = std::source_location::current());
  static BindError invalid_ca_root_config(std::string io, std::source_location at = std::source_location::current());
  static BindError address_lookup(AddressLookupBuilderError e, std::source_location at = std::source_location::current());
  static BindError invalid_crypto_provider(std::source_location at = std::source_location::current());
  static BindError tls_config(tls::CryptoProviderError e, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  const Meta& meta() const { return meta_; }
  const std::optional<AddressLookupBuilderError>& address_lookup_source() const { return lookup_; }
  const std::optional<tls::CryptoProviderError>& tls_source() const { return tls_; }

  std::string message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  BindError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  Meta meta_;
  std::optional<std::string> io_;  // the I/O or monitor error of the socket variants and of InvalidCaRootConfig
  std::optional<AddressLookupBuilderError> lookup_;
  std::optional<tls::CryptoProviderError> tls_;
};

// The peer certificate gave no remote endpoint id.
struct RemoteEndpointIdError {
  Meta meta{std::source_location::current()};
  std::string_view message() const { return "Protocol error: no remote id available"; }
  std::string debug() const;
};

struct AuthenticationError {
  enum class Kind { RemoteId, NoAlpn };
  Kind kind = Kind::RemoteId;
  RemoteEndpointIdError remote_id;  // RemoteId
  Meta meta{std::source_location::current()};

  // "AuthenticationError::RemoteId" / "no ALPN provided".
  std::string_view message() const;
  std::vector<std::string> sources() const;
  std::string debug() const;
};

// The socket's actor or the remote's actor is gone.
inline constexpr std::string_view kActorStoppedText = "endpoint state actor stopped";

struct ConnectingError {
  enum class Kind { ConnectionError, HandshakeFailure, InternalConsistencyError, LocallyRejected };
  Kind kind = Kind::ConnectionError;
  quorvel::quic::ConnectionError connection;  // ConnectionError
  AuthenticationError authentication;          // HandshakeFailure
  Meta meta{std::source_location::current()};

  static ConnectingError connection_error(quorvel::quic::ConnectionError e,
                                          std::source_location at = std::source_location::current());
  static ConnectingError handshake_failure(AuthenticationError e,
                                           std::source_location at = std::source_location::current());
  static ConnectingError internal_consistency(std::source_location at = std::source_location::current());
  static ConnectingError locally_rejected(std::source_location at = std::source_location::current());

  std::string_view message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;
};

struct ConnectWithOptsError {
  enum class Kind {
    SelfConnect,
    NoAddress,
    QuicConnect,
    InternalConsistencyError,
    LocallyRejected,
    EndpointClosed,
    InvalidAlpn,
  };
  Kind kind = Kind::EndpointClosed;
  std::optional<AddressLookupError> no_address;           // NoAddress
  std::optional<quorvel::quic::ConnectError> quic_connect;  // QuicConnect
  Meta meta{std::source_location::current()};

  static ConnectWithOptsError make(Kind k, std::source_location at = std::source_location::current());

  std::string_view message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;
};

struct ConnectError {
  enum class Kind { Connect, Connecting, Connection };
  Kind kind = Kind::Connect;
  std::optional<ConnectWithOptsError> connect;
  std::optional<ConnectingError> connecting;
  std::optional<quorvel::quic::ConnectionError> connection;
  Meta meta{std::source_location::current()};

  // "ConnectError::Connect", "ConnectError::Connecting", "ConnectError::Connection".
  std::string_view message() const;
  std::vector<std::string> sources() const;
  std::string to_string() const;
  std::string debug() const;
};

// message + ": " + each source.
std::string join_chain(std::string_view message, const std::vector<std::string>& sources);

}  // namespace zevo
