#pragma once
// The owner of a running network's adapter: its session, the adapter, and the
// reader thread. Destroying it is the release that stops the network's packet
// flow: quit event, join of the reader, firewall rule removed, session ended
// and adapter closed once no one else (the node's device, the reader) holds
// them.

#include "src/tun/adapter.hpp"
#include "src/tun/run_command.hpp"
#include "src/tun/tun_device.hpp"

#include <functional>
#include <memory>
#include <thread>

namespace quorvel::tun {

class Tun {
public:
    // `run` runs nft when the rule is removed.
    explicit Tun(AdapterPair pair, CommandRunner run = run_command);
    // Blocks until the reader has ended and nft has run; use the blocking pool.
    ~Tun();
    Tun(const Tun&) = delete;
    Tun& operator=(const Tun&) = delete;

    // Starts `body` on a new thread named "quorvel-tun" and keeps its handle;
    // an earlier reader's handle is detached. The body should end when
    // session()->wait() reports Quit. A thread that can't be made ends the
    // program ("Thread konnte nicht gestartet werden").
    void start_reader(std::function<void()> body);

    const std::shared_ptr<Session>& session() const { return session_; }
    const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
    // A device over this Tun's session, for the node.
    std::shared_ptr<TunDevice> make_device() const;

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Adapter> adapter_;
    CommandRunner run_;
    std::thread reader_;
};

}  // namespace quorvel::tun
