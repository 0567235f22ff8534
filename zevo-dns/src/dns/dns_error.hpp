// The error of every name lookup.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "zevo-base/src/error_meta.hpp"

namespace zevo {

// What went wrong inside the resolver back end, by kind.
struct BackendError {
  enum class Kind { NoNameServers, Timeout, NoResponse, NxDomain, ServerError, InvalidResponse, InvalidName, MissingTls, Transport };
  Kind kind;
  std::string detail;  // ServerError: the response code's name; Transport: the socket or TLS error

  std::string message() const;
};

class DnsError {
 public:
  enum class Kind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse, NxDomain };

  static DnsError timeout(std::source_location at = std::source_location::current()) { return DnsError(Kind::Timeout, at); }
  static DnsError no_response(std::source_location at = std::source_location::current()) { return DnsError(Kind::NoResponse, at); }
  static DnsError missing_host(std::source_location at = std::source_location::current()) { return DnsError(Kind::MissingHost, at); }
  static DnsError invalid_response(std::source_location at = std::source_location::current()) { return DnsError(Kind::InvalidResponse, at); }
  static DnsError nx_domain(std::source_location at = std::source_location::current()) { return DnsError(Kind::NxDomain, at); }
  static DnsError resolve(BackendError source, std::source_location at = std::source_location::current());
  static DnsError resolve_both(DnsError ipv4, DnsError ipv6, std::source_location at = std::source_location::current());
  // The back end's error kinds as the lookups report them.
  static DnsError from_backend(BackendError e, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  const std::optional<BackendError>& backend() const { return backend_; }
  // "Request timed out", "No response", "Resolve failed, IPv4: {}, IPv6: {}", "Missing host", "Failed to resolve",
  // "Invalid DNS response: not a query for _zevo.z32encodedpubkey", "Domain name does not exist (NXDOMAIN)".
  std::string message() const;
  std::vector<std::string> causes() const;
  // The variant name with its fields and meta.
  std::string debug() const;

 private:
  DnsError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  std::optional<BackendError> backend_;
  std::shared_ptr<const std::pair<DnsError, DnsError>> both_;
  Meta meta_;
};

}  // namespace zevo
