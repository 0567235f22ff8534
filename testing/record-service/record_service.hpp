// A record service of our own for tests: HTTP PUT and GET of signed endpoint records at "/<path>/<z-base-32 key>",
// checking every record's signature and keeping the newest per key; optionally a DNS server (UDP and TCP) that
// answers TXT queries for "_zevo.<key>.<origin>" with the same records.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zevo-dns/src/keyrec/signed_packet.hpp"

namespace quorvel::testing {

class RecordService {
 public:
  struct Options {
    boost::asio::ip::tcp::endpoint http{boost::asio::ip::make_address("127.0.0.1"), 0};
    std::optional<boost::asio::ip::udp::endpoint> dns;  // none: no DNS server
    std::string origin = "records.test.";
  };

  // Binds and starts serving on a thread of its own; the destructor stops it.
  explicit RecordService(Options options);
  ~RecordService();

  boost::asio::ip::tcp::endpoint http_addr() const { return http_addr_; }
  std::optional<boost::asio::ip::udp::endpoint> dns_addr() const { return dns_addr_; }
  // "http://127.0.0.1:<port>/keyrec"
  std::string url() const;
  std::size_t records() const;
  std::size_t puts() const;
  std::size_t gets() const;

  struct State;  // shared with the serving coroutines

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint http_addr_;
  std::optional<boost::asio::ip::udp::endpoint> dns_addr_;
  std::thread thread_;
};

}  // namespace quorvel::testing
