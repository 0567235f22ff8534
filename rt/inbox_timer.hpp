// A re-armable timer that delivers a message into an actor's inbox, so the
// actor keeps waiting on its one inbox (timers are just another source).
//
//   rt::InboxTimer<Msg> timer(executor, inbox_sender, [] { return Msg{Tick{}}; });
//   timer.arm(machine.next_deadline());   // replaces the earlier deadline
//
// arm() and disarm() may be called from any thread. A message already queued
// before a re-arm or disarm stays queued, so the actor treats a tick as "look
// at the clock", not as proof that its deadline passed. If the inbox is full
// the message is sent as soon as there is room; it is never dropped while the
// inbox is open. The timer holds only a weak sender, so it never keeps the
// actor's inbox open by itself.
#pragma once

#include "rt/channel.hpp"
#include "rt/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::rt {

template <class T>
class InboxTimer {
public:
    InboxTimer(const boost::asio::any_io_executor& ex, const Sender<T>& inbox, std::function<T()> make_message)
        : state_(std::make_shared<State>(ex, inbox.downgrade(), std::move(make_message))) {}
    InboxTimer(const InboxTimer&) = delete;
    InboxTimer& operator=(const InboxTimer&) = delete;
    ~InboxTimer() { disarm(); }

    // Fires once at `deadline` (at once if it has passed); replaces any
    // earlier deadline.
    void arm(Instant deadline) {
        boost::asio::post(state_->strand, [s = state_, deadline] {
            auto generation = ++s->generation;
            s->timer.expires_at(deadline);
            s->timer.async_wait([s, generation](boost::system::error_code ec) {
                if (ec || generation != s->generation) return;
                s->deliver();
            });
        });
    }

    void disarm() {
        boost::asio::post(state_->strand, [s = state_] {
            ++s->generation;
            s->timer.cancel();
        });
    }

private:
    struct State {
        State(const boost::asio::any_io_executor& ex, WeakSender<T> tx, std::function<T()> make)
            : strand(boost::asio::make_strand(ex)), timer(strand), inbox(std::move(tx)), make_message(std::move(make)) {}

        void deliver() {
            auto tx = inbox.upgrade();
            if (!tx) return;
            auto sent = tx->try_send(make_message());
            if (sent || sent.error().kind == TrySendErrorKind::Closed) return;
            boost::asio::co_spawn(strand, send_later(std::move(*tx), std::move(sent.error().item)),
                                  boost::asio::detached);
        }

        static boost::asio::awaitable<void> send_later(Sender<T> tx, T message) {
            auto sent = co_await tx.send(std::move(message));
            (void)sent;  // a closed inbox needs no tick
        }

        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::steady_timer timer;  // strand only
        std::uint64_t generation = 0;     // strand only
        WeakSender<T> inbox;
        std::function<T()> make_message;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
