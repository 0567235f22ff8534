// The member's side: the control session with the host and the peer list.

#include "src/lang/lang.hpp"
#include "src/main/names.hpp"
#include "src/node/control_io.hpp"
#include "src/node/log.hpp"
#include "src/node/mesh_node.hpp"
#include "src/node/subnet.hpp"

#include "rt/log.hpp"
#include "rt/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Stands for a first reply that is neither Reject nor Welcome, and for a Welcome whose address
// lies outside the member range.
Error unexpected_answer() { return Error{"unerwartete Antwort", {}}; }

// A host row must carry the host's address and every other row a member
// address; a list that breaks this is not used at all.
bool peers_addresses_valid(const wire::Peers& peers, const std::vector<std::optional<zevo::PublicKey>>& ids,
                           const zevo::PublicKey& host_id) {
    // ids runs parallel to peers.list: handle_peers pushes one entry per row, an empty one for an
    // id that doesn't parse, so index i means the same row in both.
    for (std::size_t i = 0; i < peers.list.size(); ++i) {
        const auto& id = ids[i];
        if (!id) continue;  // skipped anyway
        if (*id == host_id ? peers.list[i].ip != HOST_IP : !is_member_address(peers.list[i].ip)) return false;
    }
    return true;
}

// More ids than any network of 253 members and its former members name.
constexpr std::size_t ROW_ID_CACHE_LIMIT = 1024;

}  // namespace

// Repeats member_session until the node stops or its status is Rejected after a failed attempt. A
// result without error means the session had been online and then ended; an error means it never
// got that far.
asio::awaitable<void> MeshNode::member_connect_loop() {
    bool first = true;
    if (stopped()) co_return;
    for (;;) {
        if (first) set_status(NodeStatus::Connecting, tr("Verbinde mit dem Host …", "Connecting to the host …"));
        auto result = co_await member_session();
        if (result) {
            // After a lost session the next round shows Connecting again. After a failed attempt
            // first stays false, so the Waiting text remains during the retries instead of
            // alternating with Connecting.
            first = true;
            if (!stopped())
                set_status(NodeStatus::Waiting, tr("Verbindung zum Host verloren – verbinde neu …",
                                                   "Lost the host – reconnecting …"));
        } else {
            first = false;
            // A refusal by the host is final: retrying would ask the same question again, and the
            // Waiting status below would cover the reason.
            if (status().first == NodeStatus::Rejected) co_return;
            QV_INFO(NODE_LOG, "Host nicht erreichbar: " + result.error().text());
            set_status(NodeStatus::Waiting, tr("Warte auf den Host … (ist sein Quorvel gestartet?)",
                                               "Waiting for the host … (is their Quorvel running?)"));
        }
        if (!co_await sleep_or_stop(config_.timings.retry_pause)) co_return;
        if (stopped()) co_return;
    }
}

// Runs one session from dial to end: Hello out, Welcome in, adapter set up, host entry linked,
// then Peers lists until the link or the node ends. The steps before Online return an error; from
// then on the result is success, however the session ends.
asio::awaitable<std::expected<void, Error>> MeshNode::member_session() {
    auto dialed = co_await rt::with_timeout(config_.timings.dial_limit, endpoint_->connect(config_.host_id, CTRL_ALPN));
    // Two results are nested here: the outer one is empty when the time limit passed, the inner
    // one carries the dial's own error.
    if (!dialed) co_return std::unexpected(Error{"Zeitüberschreitung", {}});
    if (!*dialed) co_return std::unexpected(dialed->error());
    std::shared_ptr<Link> link = std::move(**dialed);

    auto opened = co_await link->open_bi();
    if (!opened) co_return std::unexpected(opened.error());
    auto& io = **opened;

    // The address from an earlier session or the stored entry, if there is one. It is a request;
    // the address in the Welcome is what counts.
    std::optional<wire::Ipv4> want;
    {
        std::shared_lock lock(ip_mutex);
        want = my_ip;
    }
    const wire::Msg hello = wire::Hello{wire::CONTROL_PROTOCOL_VERSION, config_.own_name, want};
    if (auto sent = co_await write_control(io, hello); !sent) co_return std::unexpected(sent.error());

    auto reply = co_await rt::with_timeout(config_.timings.reply_limit, read_control(io));
    if (!reply) co_return std::unexpected(Error{std::string(reply.error().message()), {}});
    if (!*reply) co_return std::unexpected(reply->error());
    auto& msg = **reply;
    if (auto* reject = std::get_if<wire::Reject>(&msg)) {
        set_status(NodeStatus::Rejected, reject->reason);
        co_return std::unexpected(Error{"abgelehnt", {}});
    }
    auto* welcome = std::get_if<wire::Welcome>(&msg);
    // Checked before anything is changed, so a bad answer leaves the adapter, my_ip and the stored
    // network as they were.
    if (!welcome || !is_member_address(welcome->your_ip)) co_return std::unexpected(unexpected_answer());
    const wire::Ipv4 your_ip = welcome->your_ip;
    const std::string net_name = sanitize_name(welcome->network_name);

    // tun_ip is the address the adapter was last given. A reconnect that gets the same address
    // skips the blocking set_ip call. The lock is released before the co_await below.
    bool need_ip;
    {
        std::lock_guard lock(tun_ip_mutex);
        need_ip = tun_ip != your_ip;
    }
    if (need_ip) {
        auto set = co_await run_set_ip(your_ip);
        if (!set)
            co_return std::unexpected(
                set.error().wrapped(tr("Netzwerkkarte konnte nicht eingerichtet werden",
                                       "The network adapter couldn’t be set up")));
        // Recorded after set_ip succeeded; after a failure tun_ip keeps its old value and the next
        // session tries again.
        std::lock_guard lock(tun_ip_mutex);
        tun_ip = your_ip;
    }
    {
        std::unique_lock lock(ip_mutex);
        my_ip = your_ip;
    }
    {
        std::unique_lock lock(name_mutex);
        network_name = net_name;
    }
    auto joined = PersistJoined{net_name, your_ip};  // named: see rt/README.md
    co_await run_persist_joined(std::move(joined));
    {
        std::unique_lock lock(members_mutex);
        // An entry from an earlier session is kept with its name and round-trip time; a new one
        // needs the address and the host mark. members_mutex is taken before routes_mutex, as in
        // handle_peers; the opposite order elsewhere could deadlock.
        auto [it, fresh] = members.try_emplace(config_.host_id);
        if (fresh) {
            it->second.ip = HOST_IP;
            it->second.is_host = true;
        }
        it->second.link = link;
        it->second.online = true;
        std::unique_lock routes_lock(routes_mutex);
        routes.insert_or_assign(HOST_IP, config_.host_id);
    }
    set_status(NodeStatus::Online, tr("Verbunden", "Connected"));
    spawn(shared_from_this()->datagram_receive_loop(link));

    std::optional<Error> read_error;
    for (;;) {
        // The ticket is taken before the flag is tested. stop() sets the flag and then notifies,
        // so a stop that falls between this test and the wait still wakes the wait.
        auto ticket = stop_notify_.listen();
        if (stopped()) break;
        // The first to finish wins and the others are cancelled. Outer index 0 is the stop; inside
        // index 1, 0 is the closed link and 1 the read result. A read is cancelled just when the
        // loop ends, so no half-read message is carried into another round.
        auto next = co_await (stop_notify_.wait(ticket) || (link->closed() || read_control(io)));
        if (next.index() == 0) break;
        auto& inner = std::get<1>(next);
        if (inner.index() == 0) break;
        auto& read = std::get<1>(inner);
        if (!read) {
            read_error = read.error();
            break;
        }
        // Messages of other types are read and ignored.
        if (auto* peers = std::get_if<wire::Peers>(&*read)) handle_peers(*peers);
    }

    {
        // The host stays in the table, offline and without a link. Direct links to other members
        // are not touched and outlive the control session.
        std::unique_lock lock(members_mutex);
        if (auto it = members.find(config_.host_id); it != members.end()) {
            it->second.link.reset();
            it->second.online = false;
        }
    }
    link->close(0, "bye");
    notify_changed();
    if (read_error) QV_DEBUG(NODE_LOG, "Steuerverbindung beendet: " + read_error->text());
    // Success even after a read error, because the session was online: member_connect_loop then
    // reports a lost host, not an unreachable one.
    co_return std::expected<void, Error>{};
}

// Looks up the key for an id text and parses it on the first encounter. Texts that fail to parse
// are not cached, so they can't fill the table.
std::optional<zevo::PublicKey> MeshNode::row_id(const std::string& text) {
    std::lock_guard lock(row_ids_mutex_);
    if (auto it = row_ids_.find(text); it != row_ids_.end()) return it->second;
    auto id = zevo::PublicKey::from_str(text);
    if (!id) return std::nullopt;
    // Emptying the whole cache costs no more than parsing the ids again as they come.
    if (row_ids_.size() >= ROW_ID_CACHE_LIMIT) row_ids_.clear();
    row_ids_.emplace(text, *id);
    return *id;
}

// Takes the list as the full membership: rows are added or updated, and members it doesn't name
// are dropped, except the host. Links to close and ids to dial are gathered under the locks and
// handled after their release.
void MeshNode::handle_peers(const wire::Peers& peers) {
    std::vector<std::optional<zevo::PublicKey>> ids;
    ids.reserve(peers.list.size());
    for (const auto& row : peers.list) ids.push_back(row_id(row.id));
    if (!peers_addresses_valid(peers, ids, config_.host_id)) {
        QV_DEBUG(NODE_LOG, "Peers: unerwartete Antwort");
        return;
    }
    std::set<zevo::PublicKey> seen;
    std::vector<zevo::PublicKey> to_dial;
    std::vector<std::pair<std::shared_ptr<Link>, std::string_view>> to_close;
    {
        std::unique_lock lock(members_mutex);
        std::unique_lock routes_lock(routes_mutex);
        for (std::size_t i = 0; i < peers.list.size(); ++i) {
            const auto& row = peers.list[i];
            const auto& id = ids[i];
            if (!id || *id == own_id_) continue;
            seen.insert(*id);
            const bool host_row = *id == config_.host_id;
            auto [it, fresh] = members.try_emplace(*id);
            auto& e = it->second;
            if (fresh) {
                e.online = row.online;
                e.is_host = host_row;
            }
            e.name = sanitize_name(row.name);
            e.ip = row.ip;
            e.host_rtt_ms = row.host_rtt_ms;
            // The host's link and online state belong to member_session; an existing host entry
            // takes just name, address and round-trip time from the row.
            if (host_row) {
                e.is_host = true;
                continue;
            }
            e.online = row.online;
            if (!row.online && e.link) {
                to_close.emplace_back(std::move(e.link), "offline");
                e.link.reset();
            }
            // Both sides see each other in their lists, but one may dial: if this id starts with
            // 0x10 and the other with 0x80, this node dials and the other waits in mesh_accept.
            if (row.online && !e.link && own_id_.as_bytes() < id->as_bytes()) to_dial.push_back(*id);
        }
        for (auto it = members.begin(); it != members.end();) {
            if (!seen.contains(it->first) && it->first != config_.host_id) {
                if (it->second.link) to_close.emplace_back(std::move(it->second.link), "removed");
                it = members.erase(it);
            } else {
                ++it;
            }
        }
        // Built anew from the table, so an address that a member has given up leaves no stale
        // route.
        routes.clear();
        for (const auto& [id, e] : members) routes.insert_or_assign(e.ip, id);
    }
    for (auto& [link, reason] : to_close) link->close(0, reason);
    for (const auto& id : to_dial) {
        {
            std::lock_guard lock(dials_mutex);
            // Lists keep arriving while a dial is still running; an id already in pending_dials
            // has its mesh_dial loop and must not get a second.
            if (!pending_dials.insert(id).second) continue;
        }
        spawn(shared_from_this()->mesh_dial(id));
    }
    notify_changed();
}

}  // namespace quorvel
