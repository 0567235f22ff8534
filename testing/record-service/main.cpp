// quorvel-record-service [--http ADDR:PORT] [--dns ADDR:PORT] [--origin NAME]
// Prints "http=<url>" and, with --dns, "dns=<addr>:<port>" once serving; runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "testing/record-service/record_service.hpp"
#include "zevo-dns/src/attrs/txt_attrs.hpp"

namespace {
std::optional<boost::asio::ip::udp::endpoint> endpoint_of(const std::string& text) {
  return zevo::parse_socket_addr(text);
}
}  // namespace

int main(int argc, char** argv) {
  quorvel::testing::RecordService::Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    // Tried on every value, but a failure counts only for the address flags: "--http nonsense"
    // matches no branch and ends in the usage message with status 2.
    auto ep = endpoint_of(value);
    if (flag == "--http" && ep) o.http = {ep->address(), ep->port()};
    else if (flag == "--dns" && ep) o.dns = *ep;
    else if (flag == "--origin") o.origin = value;
    else {
      std::cerr << "usage: quorvel-record-service [--http ADDR:PORT] [--dns ADDR:PORT] [--origin NAME]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before the service is built: its thread inherits this mask, so SIGTERM and SIGINT
  // stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quorvel::testing::RecordService service(o);
  std::cout << "http=" << service.url() << "\n";
  if (auto d = service.dns_addr()) std::cout << "dns=" << zevo::socket_addr_text(*d) << "\n";
  // The process blocks next, so lines left in the buffer would not reach a test reading the pipe.
  std::cout << std::flush;
  int sig = 0;
  // Returning after the signal runs the service's destructor, which joins its thread.
  sigwait(&set, &sig);
  return 0;
}
