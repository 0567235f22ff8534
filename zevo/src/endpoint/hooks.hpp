// Hook objects the endpoint asks before it dials and after every handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/endpoint_addr.hpp"

namespace zevo {

class Connection;

enum class BeforeConnectOutcome { Accept, Reject };

struct AfterHandshakeOutcome {
  bool accept = true;
  std::uint64_t error_code = 0;  // Reject: the QUIC application error code the connection is closed with
  std::string reason;            // Reject: the close reason (bytes)

  static AfterHandshakeOutcome accepted() { return {}; }
  static AfterHandshakeOutcome rejected(std::uint64_t code, std::string reason) { return {false, code, std::move(reason)}; }
};

// Both questions get their arguments lent for the call only. The defaults accept.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  virtual boost::asio::awaitable<BeforeConnectOutcome> before_connect(const EndpointAddr& addr, std::string_view alpn);
  virtual boost::asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn);
  virtual std::string debug() const { return "EndpointHooks"; }
};

// Asked in list order, one at a time; the first rejection ends the asking.
struct EndpointHooksList {
  std::vector<std::shared_ptr<EndpointHooks>> inner;
  // "EndpointHooksList { inner: [..] }"
  std::string debug() const;
};

}  // namespace zevo
