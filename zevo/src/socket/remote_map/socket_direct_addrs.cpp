// The socket's direct addresses as the remote actors watch them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>

#include "zevo/src/socket/remote_map/remote_state.hpp"
#include "zevo/src/socket/socket.hpp"

namespace zevo {

namespace {
// Holds the socket weakly, so watching its addresses does not keep it alive. Each call locks it
// only for the length of its own read.
class SocketDirectAddrs final : public DirectAddrsSource {
 public:
  SocketDirectAddrs(std::weak_ptr<Socket> sock, boost::asio::any_io_executor ex)
      : sock_(std::move(sock)), executor_(std::move(ex)) {}

  std::optional<std::uint64_t> version() const override {
    auto s = sock_.lock();
    if (!s) return std::nullopt;
    return s->direct_addrs.version();
  }
  std::set<DirectAddr> get() const override {
    auto s = sock_.lock();
    // A socket without addresses gives the same empty set as one that is gone; only `version()`
    // tells the two apart.
    return s ? s->direct_addrs.addrs() : std::set<DirectAddr>{};
  }
  std::shared_ptr<void> on_change(std::function<void()> wake) override {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(executor_, follow(sock_, stop, std::move(wake)), boost::asio::detached);
    std::weak_ptr<Socket> weak = sock_;
    // Dropping the handle stops the follower at its next wake-up, which the handle itself causes.
    return std::shared_ptr<void>(nullptr, [stop, weak](void*) {
      // Runs when the last copy of the handle goes, although its pointer is null. The flag is
      // stored before the wake-up, so the woken follower finds it set.
      stop->store(true);
      if (auto s = weak.lock()) s->direct_addrs.changed().notify_waiters();
    });
  }

 private:
  // Static, with its own copies of what it needs, because it can outlive the source object while
  // it waits.
  static boost::asio::awaitable<void> follow(std::weak_ptr<Socket> weak, std::shared_ptr<std::atomic<bool>> stop,
                                             std::function<void()> wake) {
    for (;;) {
      auto s = weak.lock();
      if (!s || stop->load()) co_return;
      auto ticket = s->direct_addrs.changed().listen();
      auto& notify = s->direct_addrs.changed();
      s.reset();  // the follower must not keep the socket
      co_await notify.wait(ticket);
      // The wake-up may come from the handle's release and not from an address change; then `wake`
      // is not called.
      if (stop->load()) co_return;
      wake();
    }
  }

  std::weak_ptr<Socket> sock_;
  boost::asio::any_io_executor executor_;
};
}  // namespace

std::shared_ptr<DirectAddrsSource> socket_direct_addrs(const std::shared_ptr<Socket>& sock,
                                                      boost::asio::any_io_executor executor) {
  return std::make_shared<SocketDirectAddrs>(sock, std::move(executor));
}

}  // namespace zevo
