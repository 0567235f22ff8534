#include "zevo/src/socket/services.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace zevo {

const char* report_reason_name(ReportReason r) {
  switch (r) {
    case ReportReason::Periodic: return "Periodic";
    case ReportReason::PortmapUpdated: return "PortmapUpdated";
    case ReportReason::LinkChangeMajor: return "LinkChangeMajor";
    case ReportReason::LinkChangeMinor: return "LinkChangeMinor";
    case ReportReason::RelayMapChange: return "RelayMapChange";
  }
  return "";
}

void AddressLookupServices::add(std::shared_ptr<AddressLookupService> s) {
  std::lock_guard lock(mutex_);
  services_.push_back(std::move(s));
}

void AddressLookupServices::clear_services() {
  std::vector<std::shared_ptr<AddressLookupService>> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(services_);
  }
}

std::size_t AddressLookupServices::size() const {
  std::lock_guard lock(mutex_);
  return services_.size();
}

void AddressLookupServices::publish(const std::optional<RelayUrl>& home_relay,
                                    const std::vector<SocketAddr>& direct) {
  if (!home_relay && direct.empty()) return;
  std::vector<std::shared_ptr<AddressLookupService>> services;
  {
    std::lock_guard lock(mutex_);
    services = services_;
  }
  for (auto& s : services) s->publish(home_relay, direct);
}

InterfaceState read_interface_state() {
  InterfaceState st;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return st;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    IpAddr ip;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      ip = boost::asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      ip = boost::asio::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    if (ip.is_loopback()) {
      st.loopback_addrs.push_back(ip);
    } else {
      st.regular_addrs.push_back(ip);
      (ip.is_v4() ? st.have_v4 : st.have_v6) = true;
    }
  }
  ::freeifaddrs(list);
  return st;
}

StaticNetworkMonitor::StaticNetworkMonitor() : state_(read_interface_state()) {}

}  // namespace zevo
