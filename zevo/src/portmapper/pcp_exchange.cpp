// PCP MAP exchange (RFC 6887 section 11) over one connected UDP socket.
#include "rt/timeout.hpp"
#include "zevo/src/portmapper/exchanges.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zevo::portmapper {

namespace asio = boost::asio;

namespace {
// Our choice: the first retransmission after 250 ms, then doubling, all within the ask's timeout. RFC 6887's
// 3 s initial interval is meant for long-lived background mapping; we want an answer while the user waits.
constexpr std::chrono::milliseconds first_retransmit{250};
}  // namespace

// The arguments are taken by value so that they live in the coroutine frame across every
// suspension.
asio::awaitable<std::expected<Grant, ExchangeError>> pcp_map(MapAsk ask, pcp::Nonce nonce,
                                                             asio::ip::address_v4 suggested_external) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Connecting makes the kernel choose the local address, drop datagrams from other senders and
  // report ICMP errors on this socket.
  if (!ec) sock.connect({ask.gateway, ask.pcp_port}, ec);
  if (ec) co_return std::unexpected(ExchangeError{"pcp: " + ec.message()});
  // Read after the connect, since before it the address would be 0.0.0.0. On failure the endpoint
  // is a default IPv4 one, so to_v4() does not throw before `ec` is checked.
  const auto client = sock.local_endpoint(ec).address().to_v4();
  if (ec) co_return std::unexpected(ExchangeError{"pcp: " + ec.message()});

  pcp::MapRequest request;
  request.client = client;
  request.nonce = nonce;
  request.lifetime = ask.lifetime;
  request.internal_port = ask.internal_port;
  request.suggested_external_port = ask.suggested_external_port;
  request.suggested_external = suggested_external;
  // Encoded once, so each retransmission carries the same nonce and asks for the same mapping.
  const auto bytes = pcp::encode_map_request(request);

  const auto deadline = std::chrono::steady_clock::now() + ask.timeout;
  auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(first_retransmit);
  // The spare byte lets an oversized datagram show up as 1101 bytes and fail as TooLong, instead
  // of being cut to a length that passes.
  std::array<std::byte, pcp::max_message_size + 1> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    sock.send(asio::buffer(bytes), 0, ec);
    if (ec) co_return std::unexpected(ExchangeError{"pcp: send: " + ec.message()});
    // With the default 2000 ms, sends go out at about 0, 250, 750 and 1750 ms, and the last wait
    // is cut from 2000 to 250 ms.
    const auto wait = std::min(interval, deadline - std::chrono::steady_clock::now());
    interval *= 2;
    const auto wait_until = std::chrono::steady_clock::now() + wait;
    // A skipped datagram uses up part of the current wait but neither restarts it nor causes an
    // early resend.
    while (std::chrono::steady_clock::now() < wait_until) {
      auto got = co_await quorvel::rt::with_timeout(
          wait_until - std::chrono::steady_clock::now(),
          sock.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec)));
      if (!got || ec == asio::error::operation_aborted) break;  // time to retransmit
      // The gateway's ICMP port unreachable: nothing speaks PCP there.
      if (ec == asio::error::connection_refused) co_return std::unexpected(ExchangeError{"pcp: connection refused"});
      if (ec) co_return std::unexpected(ExchangeError{"pcp: receive: " + ec.message()});
      auto response = pcp::decode_map_response(std::span<const std::byte>(buffer.data(), *got));
      if (!response) continue;  // not for us; keep waiting
      // Tested first because the NAT-PMP answer fills in only `result`; the flag lets the caller
      // tell this case from other refusals.
      if (response->result == static_cast<std::uint8_t>(pcp::ResultCode::UnsuppVersion)) {
        ExchangeError e{"pcp: server does not speak version 2"};
        e.unsupported_version = true;
        co_return std::unexpected(std::move(e));
      }
      // Comes before the nonce comparison, because an error answer cut to its header has an
      // all-zero nonce here and would not match.
      if (response->result != 0)
        co_return std::unexpected(ExchangeError{std::string("pcp: ") + std::string(pcp::result_name(response->result))});
      if (response->nonce != nonce || response->protocol != pcp::protocol_udp ||
          response->internal_port != ask.internal_port)
        continue;  // an answer to another request of ours or someone else's
      // A deletion needs neither an address nor a port in its answer, so only a real grant is held
      // to this.
      if (ask.lifetime != 0 && (!response->external.is_v4() || response->external_port == 0))
        co_return std::unexpected(ExchangeError{"pcp: no IPv4 external address in the answer"});
      Grant g;
      if (response->external.is_v4()) g.external_ip = response->external.to_v4();
      g.external_port = response->external_port;
      g.lifetime = std::chrono::seconds(response->lifetime);
      co_return g;
    }
  }
  // Also reached without sending anything when the timeout is zero or negative.
  co_return std::unexpected(ExchangeError{"pcp: no answer from " + ask.gateway.to_string()});
}

}  // namespace zevo::portmapper
