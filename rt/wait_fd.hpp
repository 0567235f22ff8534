// Descriptors a thread of ours sleeps on in poll(2): an event another thread sets, and a set of descriptors
// watched as one (level-triggered: readable while any of them is).
#pragma once

#include <atomic>

namespace quorvel::rt {

// An eventfd: readable from signal() until reset().
class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  int fd() const { return fd_; }  // -1 when it could not be made
  // Any thread.
  void signal() const;
  // Clears it when a signal came since the last reset (the common case, nothing, costs no system call).
  void reset();

 private:
  int fd_;
  mutable std::atomic<bool> pending_{false};
};

// An epoll descriptor over other descriptors, readable while any of them is.
class WaitSet {
 public:
  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  int fd() const { return fd_; }  // -1 when it could not be made
  // Any thread. False when `fd` is not watched (a bad descriptor, or the set could not be made).
  bool add(int fd);
  void remove(int fd);
  // Any thread. A watched descriptor that is not `watching` no longer makes the set readable; watched again, it is
  // looked at at once, so a waiter sees what became readable meanwhile.
  void watch(int fd, bool watching) const;

 private:
  int fd_;
};

}  // namespace quorvel::rt
