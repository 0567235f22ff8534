// The socket's counters. Each only grows; all are atomic and shared by the socket, its transports and senders.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zevo {

// Defines the socket's counters from one list. X is a macro supplied by the user of the list and
// applied to each name in turn: SocketMetrics declares the fields with it and debug_form prints
// them, so the order here is both the field order and the printed order. A name added here gets
// its field and printed entry by itself, but count is a separate literal: 35 for the 35 names now,
// 36 with one more.
#define ZEVO_SOCKET_METRICS(X)                                                                                 \
  X(update_direct_addrs)                                                                                       \
  X(send_ipv4)                                                                                                 \
  X(send_ipv6)                                                                                                 \
  X(send_relay)                                                                                                \
  X(recv_data_relay)                                                                                           \
  X(recv_data_custom)                                                                                          \
  X(recv_data_ipv4)                                                                                            \
  X(recv_data_ipv6)                                                                                            \
  X(recv_datagrams)                                                                                            \
  X(recv_gro_datagrams)                                                                                        \
  X(relay_home_change)                                                                                         \
  X(relay_conns_success)                                                                                       \
  X(relay_conns_failed)                                                                                        \
  X(relay_conns_closed)                                                                                        \
  X(relay_conns_ratelimited)                                                                                   \
  X(holepunch_attempts)                                                                                        \
  X(paths_direct)                                                                                              \
  X(paths_relay)                                                                                               \
  X(paths_custom)                                                                                              \
  X(num_conns_direct)                                                                                          \
  X(num_conns_opened)                                                                                          \
  X(num_conns_closed)                                                                                          \
  X(transport_ip_paths_added)                                                                                  \
  X(transport_ip_paths_removed)                                                                                \
  X(transport_relay_paths_added)                                                                               \
  X(transport_relay_paths_removed)                                                                             \
  X(transport_custom_paths_added)                                                                              \
  X(transport_custom_paths_removed)                                                                            \
  X(actor_tick_main)                                                                                           \
  X(actor_tick_msg)                                                                                            \
  X(actor_tick_re_stun)                                                                                        \
  X(actor_tick_portmap_changed)                                                                                \
  X(actor_tick_direct_addr_heartbeat)                                                                          \
  X(actor_link_change)                                                                                         \
  X(actor_tick_other)

// One counter that threads may raise and read at the same time. The atomic inside cannot be
// copied, so neither can a counter or SocketMetrics: share them by reference or pointer.
class Counter {
 public:
  // The addition is one atomic step, so no update is lost: two threads adding 1 to 5 leave 7.
  // Relaxed order promises nothing about other memory, so a counter must not be used to signal
  // that data is ready. The sum wraps at 2 to the 64th.
  void inc(std::uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  // Gives the value at some moment; other threads may have raised it by the time the caller uses
  // it.
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Holds the counters with no common lock, so reading several of them gives no single-moment
// snapshot: a later one may have been raised after an earlier one was read.
struct SocketMetrics {
#define ZEVO_DECLARE_COUNTER(name) Counter name;
  // Each name becomes one field that starts at zero: X(send_ipv4) turns into "Counter send_ipv4;".
  ZEVO_SOCKET_METRICS(ZEVO_DECLARE_COUNTER)
#undef ZEVO_DECLARE_COUNTER

  static constexpr std::size_t count = 35;
  // "Metrics { update_direct_addrs: 0, ... }"
  std::string debug_form() const;
};

}  // namespace zevo
