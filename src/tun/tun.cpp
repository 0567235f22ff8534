/*
 * Ties the reader thread's life to the session and adapter, and hands out devices that share the
 * session.
 */
#include "src/tun/tun.hpp"

#include "rt/log.hpp"
#include "src/tun/host_config.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

namespace quorvel::tun {

Tun::Tun(AdapterPair pair, CommandRunner run)
    : session_(std::move(pair.session)), adapter_(std::move(pair.adapter)), run_(std::move(run)) {}

Tun::~Tun() {
    // Must come before the join, which would otherwise wait for a body that has no reason to end.
    session_->signal_quit();
    if (reader_.joinable()) reader_.join();
    (void)remove_firewall_rule(run_);
    session_.reset();
    adapter_.reset();
}

void Tun::start_reader(std::function<void()> body) {
    // Assigning to a std::thread that is still joinable would call std::terminate.
    if (reader_.joinable()) reader_.detach();
    try {
        // Named from inside, so the body never runs under another name.
        reader_ = std::thread([body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), "quorvel-tun");
            body();
        });
    } catch (const std::system_error&) {
        QV_ERROR("Quorvel::tun", "Thread konnte nicht gestartet werden");
        std::abort();
    }
}

std::shared_ptr<TunDevice> Tun::make_device() const {
    // The device gets its own copy of the runner, so it doesn't refer back to this Tun.
    return make_tun_device(session_, adapter_->index(), run_);
}

}  // namespace quorvel::tun
