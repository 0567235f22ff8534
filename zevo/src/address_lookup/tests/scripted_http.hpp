// An HTTP server on loopback whose answers a test scripts, recording every request and when it came.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zevo::testing {

// One background thread runs the acceptor and a coroutine per connection, so handlers never run in
// parallel and the script is called on that thread, not the test's. Anything the script shares
// with the test needs its own synchronisation.
class ScriptedHttp {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::uint8_t> body;
    std::chrono::steady_clock::time_point at;
  };
  // The defaults give an empty 200 answer. When stall is set, the status and body are ignored.
  struct Answer {
    unsigned status = 200;
    std::vector<std::uint8_t> body;
    bool stall = false;  // never answer
  };
  using Script = std::function<Answer(const Request&)>;

  // Port 0 lets the system pick a free port, which url() reads back. The accept loop is queued
  // before the thread starts, so run() has work and does not return at once.
  explicit ScriptedHttp(Script script) : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping first makes run() return even while connections idle or stall; joining alone would
  // wait on them.
  ~ScriptedHttp() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/keyrec") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(s)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket s) {
    namespace http = boost::beast::http;
    // Lives as long as the connection, because a read may take in bytes of the following request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::vector_body<std::uint8_t>> req;
      boost::system::error_code ec;
      co_await http::async_read(s, buffer, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      Request r{std::string(req.method_string()), std::string(req.target()), req.body(), std::chrono::steady_clock::now()};
      {
        // Recorded before the script runs, so stalled requests count too. The lock ends before the
        // call, which lets a script use requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      const Answer a = script_(r);
      if (a.stall) {
        boost::asio::steady_timer t(io_, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return;
      }
      http::response<http::vector_body<std::uint8_t>> res{static_cast<http::status>(a.status), 11};
      res.body() = a.body;
      res.prepare_payload();
      co_await http::async_write(s, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace zevo::testing
