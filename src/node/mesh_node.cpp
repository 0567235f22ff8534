/*
 * Runs the life of a node: its tasks, its status and view for the rest of the program, and its
 * shutdown. start_tasks launches the accept loop, the periodic tick and the part for the node's
 * role; incoming links are sorted by role and protocol into host sessions or member links. Tasks
 * share the member table, routes and status under separate mutexes. Blocking work goes to a thread
 * pool, with persisting kept in order on a strand. stop sets a flag, wakes the waiting tasks and
 * closes links and endpoint.
 */
#include "src/node/mesh_node.hpp"

#include "src/lang/lang.hpp"
#include "src/node/log.hpp"
#include "src/node/subnet.hpp"

#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string adapter_failed_text() {
    return tr("Die Netzwerkkarte liefert keine Pakete mehr – bitte das Netzwerk neu starten",
              "The network adapter stopped delivering packets – please start the network again");
}

Error network_full_error() { return Error{tr("Netzwerk ist voll", "The network is full"), {}}; }

// Members are initialized in the order the class declares them: network_name and my_ip must come
// before config_, which moves config away, and endpoint_ and blocking_ before own_id_ and
// persist_strand_, which use them.
MeshNode::MeshNode(NodeConfig config, std::shared_ptr<NodeEndpoint> endpoint, std::shared_ptr<PacketDevice> device,
                   asio::any_io_executor executor, std::shared_ptr<asio::thread_pool> blocking)
    : network_name(config.network_name),
      my_ip(config.role == Role::Host ? std::optional<wire::Ipv4>(HOST_IP) : config.my_ip),
      config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      device_(std::move(device)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      persist_strand_(boost::asio::make_strand(blocking_->get_executor())),
      own_id_(endpoint_->id()),
      status_text_("Wird gestartet …") {
    // A member learns the others from the host's lists; the host starts from its stored ones.
    if (config_.role != Role::Host) return;
    for (const auto& m : config_.remembered) {
        auto id = zevo::PublicKey::from_str(m.id);
        // Skips rows that would break the table: an unreadable id, the host itself, or another
        // member on the host's address.
        if (!id || *id == own_id_ || m.ip == HOST_IP) continue;
        PeerEntry e;
        e.name = m.name;
        e.ip = m.ip;
        members.insert_or_assign(*id, std::move(e));
        routes.insert_or_assign(m.ip, *id);
    }
}

void MeshNode::spawn(asio::awaitable<void> task) {
    // An exception that leaves a task arrives here, is logged and goes no further, so the other
    // tasks carry on. A null pointer means a normal end.
    asio::co_spawn(rt::carry_spans(executor_), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            // Cancellation at shutdown ends tasks this way.
            QV_DEBUG(NODE_LOG, "Aufgabe beendet", {"error", std::string(err.what())});
        } catch (const std::exception& err) {
            QV_ERROR(NODE_LOG, "Aufgabe mit Fehler beendet", {"error", std::string(err.what())});
        }
    });
}

void MeshNode::start_tasks() {
    auto self = shared_from_this();
    spawn(self->accept_loop());
    spawn(self->periodic_tick());
    if (is_member())
        spawn(self->member_connect_loop());
    else
        spawn(self->host_start());
}

void MeshNode::notify_changed() {
    changes_.fetch_add(1);
    if (config_.hooks) config_.hooks->notify_changed();
}

void MeshNode::set_status(NodeStatus code, std::string text) {
    {
        // The lock ends before notify_changed, so a hook may call status() or view() without
        // blocking on it.
        std::unique_lock lock(status_mutex_);
        status_code_ = code;
        status_text_ = std::move(text);
    }
    notify_changed();
}

std::pair<NodeStatus, std::string> MeshNode::status() const {
    std::shared_lock lock(status_mutex_);
    return {status_code_, status_text_};
}

// Each part is read under its own lock, one after the other, so the parts may come from slightly
// different moments.
NodeView MeshNode::view() const {
    NodeView v;
    std::tie(v.status, v.status_text) = status();
    {
        std::shared_lock lock(members_mutex);
        for (const auto& [id, e] : members) {
            v.peers.push_back(PeerView{
                .id = id,
                .name = e.name,
                .ip = e.ip,
                .online = e.online,
                .is_host = e.is_host,
                .host_rtt_ms = e.host_rtt_ms,
                .has_link = e.link != nullptr,
                .path = e.link ? e.link->selected_path() : std::nullopt,
            });
        }
    }
    {
        std::shared_lock lock(name_mutex);
        v.network_name = network_name;
    }
    {
        std::shared_lock lock(ip_mutex);
        v.my_ip = my_ip;
    }
    return v;
}

// True when the full time has passed and the node still runs, false as soon as it stops; loops use
// the result as their condition to go on.
asio::awaitable<bool> MeshNode::sleep_or_stop(std::chrono::milliseconds d) {
    if (stopped()) co_return false;
    auto ticket = stop_notify_.listen();
    // Tested again after taking the ticket: a stop before listen() would otherwise go unnoticed
    // until the timer ran out.
    if (stopped()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto which = co_await (timer.async_wait(asio::use_awaitable) || stop_notify_.wait(ticket));
    // A stop can coincide with the timer, so the flag decides even when the timer won.
    if (which.index() == 0) co_return !stopped();
    co_return false;
}

asio::awaitable<void> MeshNode::stop() {
    // Set before the notification, so that a woken task finds the flag already true.
    stopped_.store(true, std::memory_order_release);
    stop_notify_.notify_waiters();
    std::vector<std::shared_ptr<Link>> links;
    {
        // The links are copied and closed after the lock is released; watch_link needs the same
        // mutex exclusively once a link has ended.
        std::shared_lock lock(members_mutex);
        for (const auto& [id, e] : members)
            if (e.link) links.push_back(e.link);
    }
    for (auto& l : links) l->close(0, "bye");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(2));
    // Waits for the endpoint's close, but 2 seconds at most; after that the close is cancelled and
    // stopping goes on.
    auto which = co_await (endpoint_->close() || limit.async_wait(asio::use_awaitable));
    if (which.index() == 1) QV_DEBUG(NODE_LOG, "Endpunkt schließt nicht in 2 s; weiter ohne ihn");
}

asio::awaitable<std::expected<void, Error>> MeshNode::run_set_ip(wire::Ipv4 ip) {
    // The job holds its own reference to the device, so it doesn't need the node to stay alive on
    // the pool thread. An exception from it becomes an Error like a returned failure.
    std::function<std::expected<void, Error>()> job = [device = device_, ip] { return device->set_ip(ip); };
    try {
        co_return co_await rt::spawn_blocking(*blocking_, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error{e.what(), {}});
    }
}

namespace {
// Runs `job` on `strand` and resumes the caller when it is done.
asio::awaitable<void> run_on(asio::strand<asio::thread_pool::executor_type> strand, std::function<void()> job) {
    // The job is a parameter, not a capture: parameters are moved into the coroutine's frame,
    // while captures would live in the lambda object.
    auto body = [](std::function<void()> job) -> asio::awaitable<void> {
        job();
        co_return;
    };
    co_await asio::co_spawn(strand, body(std::move(job)), asio::use_awaitable);
}
}  // namespace

asio::awaitable<void> MeshNode::run_persist_members() {
    if (!config_.hooks) co_return;
    // The table is read when the job runs, not when it is queued. Jobs on the strand run one at a
    // time, so a later one never writes an older state over a newer one.
    std::function<void()> job = [self = shared_from_this()] {
        PersistMembers update;
        {
            std::shared_lock lock(self->members_mutex);
            for (const auto& [id, e] : self->members) update.members.push_back(KnownMember{id.to_string(), e.name, e.ip});
        }
        self->config_.hooks->persist_members(std::move(update));
    };
    co_await run_on(persist_strand_, std::move(job));
}

asio::awaitable<void> MeshNode::run_persist_joined(PersistJoined joined) {
    if (!config_.hooks) co_return;
    // Unlike the member list, these values are fixed at the call, so the job needs just the hooks
    // and not the node.
    std::function<void()> job = [hooks = config_.hooks, joined = std::move(joined)]() mutable {
        hooks->persist_members(std::move(joined));
    };
    co_await run_on(persist_strand_, std::move(job));
}

asio::awaitable<void> MeshNode::accept_loop() {
    auto self = shared_from_this();
    for (;;) {
        auto incoming = co_await endpoint_->accept();
        // No value means the endpoint is closed, which is how stop() ends this loop.
        if (!incoming) co_return;
        QV_DEBUG("zevo::_events::conn::incoming", "", {"remote_addr", (*incoming)->remote_addr()});
        if (stopped()) co_return;
        // Each handshake gets its own task, so a slow peer doesn't hold up the next one.
        spawn(self->handle_incoming(std::move(*incoming)));
    }
}

asio::awaitable<void> MeshNode::handle_incoming(std::unique_ptr<IncomingLink> incoming) {
    auto link = co_await incoming->complete();
    if (!link) co_return;
    auto alpn = (*link)->alpn();
    // A host takes control links and a member takes mesh links. The other pairings, and a link
    // without a protocol, are closed with code 1.
    if (!is_member() && alpn == CTRL_ALPN) {
        co_await host_session(std::move(*link));
    } else if (is_member() && alpn == MESH_ALPN) {
        co_await mesh_accept(std::move(*link));
    } else {
        (*link)->close(1, "unexpected");
    }
}

asio::awaitable<void> MeshNode::periodic_tick() {
    for (std::uint64_t tick = 0;; ++tick) {
        if (!co_await sleep_or_stop(config_.timings.tick)) co_return;
        // Ticks count from 0, so the host sends its list after the 2nd, 4th and 6th pause: with a
        // tick of 1 s, every 2 s. The change notice goes out on each tick.
        if (tick % 2 == 1 && !is_member()) broadcast_peers();
        notify_changed();
    }
}

void MeshNode::adapter_failed(std::string_view why) {
    QV_ERROR(NODE_LOG, "Netzwerkkarte ausgefallen", {"error", std::string(why)});
    // Uses the status code of a refusal, at which member_connect_loop stops retrying after a
    // failed attempt.
    set_status(NodeStatus::Rejected, adapter_failed_text());
}

}  // namespace quorvel
