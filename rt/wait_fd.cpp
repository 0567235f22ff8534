#include "rt/wait_fd.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::rt {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::signal() const {
  const std::uint64_t one = 1;
  // A full counter still leaves it readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  // After the write: whoever sees the flag finds the count to clear.
  pending_.store(true, std::memory_order_release);
}

void EventFd::reset() {
  if (!pending_.exchange(false, std::memory_order_acq_rel)) return;
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

WaitSet::WaitSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

WaitSet::~WaitSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool WaitSet::add(int fd) {
  if (fd_ < 0 || fd < 0) return false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0;
}

void WaitSet::watch(int fd, bool watching) const {
  if (fd_ < 0 || fd < 0) return;
  epoll_event e{};
  e.events = watching ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  e.data.fd = fd;
  ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &e);
}

void WaitSet::remove(int fd) {
  if (fd_ >= 0 && fd >= 0) ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace quorvel::rt
