// How paths, addresses and messages print in logs and events.
#include <gtest/gtest.h>

#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;

// Each row sets the text from one formatting function against its expected form. Those forms are
// spelled out by hand except for the short ids and the custom address, which come from the same
// helpers on both sides, so these rows fix the layout and not the digits.
TEST(DiagnosticForms, PathsAddressesAndMessagesPrintInTheirFixedForms) {
  const auto url = relay_url("https://relay.example/");
  const auto local = boost::asio::ip::make_address("10.0.0.2");
  const auto custom = testing::custom_addr(7, {0x0a, 0x0b});
  // Its id, 42, is what the connection row has to print.
  auto conn = std::make_shared<FakeConnection>(42, true);
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Several message rows carry null members, so printing them must not depend on those. The row
  // for empty sets cuts the text at `, local`, which leaves out the `when` part in front and
  // checks only the end.
  const Case cases[] = {
      {"ip path without local side", network_path_text(NetworkPathIp{addr("192.0.2.1", 4000), std::nullopt}),
       "Ip(192.0.2.1:4000)"},
      {"ip path with local side", network_path_text(NetworkPathIp{addr("192.0.2.1", 4000), local}),
       "Ip(10.0.0.2->192.0.2.1:4000)"},
      {"relay path: url and short id", network_path_text(NetworkPathRelay{url, remote_id()}),
       "Relay(https://relay.example/, " + remote_id().fmt_short() + ")"},
      {"custom path", network_path_text(NetworkPathCustom{custom, std::nullopt}), "Custom(" + custom.to_string() + ")"},
      {"path table key list element", transports_addr_text(TransportsAddrRelay{url, remote_id()}),
       "Relay(https://relay.example/, " + remote_id().fmt_short() + ")"},
      {"datagram hides its payload",
       remote_message_debug(RemoteSendDatagram{nullptr, OwnedTransmit{0, nullptr, std::nullopt}}), "SendDatagram(..)"},
      {"connection by its id", remote_message_debug(RemoteAddConnection{conn, nullptr}), "AddConnection(42)"},
      {"resolve hides its contents", remote_message_debug(RemoteResolve{{addr("192.0.2.1", 1)}, nullptr}),
       "ResolveRemote(..)"},
      {"network change", remote_message_debug(RemoteNetworkChange{true}), "NetworkChange { is_major: true }"},
      {"empty candidate sets", HolepunchAttempt{}.debug_form().substr(HolepunchAttempt{}.debug_form().find(", local")),
       ", local_candidates: {}, remote_candidates: {} }"},
      {"lookup errors", remote_lookup_error_text(NoServiceConfigured{}), "No address lookup configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace zevo
