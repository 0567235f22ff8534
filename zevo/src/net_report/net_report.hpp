// The report run: full or incremental, the report generator and the QUIC address-discovery phase, merging until
// enough results are there, the preferred relay from the last 300 s, all under a 10 s limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>

#include "rt/cancel.hpp"
#include "rt/clock.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/net_report/report/report.hpp"
#include "zevo/src/net_report/state.hpp"

namespace zevo::net_report {

// Full when forced, when the first run is still due, or when more than 300 s passed since the last full run
// started (exactly 300 s is not more; a `last_full` after `now` counts as no time passed).
bool decide_full(bool force_full, bool next_full, quorvel::rt::Instant last_full, quorvel::rt::Instant now);

// Sets the report's preferred relay: the relay of the report with the shortest latency over the history entries
// of the last 300 s and this report; a previous relay measured in this report stays unless the candidate is at
// most two thirds of its latency. Removes history entries older than 300 s.
void choose_preferred_relay(std::map<quorvel::rt::Instant, Report>& history, Report& report,
                            quorvel::rt::Instant now, const std::optional<RelayUrl>& previous);

// One run over the locked state; the finished report.
boost::asio::awaitable<Report> get_report(NetReportState& state, IfStateDetails if_state, bool force_full,
                                          quorvel::rt::CancellationToken token);

// The run for one reason under its deadline and token: the report, or none when it timed out or was cancelled.
boost::asio::awaitable<std::optional<Report>> report_task(NetReportState& state, UpdateReason reason,
                                                          IfStateDetails if_state,
                                                          quorvel::rt::CancellationToken token);

}  // namespace zevo::net_report
