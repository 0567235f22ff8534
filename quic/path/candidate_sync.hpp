// Exchange of candidate addresses between the two sides of a connection.
//
// Local: the advertised set (at most 32, canonical) and its version (0 at first, +1 for every change of the set);
// after a change the whole set goes out on the carrier at 0, 250, 500, 1000, 2000, 4000 ms and then every 8 s
// until the peer acknowledges that version. Remote: the last applied set and its version; a newer set is applied as
// a diff (AddressAdded, then AddressRemoved, each ascending), and every set that reads is acknowledged.
//
// Pure: takes `now`, appends actions, no I/O, no lock of its own.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "quic/path/actions.hpp"

namespace quorvel::quic::path {

class CandidateSync {
 public:
  // Local side. Adding a present address, or removing an absent one, succeeds and changes nothing.
  std::expected<void, NatTraversalError> add_local(Instant now, const SocketAddr& addr);
  void remove_local(Instant now, const SocketAddr& addr);
  const std::vector<SocketAddr>& local() const { return local_; }
  std::uint32_t local_version() const { return version_; }

  // From activation on, changes go out; a set filled before activation goes out now.
  void activate(Instant now);

  void handle_candidates(Instant now, const CandidatesMsg& m, Actions& out);
  void handle_ack(const CandidatesAck& a);

  const std::vector<SocketAddr>& remote() const { return remote_; }
  std::uint32_t remote_version() const { return remote_version_; }

  void on_timeout(Instant now, Actions& out);
  std::optional<Instant> next_deadline() const;

 private:
  void changed(Instant now);
  bool active_ = false;
  std::vector<SocketAddr> local_;
  std::uint32_t version_ = 0;
  std::uint32_t acked_ = 0;
  std::optional<Instant> schedule_start_;
  std::size_t sent_ = 0;  // transmissions of the current version
  std::vector<SocketAddr> remote_;
  std::uint32_t remote_version_ = 0;
};

}  // namespace quorvel::quic::path
