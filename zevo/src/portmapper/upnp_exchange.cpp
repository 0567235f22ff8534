// UPnP IGD through miniupnpc: SSDP discovery, then the WANIPConnection SOAP actions.
#include "zevo/src/portmapper/exchanges.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <boost/asio/ip/address.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace zevo::portmapper {

namespace {

// Fixed by UPnP: the error a gateway gives for a port another client holds, and for a lease it cannot limit.
constexpr int conflict_in_mapping_entry = 718;
constexpr int only_permanent_leases_supported = 725;

constexpr const char* mapping_description = "quorvel";

// Keeps the number next to the library's text, and gives the number alone when there is no text.
std::string upnp_error(int code) {
  const char* text = strupnperror(code);
  return text ? std::string(text) + " (" + std::to_string(code) + ")" : "error " + std::to_string(code);
}

// The host of an "http://host:port/path" URL.
std::string url_host(const char* url) {
  std::string s = url ? url : "";
  auto start = s.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  auto end = s.find_first_of(":/", start);
  return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Owns the strings miniupnpc allocates for the URLs. The struct starts zeroed so the destructor
// has null pointers to pass on if nothing was filled in.
struct UpnpGateway::Data {
  UPNPUrls urls{};
  IGDdatas igd{};
  char lan_addr[64] = {};
  ~Data() { FreeUPNPUrls(&urls); }
};

UpnpGateway::UpnpGateway(std::unique_ptr<Data> data, boost::asio::ip::address_v4 address)
    : data_(std::move(data)), address_(address) {}

// Defined here because destroying the unique_ptr needs the complete Data type, which only this
// file has.
UpnpGateway::~UpnpGateway() = default;

// Blocks while it waits for answers, then returns the first connected gateway device in the list,
// holding the URLs and service type that map and unmap use later.
std::expected<std::shared_ptr<UpnpGateway>, ExchangeError> UpnpGateway::discover(
    std::optional<boost::asio::ip::address_v4> gateway, std::chrono::milliseconds timeout) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) return std::unexpected(ExchangeError{"upnp: no gateway answered the discovery"});
  // Frees the device list on every way out of the function, including the return from inside the
  // loop.
  struct Freer {
    UPNPDev* d;
    ~Freer() { freeUPNPDevlist(d); }
  } freer{devices};
  // With a gateway given, only a device at that address is asked; each candidate is handed over alone.
  for (UPNPDev* d = devices; d != nullptr; d = d->pNext) {
    if (gateway && url_host(d->descURL) != gateway->to_string()) continue;
    // UPNP_GetValidIGD follows pNext itself, so the link is cut to make it judge this device
    // alone. It is restored right after the call; otherwise the loop would stop here and the rest
    // of the list would not be freed.
    UPNPDev* next = std::exchange(d->pNext, nullptr);
    auto data = std::make_unique<Data>();
    const int valid = UPNP_GetValidIGD(d, &data->urls, &data->igd, data->lan_addr, sizeof data->lan_addr);
    d->pNext = next;
    if (valid == 0) std::memset(&data->urls, 0, sizeof data->urls);
    // Only 1 means a connected gateway device. For other results data goes out of scope here and
    // releases its URLs.
    if (valid != 1) continue;
    boost::system::error_code ec;
    auto host = boost::asio::ip::make_address_v4(url_host(data->urls.controlURL), ec);
    if (ec) host = gateway.value_or(boost::asio::ip::address_v4());
    return std::make_shared<UpnpGateway>(std::move(data), host);
  }
  return std::unexpected(ExchangeError{gateway ? "upnp: no connected gateway device at " + gateway->to_string()
                                               : std::string("upnp: no connected gateway device")});
}
// Asks for the external address first, so no mapping is created when there is no usable address to
// report with it.
std::expected<Grant, ExchangeError> UpnpGateway::map(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                                     std::uint32_t lifetime) {
  const char* control = data_->urls.controlURL;
  const char* service = data_->igd.first.servicetype;
  char external_ip[40] = {};
  if (int r = UPNP_GetExternalIPAddress(control, service, external_ip); r != UPNPCOMMAND_SUCCESS)
    return std::unexpected(ExchangeError{"upnp: external address: " + upnp_error(r)});
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address_v4(external_ip, ec);
  if (ec || ip.is_unspecified()) return std::unexpected(ExchangeError{"upnp: the gateway has no external address"});

  const std::string in_port = std::to_string(internal_port);
  std::string lease = std::to_string(lifetime);
  // A suggestion of 0 means no preference, and the internal port is tried first.
  std::uint16_t port = suggested_external_port != 0 ? suggested_external_port : internal_port;
  // Only a port conflict leads to another attempt; other errors end the call. The next port is
  // computed from the last: after 40001 comes 49152 + 15920 = 65072. The result stays within 49152
  // to 65151, so it fits 16 bits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string ext_port = std::to_string(port);
    int r = UPNP_AddPortMapping(control, service, ext_port.c_str(), in_port.c_str(), data_->lan_addr,
                                mapping_description, "UDP", nullptr, lease.c_str());
    // Repeats the request for the same port without using up an attempt. The lease stays "0" for
    // later ports too, and the check against "0" prevents a pointless second repeat.
    if (r == only_permanent_leases_supported && lease != "0") {
      lease = "0";  // renewals keep it fresh; the deletion on stop removes it
      r = UPNP_AddPortMapping(control, service, ext_port.c_str(), in_port.c_str(), data_->lan_addr,
                              mapping_description, "UDP", nullptr, lease.c_str());
    }
    if (r == UPNPCOMMAND_SUCCESS) {
      Grant g;
      g.external_ip = ip;
      // This is the port that was finally accepted, which may differ from the suggestion; unmap
      // needs this one.
      g.external_port = port;
      // A permanent mapping is still renewed on our own schedule, as if leased for what we asked.
      g.lifetime = std::chrono::seconds(lifetime);
      return g;
    }
    if (r != conflict_in_mapping_entry) return std::unexpected(ExchangeError{"upnp: add mapping: " + upnp_error(r)});
    // Someone else holds that external port: try another one above the dynamic range's start.
    port = static_cast<std::uint16_t>(49152 + (port * 7919u + 1) % 16000);
  }
  return std::unexpected(ExchangeError{"upnp: every external port tried is taken"});
}

// Takes the external port from the grant, not the internal one, and names UDP as map did. An error
// from the gateway is returned to the caller without a retry.
std::expected<void, ExchangeError> UpnpGateway::unmap(std::uint16_t external_port) {
  const std::string ext_port = std::to_string(external_port);
  int r = UPNP_DeletePortMapping(data_->urls.controlURL, data_->igd.first.servicetype, ext_port.c_str(), "UDP",
                                 nullptr);
  if (r != UPNPCOMMAND_SUCCESS) return std::unexpected(ExchangeError{"upnp: delete mapping: " + upnp_error(r)});
  return {};
}

}  // namespace zevo::portmapper
