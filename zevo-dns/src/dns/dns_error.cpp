/*
 * Builds the lookup errors and renders them as a message, a list of causes and a debug string. A
 * BackendError comes in through from_backend, which either maps it to a plain kind or wraps it
 * with resolve. resolve_both joins the failures of an IPv4 and an IPv6 lookup into one error,
 * whose texts are made by calling the same methods on both halves.
 */
#include "zevo-dns/src/dns/dns_error.hpp"

namespace zevo {

std::string BackendError::message() const {
  switch (kind) {
    case Kind::NoNameServers: return "no name servers configured";
    case Kind::Timeout: return "request timed out";
    case Kind::NoResponse: return "no response";
    case Kind::NxDomain: return "name does not exist";
    case Kind::ServerError: return "server error: " + detail;
    case Kind::InvalidResponse: return "invalid response";
    case Kind::InvalidName: return "invalid name: " + detail;
    case Kind::MissingTls: return "no TLS configuration for an encrypted name server";
    case Kind::Transport: return "transport failure: " + detail;
  }
  return "resolver error";
}

DnsError DnsError::resolve(BackendError source, std::source_location at) {
  DnsError e(Kind::Resolve, at);
  e.backend_ = std::move(source);
  return e;
}

DnsError DnsError::resolve_both(DnsError ipv4, DnsError ipv6, std::source_location at) {
  DnsError e(Kind::ResolveBoth, at);
  // Held by pointer because a DnsError cannot contain itself by value; copies of the error share
  // the one constant pair.
  e.both_ = std::make_shared<const std::pair<DnsError, DnsError>>(std::move(ipv4), std::move(ipv6));
  return e;
}

// The four kinds with a direct counterpart drop the source and its detail. A ServerError with
// detail "SERVFAIL" takes the default: its message is "Failed to resolve" and its cause "server
// error: SERVFAIL".
DnsError DnsError::from_backend(BackendError e, std::source_location at) {
  switch (e.kind) {
    case BackendError::Kind::Timeout: return DnsError(Kind::Timeout, at);
    case BackendError::Kind::NoResponse: return DnsError(Kind::NoResponse, at);
    case BackendError::Kind::NxDomain: return DnsError(Kind::NxDomain, at);
    case BackendError::Kind::InvalidResponse: return DnsError(Kind::InvalidResponse, at);
    // at is passed on so that the error keeps the caller's location instead of this line.
    default: return resolve(std::move(e), at);
  }
}

std::string DnsError::message() const {
  switch (kind_) {
    case Kind::Timeout: return "Request timed out";
    case Kind::NoResponse: return "No response";
    case Kind::ResolveBoth:
      // both_ is set whenever the kind is ResolveBoth, since only resolve_both makes that kind.
      return "Resolve failed, IPv4: " + both_->first.message() + ", IPv6: " + both_->second.message();
    case Kind::MissingHost: return "Missing host";
    case Kind::Resolve: return "Failed to resolve";
    case Kind::InvalidResponse: return "Invalid DNS response: not a query for _zevo.z32encodedpubkey";
    case Kind::NxDomain: return "Domain name does not exist (NXDOMAIN)";
  }
  return "";
}

std::vector<std::string> DnsError::causes() const {
  if (backend_) return {backend_->message()};
  // ResolveBoth has no causes either, as its message already holds both texts.
  return {};
}

std::string DnsError::debug() const {
  const std::string meta = "meta: " + meta_.debug();
  switch (kind_) {
    case Kind::Timeout: return "Timeout { " + meta + " }";
    case Kind::NoResponse: return "NoResponse { " + meta + " }";
    case Kind::ResolveBoth:
      return "ResolveBoth { ipv4: " + both_->first.debug() + ", ipv6: " + both_->second.debug() + ", " + meta + " }";
    case Kind::MissingHost: return "MissingHost { " + meta + " }";
    case Kind::Resolve: return "Resolve { source: \"" + backend_->message() + "\", " + meta + " }";
    case Kind::InvalidResponse: return "InvalidResponse { " + meta + " }";
    case Kind::NxDomain: return "NxDomain { " + meta + " }";
  }
  return "";
}

}  // namespace zevo
