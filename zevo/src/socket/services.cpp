/*
 * Filters the program's own adapter out of an interface state, names report reasons and keeps the
 * shared list of address-lookup services. One mutex guards that list and is held only while the
 * vector itself is touched.
 */
#include "zevo/src/socket/services.hpp"

namespace zevo {

InterfaceState without_own_adapter(InterfaceState st) {
  std::erase_if(st.interfaces, [](const Interface& i) { return i.name == OWN_ADAPTER_NAME; });
  if (st.default_route_interface_v4 == OWN_ADAPTER_NAME) st.default_route_interface_v4.reset();
  if (st.default_route_interface_v6 == OWN_ADAPTER_NAME) st.default_route_interface_v6.reset();
  // Comes last, because the flags must follow from the list and default routes as they stand after
  // our adapter is gone.
  netmon::fill_availability(st);
  return st;
}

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
  // Outlives the locked block, so services are destroyed with the mutex released and a destructor
  // may call back in.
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
    // Copied so that no service runs under the lock.
    services = services_;
  }
  for (auto& s : services) s->publish(home_relay, direct);
}

}  // namespace zevo
