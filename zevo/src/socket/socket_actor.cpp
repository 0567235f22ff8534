#include "zevo/src/socket/socket_actor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rt/cancel.hpp"
#include "rt/log_span.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace asio = boost::asio;
using socket_log::Level;

namespace {
constexpr const char* TARGET = "zevo::socket";

void publish_endpoint_data(Socket& sock) {
  std::vector<SocketAddr> direct;
  for (const auto& d : sock.direct_addrs.addrs()) direct.push_back(d.addr);
  sock.address_lookup->publish(sock.current_home_relay(), direct);
}

void handle(Socket& sock, ActorMessage& msg) {
  if (auto* r = std::get_if<ActorResolveRemote>(&msg)) {
    send_to_remote_actor(sock.remote_actors, sock.mapped_addrs, sock.executor, r->endpoint_id,
                         RemoteResolve{std::move(r->addrs), std::move(r->reply)});
  } else if (auto* c = std::get_if<ActorAddConnection>(&msg)) {
    send_to_remote_actor(sock.remote_actors, sock.mapped_addrs, sock.executor, c->endpoint_id,
                         RemoteAddConnection{std::move(c->connection), std::move(c->reply)});
  } else if (std::holds_alternative<ActorDirectAddrRefresh>(msg)) {
    update_direct_addrs(sock, sock.net_report.get().report);
  } else if (std::holds_alternative<ActorRelayMapChange>(msg)) {
    // Without the report client a relay map change can only refresh what we know locally.
    update_direct_addrs(sock, std::nullopt);
  }
  // NetworkChange asks the interface monitor to re-check; the stand-in monitor has nothing to re-check.
}

asio::awaitable<void> run_actor(std::shared_ptr<Socket> sock, quorvel::rt::Receiver<ActorMessage> inbox,
                                quorvel::rt::CancellationToken token) {
  publish_endpoint_data(*sock);
  bool inbox_closed = false;
  for (;;) {
    if (token.is_cancelled()) break;
    sock->metrics->actor_tick_main.inc();
    if (inbox_closed) {
      co_await token.cancelled();
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "tick: shutting down");
      break;
    }
    auto got = co_await quorvel::rt::until_cancelled(token, inbox.recv());
    if (!got) {
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "tick: shutting down");
      break;
    }
    if (!*got) {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: socket receiver closed");
      sock->metrics->actor_tick_other.inc();
      inbox_closed = true;
      continue;
    }
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: msg", {{"msg", actor_message_debug(**got)}});
    sock->metrics->actor_tick_msg.inc();
    handle(*sock, **got);
  }
  // The remote actors end with the socket actor.
  for (auto& [id, inbox_of] : sock->remote_actors.entries())
    if (auto* direct = dynamic_cast<DirectRemoteActor*>(inbox_of.get())) direct->stop();
}
}  // namespace

const char* actor_message_debug(const ActorMessage& m) {
  switch (m.index()) {
    case 0: return "NetworkChange";
    case 1: return "RelayMapChange";
    case 2: return "ResolveRemote(..)";
    case 3: return "AddConnection(..)";
    default: return "DirectAddrRefresh";
  }
}

asio::awaitable<ActorTask::Outcome> ActorTask::wait_for(std::chrono::milliseconds bound, std::string& error) {
  // Polled in short steps: the wait is bounded and happens once per socket.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return Outcome::TimedOut;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->error.empty()) {
    error = state_->error;
    co_return Outcome::Failed;
  }
  co_return Outcome::Finished;
}

void ActorTask::abort() {
  if (finished()) return;
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load(std::memory_order_acquire)) s->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {
asio::awaitable<void> in_actor_span(asio::awaitable<void> body) {
  quorvel::rt::Span span(quorvel::rt::Level::Info, "zevo::socket", "actor");
  auto entered = span.enter();
  co_await std::move(body);
}
}  // namespace

std::unique_ptr<ActorTask> spawn_socket_actor(std::shared_ptr<Socket> sock, quorvel::rt::Receiver<ActorMessage> inbox,
                                              quorvel::rt::CancellationToken token) {
  auto strand = asio::make_strand(sock->executor);
  return spawn_actor_task(strand, in_actor_span(run_actor(std::move(sock), std::move(inbox), std::move(token))));
}

std::unique_ptr<ActorTask> spawn_actor_task(asio::any_io_executor strand, asio::awaitable<void> body) {
  auto task = std::make_unique<ActorTask>(strand);
  std::shared_ptr<ActorTask::State> state = task->state();
  // The handler is bound before the spawn runs, and both live on the strand.
  asio::co_spawn(quorvel::rt::carry_spans(strand), std::move(body),
                 asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     std::string text = "task failed";
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       text = se.code() == asio::error::operation_aborted ? "task was cancelled" : se.what();
                     } catch (const std::exception& ex) {
                       text = ex.what();
                     } catch (...) {
                     }
                     std::lock_guard lock(state->mutex);
                     state->error = text;
                   }
                   state->finished.store(true, std::memory_order_release);
                 }));
  return task;
}

}  // namespace zevo
