// The QUIC address-discovery phase of one report run: reuse what the kept connections know, or probe up to five
// relays per family, each probe limited in time, until enough reports are there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <vector>

#include "rt/cancel.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/net_report/state.hpp"

namespace zevo::net_report {

// At most this many relays are probed per family.
inline constexpr std::size_t kQadMaxRelays = 5;

// The kept reports (IPv4, then IPv6), then the successful probes in the order they finished. Writes the slots
// `qad_v4` and `qad_v6`. Never fails.
boost::asio::awaitable<std::vector<ProbeReport>> run_qad_probes(NetReportState& state, std::size_t enough,
                                                                IfStateDetails if_state,
                                                                quorvel::rt::CancellationToken token, bool do_full);

}  // namespace zevo::net_report
