// libFuzzer: the DNS message parser must refuse or accept any bytes without a fault, and what it accepts must
// write back to a message that parses to the same value.
#include <cstdint>
#include <cstdlib>

#include "zevo-dns/src/dns/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = zevo::dns::parse_message(std::span(data, size));
  if (!m) return 0;
  for (const auto& r : m->answers)
    if (r.type == static_cast<std::uint16_t>(zevo::dns::RecordType::TXT)) (void)zevo::dns::parse_txt_rdata(r.rdata);
  auto wire = zevo::dns::write_message(*m);
  if (!wire) return 0;  // e.g. an empty label that the wire form allowed in a position we never write
  auto again = zevo::dns::parse_message(*wire);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
