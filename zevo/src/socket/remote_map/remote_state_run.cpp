#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/log_span.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/socket/remote_map/remote_state.hpp"

namespace zevo {

boost::asio::awaitable<std::vector<RemoteStateMessage>> run_remote_state_actor(
    std::shared_ptr<RemoteStateActor> actor, std::vector<RemoteStateMessage> initial) {
  quorvel::rt::Span span(quorvel::rt::Level::Info, "zevo::socket::remote_map", "RemoteStateActor",
                         {{"remote", actor->remote().fmt_short()}});
  std::vector<RemoteStateMessage> left;
  {
    auto entered = span.enter();
    auto notify = std::make_shared<quorvel::rt::Notify>();
    actor->set_waker([notify] { notify->notify_one(); });
    actor->start(std::move(initial));
    const auto& call_at = actor->context().call_at;
    // The instant of the call armed last, while it has not come: a wake-up at every message must not pile up calls.
    std::optional<quorvel::rt::Instant> armed;
    for (;;) {
      while (!actor->ended() && actor->poll_once()) {
      }
      if (actor->ended()) break;
      const auto deadline = actor->next_deadline();
      const auto now = actor->now();
      if (deadline <= now) {
        // Due now: let other tasks run before the arm is taken.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        continue;
      }
      if (!call_at) {
        (void)co_await quorvel::rt::with_timeout(deadline - now, notify->notified());
        continue;
      }
      if (armed && *armed <= now) armed.reset();
      if (!armed || deadline < *armed) {
        armed = deadline;
        call_at(deadline, [notify] { notify->notify_one(); });
      }
      co_await notify->notified();
    }
    left = actor->finish();
  }
  // The map's handling of the result is not the actor's: one more turn, so that the task keeps the span left.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return left;
}

}  // namespace zevo
