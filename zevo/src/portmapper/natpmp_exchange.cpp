// NAT-PMP (RFC 6886) through libnatpmp, with our own bound on the whole exchange.
#include "zevo/src/portmapper/exchanges.hpp"

#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>

namespace zevo::portmapper {

namespace {

std::string natpmp_error(int code) {
  switch (code) {
    case NATPMP_ERR_UNSUPPORTEDVERSION: return "unsupported version";
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return "unsupported opcode";
    case NATPMP_ERR_NOTAUTHORIZED: return "not authorized";
    case NATPMP_ERR_NETWORKFAILURE: return "network failure";
    case NATPMP_ERR_OUTOFRESOURCES: return "out of resources";
    case NATPMP_ERR_RECVFROM: return "no answer (receive failed)";
    case NATPMP_ERR_SENDERR: return "send failed";
    case NATPMP_ERR_NOGATEWAYSUPPORT: return "the gateway does not speak NAT-PMP";
    case NATPMP_ERR_CONNECTERR: return "cannot reach the gateway";
    case NATPMP_ERR_SOCKETERROR: return "socket error";
    case NATPMP_ERR_WRONGPACKETSOURCE: return "answer from another host";
    default: return "error " + std::to_string(code);
  }
}

// Waits for the answer to the pending request, retrying as libnatpmp says, until `deadline`.
int await_response(natpmp_t& n, natpmpresp_t& response, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The library resends the request itself when its own retry time has passed, and returns
    // NATPMP_TRYAGAIN while no answer has come.
    const int r = readnatpmpresponseorretry(&n, &response);
    if (r != NATPMP_TRYAGAIN) return r;
    const auto now = std::chrono::steady_clock::now();
    // The same code now means our time is up. It is negative like the real errors, so callers test
    // for it before `r < 0`.
    if (now >= deadline) return NATPMP_TRYAGAIN;
    timeval library{};
    getnatpmprequesttimeout(&n, &library);
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    // Sleep until the library's next retry or our deadline, whichever comes first: with 1500 ms
    // left and a retry due in 250 ms, wait 250 ms.
    wait = std::min(wait, std::chrono::microseconds(library.tv_sec * 1'000'000LL + library.tv_usec));
    // A retry time already passed gives zero or less, and select rejects a negative timeout; the 1
    // ms floor also stops a busy loop.
    wait = std::max(wait, std::chrono::microseconds(1000));
    timeval tv{static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
    // select changes the set, so it is rebuilt on each pass. Its result is not needed: data,
    // timeout and signal all lead back to the read above.
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    ::select(n.s + 1, &fds, nullptr, nullptr, &tv);
  }
}

}  // namespace

// A mapping takes two round trips, address then port; a deletion skips the first and leaves
// `external_ip` at 0.0.0.0.
std::expected<Grant, ExchangeError> natpmp_map_blocking(const MapAsk& ask) {
  natpmp_t n{};
  // The 1 makes the library use the given gateway instead of looking one up. It wants network byte
  // order, while to_uint() gives host order.
  const int init = initnatpmp(&n, 1, htonl(ask.gateway.to_uint()));
  if (init < 0) return std::unexpected(ExchangeError{"nat-pmp: " + natpmp_error(init)});
  struct Closer {
    natpmp_t* n;
    ~Closer() { closenatpmp(n); }
  } closer{&n};
  // Set once, so both round trips share `ask.timeout` instead of getting one each.
  const auto deadline = std::chrono::steady_clock::now() + ask.timeout;
  Grant g;
  natpmpresp_t response{};
  if (ask.lifetime != 0) {
    if (int r = sendpublicaddressrequest(&n); r < 0)
      return std::unexpected(ExchangeError{"nat-pmp: " + natpmp_error(r)});
    const int r = await_response(n, response, deadline);
    if (r == NATPMP_TRYAGAIN) return std::unexpected(ExchangeError{"nat-pmp: no answer from " + ask.gateway.to_string()});
    if (r < 0) return std::unexpected(ExchangeError{"nat-pmp: " + natpmp_error(r)});
    g.external_ip = boost::asio::ip::address_v4(ntohl(response.pnu.publicaddress.addr.s_addr));
  }
  // The library tracks one pending request at a time, so the address answer must be in before this
  // is sent.
  if (int r = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, ask.internal_port, ask.suggested_external_port,
                                        ask.lifetime);
      r < 0)
    return std::unexpected(ExchangeError{"nat-pmp: " + natpmp_error(r)});
  const int r = await_response(n, response, deadline);
  if (r == NATPMP_TRYAGAIN) return std::unexpected(ExchangeError{"nat-pmp: no answer from " + ask.gateway.to_string()});
  if (r < 0) return std::unexpected(ExchangeError{"nat-pmp: " + natpmp_error(r)});
  // An answer for another internal port ends the exchange as an error; it is not skipped to wait
  // for a better one.
  if (response.type != NATPMP_RESPTYPE_UDPPORTMAPPING || response.pnu.newportmapping.privateport != ask.internal_port)
    return std::unexpected(ExchangeError{"nat-pmp: unexpected answer"});
  g.external_port = response.pnu.newportmapping.mappedpublicport;
  g.lifetime = std::chrono::seconds(response.pnu.newportmapping.lifetime);
  // Port 0 is acceptable only when deleting, where no port is held afterwards.
  if (ask.lifetime != 0 && g.external_port == 0) return std::unexpected(ExchangeError{"nat-pmp: no port granted"});
  return g;
}

}  // namespace zevo::portmapper
