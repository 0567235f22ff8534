// Collects the socket's log events for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo::testing {

class LogCapture {
 public:
  LogCapture() {
    socket_log::set_capture_sink([this](const socket_log::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~LogCapture() { socket_log::set_capture_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<socket_log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events with this message, in order.
  std::vector<socket_log::Event> with(const std::string& message) const {
    std::vector<socket_log::Event> out;
    for (const auto& e : events())
      if (e.message == message) out.push_back(e);
    return out;
  }
  // Messages in order, leaving out the trace events of mapped-address creation.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.message != "generated new addr") out.push_back(e.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<socket_log::Event> events_;
};

}  // namespace zevo::testing
