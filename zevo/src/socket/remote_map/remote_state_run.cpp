#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/timeout.hpp"
#include "zevo/src/socket/remote_map/remote_state.hpp"

namespace zevo {

boost::asio::awaitable<std::vector<RemoteStateMessage>> run_remote_state_actor(
    std::shared_ptr<RemoteStateActor> actor, std::vector<RemoteStateMessage> initial) {
  auto notify = std::make_shared<quorvel::rt::Notify>();
  actor->set_waker([notify] { notify->notify_one(); });
  actor->start(std::move(initial));
  for (;;) {
    while (!actor->ended() && actor->poll_once()) {
    }
    if (actor->ended()) break;
    const auto wait = actor->next_deadline() - std::chrono::steady_clock::now();
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      // Due now: let other tasks run before the arm is taken.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    (void)co_await quorvel::rt::with_timeout(wait, notify->notified());
  }
  co_return actor->finish();
}

}  // namespace zevo
