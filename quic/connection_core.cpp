#include "quic/detail/core.hpp"

#include "rt/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace quorvel::quic::detail {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> next_connection_id{1};

// Our choice: bytes one write_all call copies at a time, so large writes respect the send window in steps.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Our choice: a closing connection answers at most one packet per this interval with its CONNECTION_CLOSE.
constexpr auto kCloseResendInterval = std::chrono::milliseconds(10);
// Our choice: buffers of sent datagrams kept for reuse, about one write batch, so a busy link allocates none.
constexpr std::size_t kSpareDatagramBuffers = 64;
// Our choice: a connection that wrote within this long is busy, and its driver writes in parallel with the sender.
constexpr auto kInlineWriteIdleGap = std::chrono::milliseconds(1);
// ngtcp2's own keep-alive after we made it send one PING: a year, never due.
constexpr ngtcp2_duration kKeepAliveNever = 365ull * 24 * 3600 * NGTCP2_SECONDS;
// Our choice: a connection that received a datagram within this long is busy, and its datagrams go to the
// handler's own task instead of being handled on the receive thread.
constexpr auto kInlineDeliveryIdleGap = std::chrono::microseconds(500);
// Our choice: how long a connection with no timer of its own sleeps before checking again.
constexpr auto kFarFuture = std::chrono::hours(1);
// Our choice: a deadline that moved later by less than this keeps the driver's wake-up where it is (arm_driver);
// one that moved further, like the loss timer of an answered keep-alive, moves it, so an idle link sleeps until
// its next keep-alive.
constexpr std::int64_t kStaleWakeSlack = 100'000'000;  // nanoseconds
// Our choice: a pacing gap at most this long after a send that left nothing to write is let pass at once
// (write_and_send) rather than waited out; a few small packets' worth on a fast link.
constexpr ngtcp2_duration kPacingGapSkipped = 50'000;  // nanoseconds
// Fixed by RFC 9000: a short header is 1 byte, the packet number up to 4, the AEAD tag 16; a DATAGRAM frame with
// a length takes 1 type byte and (below 16384 bytes) a 2-byte length.
constexpr std::size_t kShortHeaderFixed = 1 + 4;
constexpr std::size_t kAeadTag = 16;
constexpr std::size_t kDatagramFrameOverhead = 3;
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
// Our choice: the UDP payload of every packet of a peer connection; a direct path is used only once it carried a
// probe of this size both ways. Leaves 1310 bytes of datagram payload, a whole 1280-byte packet and a prefix.
constexpr std::size_t kPeerUdpPayload = 1350;
// Fixed by UDP over IPv4: one segmented send carries at most this many bytes in all.
constexpr std::size_t kMaxSegmentedBytes = 65507;

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

// A reason that is its kind alone: no code, frame type or text.
ConnectionError error_of(ConnectionError::Kind kind) {
  ConnectionError e;
  e.kind = kind;
  return e;
}

ConnectionError transport_error(std::uint64_t code, std::string_view text) {
  ConnectionError e;
  e.kind = ConnectionError::Kind::TransportError;
  e.code = code;
  e.reason.assign(text.begin(), text.end());
  return e;
}

}  // namespace

void AddrStorage::set(const SocketAddr& a) {
  std::memset(&ss, 0, sizeof ss);
  std::memcpy(&ss, a.data(), a.size());
  len = static_cast<ngtcp2_socklen>(a.size());
}

SocketAddr AddrStorage::get() const { return sockaddr_to_addr(reinterpret_cast<const ngtcp2_sockaddr*>(&ss)); }

SocketAddr sockaddr_to_addr(const ngtcp2_sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddr(asio::ip::address_v4(b), ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return SocketAddr(asio::ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port));
}

// ngtcp2 callbacks: each runs inside an ngtcp2 call made with the connection's mutex held.
struct Callbacks {
  static ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    auto& c = core(user_data);
    auto s = c.stream(stream_id);
    if (!s || s->recv_shut || !s->recv_handle) {
      // Nobody reads this stream: give the credit back at once so the connection window keeps moving.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    if (datalen > 0) {
      if (s->recv_head > 0 && s->recv_head * 2 >= s->recv.size()) {
        s->recv.erase(s->recv.begin(), s->recv.begin() + static_cast<std::ptrdiff_t>(s->recv_head));
        s->recv_head = 0;
      }
      const auto* p = reinterpret_cast<const std::byte*>(data);
      s->recv.insert(s->recv.end(), p, p + datalen);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
    c.stream_event_.notify_all();
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t stream_id, void* user_data) {
    auto& c = core(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id) || ngtcp2_conn_is_local_stream(conn, stream_id)) {
      // We offer no unidirectional streams to the application; their data is consumed and dropped.
      return 0;
    }
    auto s = std::make_shared<StreamState>();
    s->id = stream_id;
    s->send_handle = false;  // until accepted
    s->recv_handle = true;
    c.streams_.emplace(stream_id, s);
    c.incoming_bidi_.push_back(stream_id);
    c.accept_event_.notify_all();
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                          void* user_data, void*) {
    auto& c = core(user_data);
    auto s = c.stream(stream_id);
    if (s) {
      s->closed = true;
      s->send_shut = true;
      if (!s->recv_fin && !s->reset_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        s->reset_code = code;
      }
      c.unacked_bytes_ -= std::min(c.unacked_bytes_, s->written - s->acked);
      s->chunks.clear();
      c.maybe_forget_stream(s);
      c.stream_event_.notify_all();
    }
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user_data,
                          void*) {
    auto& c = core(user_data);
    if (auto s = c.stream(stream_id)) {
      s->reset_code = code;
      c.stream_event_.notify_all();
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t code, void* user_data, void*) {
    auto& c = core(user_data);
    if (auto s = c.stream(stream_id)) {
      s->stop_code = code;
      c.stream_event_.notify_all();
    }
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                      std::uint64_t datalen, void* user_data, void*) {
    auto& c = core(user_data);
    auto s = c.stream(stream_id);
    if (!s) return 0;
    std::uint64_t end = offset + datalen;
    if (end > s->acked) {
      c.unacked_bytes_ -= std::min(c.unacked_bytes_, end - s->acked);
      s->acked = end;
    }
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
      s->chunks_base += s->chunks.front().size();
      s->chunks.pop_front();
    }
    c.stream_event_.notify_all();
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    core(user_data).accept_event_.notify_all();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    auto& c = core(user_data);
    if (auto s = c.stream(stream_id)) c.enqueue_stream(*s);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                           void* user_data) {
    auto& c = core(user_data);
    const auto* p = reinterpret_cast<const std::byte*>(data);
    bool handled;
    {
      std::lock_guard dl(c.dgram_in_mutex_);
      handled = c.dgram_handler_ != nullptr;
      std::vector<std::byte> d;
      if (!c.dgram_in_spare_.empty()) {
        d = std::move(c.dgram_in_spare_.back());
        c.dgram_in_spare_.pop_back();
      }
      d.assign(p, p + datalen);
      c.dgram_in_.push_back(std::move(d));
      c.dgram_in_bytes_ += datalen;
      while (c.dgram_in_bytes_ > c.cfg_.datagram_receive_buffer && c.dgram_in_.size() > 1) {
        c.dgram_in_bytes_ -= c.dgram_in_.front().size();
        c.dgram_in_.pop_front();
      }
    }
    // A handler takes them when the packet has been read (deliver_datagrams); a reader must be woken.
    if (!handled) c.datagram_event_.notify_all();
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = core(user_data);
    c.handshake_completed_ = true;
    if (c.side_ == Side::Server) {
      c.handshake_confirmed_ = true;  // a server's handshake is confirmed when it completes (RFC 9001 4.1.2)
      c.send_new_token_ = true;
    }
    if (c.state_ == ConnectionCore::State::Handshaking) c.state_ = ConnectionCore::State::Established;
    // The path layer takes its keys once this ngtcp2 call has returned.
    c.activation_due_ = c.mode_ != PathLayerMode::None;
    QV_DEBUG(kLogTarget, "handshake completed", {"conn_id", c.id_}, {"side", side_name(c.side_)},
             {"remote", c.rx_remote_.get().address().to_string()});
    c.handshake_event_.notify_all();
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = core(user_data);
    c.handshake_confirmed_ = true;
    c.handshake_event_.notify_all();
    return 0;
  }

  static int recv_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* user_data) {
    auto& c = core(user_data);
    if (c.token_store_) c.token_store_->insert(c.token_server_, std::vector<std::uint8_t>(token->base, token->base + token->len));
    return 0;
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto& c = core(user_data);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    c.ep_->reset_token_for(std::span(cid->data, cidlen), token);
    c.ep_->register_cid(c, cid_key(cid->data, cidlen));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = core(user_data);
    c.ep_->unregister_cid(c, cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                         void* user_data) {
    auto& c = core(user_data);
    if (!token) return 0;
    auto key = cid_key(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
      c.ep_->register_reset_token(c, key);
    } else {
      c.ep_->unregister_reset_token(c, key);
    }
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    core(user_data).got_stateless_reset_ = true;
    return 0;
  }

  static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                             ngtcp2_path_validation_result res, void* user_data) {
    auto& c = core(user_data);
    QV_DEBUG(kLogTarget, "path validation", {"conn_id", c.id_},
             {"remote", sockaddr_to_addr(path->remote.addr).address().to_string()},
             {"ok", res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS});
    // The observed-address responder tells a client whose address ngtcp2 followed where it now sees it.
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS && c.layer_ && c.layer_->active()) {
      c.layer_->on_peer_address_changed(from_ts(c.last_ts_), sockaddr_to_addr(path->remote.addr), c.actions_);
    }
    return 0;
  }
};

namespace {
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_ptr(); }
}  // namespace

// ---- construction ----------------------------------------------------------------------------------------------

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep, Side side, TransportConfig cfg, PathLayerMode mode)
    : ep_(std::move(ep)), side_(side), id_(next_connection_id.fetch_add(1)), cfg_(std::move(cfg)), mode_(mode) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  if (mode_ == PathLayerMode::Peer) {
    // ngtcp2 sees one path whose carrier changes under it, and cannot lower a size it learnt on another: every
    // packet has the one size that every usable path was checked to carry.
    cfg_.max_tx_udp_payload_size = kPeerUdpPayload;
    cfg_.mtu_discovery = false;
  }
}

ConnectionCore::~ConnectionCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_callbacks ConnectionCore::make_callbacks() const {
  ngtcp2_callbacks cb{};
  if (side_ == Side::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.stream_open = Callbacks::stream_open;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.stream_stop_sending = Callbacks::stream_stop_sending;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams_bidi;
  cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
  cb.recv_datagram = Callbacks::recv_datagram;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.handshake_confirmed = Callbacks::handshake_confirmed;
  cb.recv_new_token = Callbacks::recv_new_token;
  cb.get_new_connection_id = Callbacks::get_new_connection_id;
  cb.remove_connection_id = Callbacks::remove_connection_id;
  cb.dcid_status = Callbacks::dcid_status;
  cb.recv_stateless_reset = Callbacks::recv_stateless_reset;
  cb.path_validation = Callbacks::path_validation;
  return cb;
}

void ConnectionCore::fill_settings(ngtcp2_settings& s, Instant now) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = to_ts(now);
  s.initial_rtt = static_cast<ngtcp2_duration>(cfg_.initial_rtt.count());
  s.max_tx_udp_payload_size = cfg_.max_tx_udp_payload_size;
  s.no_pmtud = cfg_.mtu_discovery ? 0 : 1;
  s.no_tx_udp_payload_size_shaping = cfg_.mtu_discovery ? 0 : 1;
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg_.handshake_timeout.count());
  s.max_window = cfg_.receive_window;
  s.max_stream_window = cfg_.stream_receive_window;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // A lone packet (a keep-alive PING, a game's datagram) is acknowledged by the write that follows its read, on the
  // thread that read it, instead of by a driver woken for the delay timer a few microseconds later (on a fast link
  // ngtcp2's delay is an eighth of the round trip). Packets read in one batch still share one ACK.
  s.ack_thresh = 1;
  s.rand_ctx.native_handle = nullptr;
}

void ConnectionCore::fill_params(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = cfg_.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg_.max_concurrent_uni_streams;
  p.initial_max_stream_data_bidi_local = cfg_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg_.stream_receive_window;
  p.initial_max_stream_data_uni = cfg_.stream_receive_window;
  p.initial_max_data = cfg_.receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg_.max_idle_timeout.count());
  p.max_udp_payload_size = cfg_.max_udp_payload_size;
  p.active_connection_id_limit = cfg_.active_connection_id_limit;
  p.max_datagram_frame_size = cfg_.datagram_receive_buffer > 0 ? kMaxDatagramFrameSize : 0;
  // Our control packets are told apart from QUIC by the fixed bit, so it must stay set (RFC 9287 not offered).
  p.grease_quic_bit = 0;
}

std::expected<void, ConnectError> ConnectionCore::init_tls(std::shared_ptr<const TlsConfig> tls, const std::vector<std::string>& alpn,
                                                           std::string server_name) {
  unsigned flags = (side_ == Side::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session_, flags);
  if (rv != 0) {
    session_ = nullptr;
    return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, rv, gnutls_strerror(rv)});
  }
  gnutls_session_set_ptr(session_, &conn_ref_);
  // GnuTLS writes secrets to SSLKEYLOGFILE by itself; only a TlsConfig that asks for it may log keys.
  gnutls_session_set_keylog_function(session_, [](gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; });
  setup_.side = side_;
  setup_.server_name = std::move(server_name);
  tls_ = std::move(tls);
  auto r = tls_->configure_session(session_, setup_);
  if (!r) return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, r.error().code, r.error().message});
  rv = side_ == Side::Client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                             : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (rv != 0) return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, rv, "ngtcp2 crypto configure failed"});
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> d;
    for (const auto& a : alpn) {
      d.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                 static_cast<unsigned>(a.size())});
    }
    rv = gnutls_alpn_set_protocols(session_, d.data(), static_cast<unsigned>(d.size()), GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, rv, gnutls_strerror(rv)});
  }
  return {};
}

std::expected<void, ConnectError> ConnectionCore::init_client(const SocketAddr& local, const SocketAddr& remote,
                                                              const ClientConfig& cfg, std::string_view server_name) {
  Lock lock(mutex_);
  auto now = stamp();
  local_.set(local);
  remote_.set(remote);
  rx_remote_.set(remote);
  token_store_ = cfg.token_store;
  token_server_ = remote;
  last_source_ = remote;
  make_path_layer(now);
  // A client peer connection dials the peer's mapped address and keeps it: its packets arrive from whichever real
  // path carries them, and are attributed by connection id. A plain client drops other sources, as ngtcp2 does.
  if (mode_ == PathLayerMode::Peer) presented_remote_ = remote;
  ngtcp2_cid dcid = random_cid(18);  // our choice: at least the 8 bytes RFC 9000 demands, unpredictable
  ngtcp2_cid scid = random_cid(kConnectionIdLength);
  ngtcp2_path path = path_between(local_, remote_);
  ngtcp2_settings settings;
  fill_settings(settings, now);
  std::optional<std::vector<std::uint8_t>> token;
  if (token_store_) token = token_store_->take(remote);
  if (token) {
    settings.token.base = token->data();
    settings.token.len = token->size();
  }
  ngtcp2_transport_params params;
  fill_params(params);
  auto cb = make_callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(ConnectError{ConnectError::Kind::Transport, rv, ngtcp2_strerror(rv)});
  }
  ep_->register_cid(*this, cid_key(scid.data, scid.datalen));
  auto tls = init_tls(cfg.tls, cfg.alpn, std::string(server_name));
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Keep-alives are ours (keep_alive_due), not ngtcp2's: see there.
  return {};
}

std::expected<void, ConnectError> ConnectionCore::init_server(const SocketAddr& local, const SocketAddr& remote,
                                                              const ngtcp2_pkt_hd& hd, const ServerConfig& cfg,
                                                              const std::optional<ngtcp2_cid>& retry_odcid,
                                                              bool validated) {
  Lock lock(mutex_);
  auto now = stamp();
  local_.set(local);
  remote_.set(remote);
  rx_remote_.set(remote);
  last_source_ = remote;
  first_source_ = remote;
  token_key_ = cfg.token_key;
  make_path_layer(now);
  // Until the mapped address is adopted, ngtcp2 sees the peer where its first Initial came from, whichever path
  // later copies of its packets take.
  if (mode_ == PathLayerMode::Peer) presented_remote_ = remote;
  ngtcp2_cid scid = random_cid(kConnectionIdLength);
  ngtcp2_path path = path_between(local_, remote_);
  ngtcp2_settings settings;
  fill_settings(settings, now);
  if (validated) {
    // A token we checked proves the client's address: ngtcp2 then lifts the anti-amplification limit at once.
    settings.token = hd.token;
  }
  ngtcp2_transport_params params;
  fill_params(params);
  params.disable_active_migration = cfg.migration ? 0 : 1;
  if (retry_odcid) {
    params.original_dcid = *retry_odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  ep_->reset_token_for(std::span(scid.data, scid.datalen), params.stateless_reset_token);
  auto cb = make_callbacks();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::unexpected(ConnectError{ConnectError::Kind::Transport, rv, ngtcp2_strerror(rv)});
  }
  ep_->register_cid(*this, cid_key(scid.data, scid.datalen));
  // Packets the client sends before it learns our id still carry the id it chose.
  ep_->register_cid(*this, cid_key(hd.dcid.data, hd.dcid.datalen));
  auto tls = init_tls(cfg.tls, cfg.alpn, {});
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // Keep-alives are ours (keep_alive_due), not ngtcp2's: see there.
  return {};
}

// ---- input -----------------------------------------------------------------------------------------------------

Instant ConnectionCore::stamp() {
  auto t = to_ts(Clock::now());
  if (t < last_ts_) t = last_ts_;
  last_ts_ = t;
  return from_ts(t);
}

void ConnectionCore::on_packet(std::span<const std::byte> data, const RecvMeta& meta, Instant) {
  Lock lock(mutex_);
  auto now = stamp();
  switch (state_) {
    case State::Closing:
      send_close_again(now);
      return;
    case State::Draining:
    case State::Closed:
      return;
    default:
      break;
  }
  last_source_ = meta.source;
  rx_remote_.set(presented_remote_.value_or(meta.source));
  ngtcp2_path path = path_between(local_, rx_remote_);
  ngtcp2_pkt_info pi{};
  pi.ecn = meta.ecn;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                to_ts(now));
  if (rv != 0) handle_error(rv, now);
  else keep_alive_from_ = now;
  keep_fixed_bit();
  if (activation_due_ && (state_ == State::Established || state_ == State::Handshaking)) activate_path_layer(now);
  if (!actions_.empty()) run_actions(now);
  refresh_datagram_limit();
  lock.unlock();
  deliver_after_packet();
}

void ConnectionCore::keep_fixed_bit() {
  if (!conn_) return;
  // ngtcp2 0.12 advertises support for a greased QUIC bit whatever our transport parameter says, and greases
  // towards every peer that advertised it: about half of its short packets would leave with the fixed bit clear.
  // Our control packets are told apart from QUIC by that bit, so whenever ngtcp2 holds peer parameters that ask for
  // it, it is told the peer never did.
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (rp && rp->grease_quic_bit) const_cast<ngtcp2_transport_params*>(rp)->grease_quic_bit = 0;
}

void ConnectionCore::after_input(Instant) {
  Lock lock(mutex_);
  auto now = stamp();
  if (state_ == State::Closed) return;
  if (state_ == State::Handshaking || state_ == State::Established) write_and_send(now);
  refresh_datagram_limit();
  arm_driver(next_deadline(now), now, false);
}

void ConnectionCore::on_stateless_reset(Instant) {
  Lock lock(mutex_);
  auto now = stamp();
  if (state_ == State::Closed || state_ == State::Draining) return;
  start_draining(error_of(ConnectionError::Kind::Reset), now);
}

void ConnectionCore::handle_error(int rv, Instant now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining(got_stateless_reset_ ? error_of(ConnectionError::Kind::Reset) : reason_from_peer(), now);
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_reason(transport_error(NGTCP2_INTERNAL_ERROR, "connection dropped"));
      finish_closed();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      set_reason(error_of(ConnectionError::Kind::VersionMismatch));
      finish_closed();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_reason(error_of(ConnectionError::Kind::TimedOut));
      finish_closed();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  QV_DEBUG(kLogTarget, "connection error", {"conn_id", id_}, {"error", std::string(ngtcp2_strerror(rv))},
           {"code", ccerr.error_code});
  start_closing(ccerr, transport_error(ccerr.error_code, ngtcp2_strerror(rv)), now);
}

ConnectionError ConnectionCore::reason_from_peer() const {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  ConnectionError e;
  e.code = ccerr.error_code;
  e.frame_type = ccerr.frame_type;
  if (ccerr.reason && ccerr.reasonlen) e.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      e.kind = ConnectionError::Kind::ApplicationClosed;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      e.kind = ConnectionError::Kind::TimedOut;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      e.kind = ConnectionError::Kind::VersionMismatch;
      break;
    default:
      e.kind = ConnectionError::Kind::ConnectionClosed;
  }
  return e;
}

// ---- output ----------------------------------------------------------------------------------------------------

ngtcp2_ssize ConnectionCore::write_one(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* dest,
                                       std::size_t len, ngtcp2_tstamp ts) {
  bool datagram_turn = prefer_datagram_;
  for (;;) {
    std::vector<std::byte> d;
    bool have_datagram = false;
    if (datagram_turn && handshake_completed_) {
      // Taken out of the queue while ngtcp2 writes it, so senders can queue more meanwhile; put back if not taken.
      std::lock_guard dl(dgram_out_mutex_);
      if (!dgram_out_.empty()) {
        d = std::move(dgram_out_.front());
        dgram_out_.pop_front();
        have_datagram = true;
      }
    }
    if (have_datagram) {
      ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, len, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id_, d.empty() ? nullptr : &v,
                                           d.empty() ? 0 : 1, ts);
      {
        std::lock_guard dl(dgram_out_mutex_);
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          ++dgram_id_;
          dgram_out_bytes_ -= d.size();
          if (dgram_spare_.size() < kSpareDatagramBuffers) dgram_spare_.push_back(std::move(d));
        } else {
          dgram_out_.push_front(std::move(d));
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) continue;
      prefer_datagram_ = false;
      return n;
    }
    while (!send_queue_.empty()) {
      auto s = stream(send_queue_.front());
      if (!s || !s->has_pending_send()) {
        if (s) s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      break;
    }
    if (!send_queue_.empty()) {
      auto s = stream(send_queue_.front());
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t nvec = 0;
      std::uint64_t pos = s->chunks_base;
      std::uint64_t covered_end = s->sent;
      for (auto& chunk : s->chunks) {
        std::uint64_t chunk_end = pos + chunk.size();
        if (chunk_end > s->sent && nvec < vecs.size()) {
          std::uint64_t skip = s->sent > pos ? s->sent - pos : 0;
          vecs[nvec++] = ngtcp2_vec{reinterpret_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          covered_end = chunk_end;
        }
        pos = chunk_end;
      }
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      bool with_fin = s->fin_requested && covered_end == s->written;
      if (with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndatalen = -1;
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, len, &ndatalen, flags, s->id, vecs.data(), nvec,
                                         ts);
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->send_shut = true;
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      if (ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if (with_fin && s->sent == s->written) s->fin_sent = true;
      }
      if (!s->has_pending_send()) {
        s->queued = false;
        send_queue_.pop_front();
      } else if (send_queue_.size() > 1) {
        send_queue_.pop_front();
        send_queue_.push_back(s->id);
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      prefer_datagram_ = true;
      return n;
    }
    if (!datagram_turn && handshake_completed_ && datagrams_queued()) {
      datagram_turn = true;
      continue;
    }
    prefer_datagram_ = true;
    return ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, len, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                     nullptr, 0, ts);
  }
}

bool ConnectionCore::write_and_send(Instant now) {
  auto ts = to_ts(now);
  if (send_new_token_) {
    send_new_token_ = false;
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token;
    auto tl = ngtcp2_crypto_generate_regular_token(token.data(), token_key_.data(), token_key_.size(),
                                                   reinterpret_cast<const ngtcp2_sockaddr*>(&remote_.ss), remote_.len,
                                                   ts);
    if (tl > 0) ngtcp2_conn_submit_new_token(conn_, token.data(), static_cast<std::size_t>(tl));
  }
  bool ping = ping_requested_;
  if (ping) {
    ping_requested_ = false;
    // A keep-alive that is already due makes ngtcp2 send a PING now.
    ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  }
  // Room for the largest packet ngtcp2 may write: path MTU probes are larger than the current path size.
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_payload, 1,
                                                    std::max<std::size_t>(1, ep_->socket->max_transmit_segments()));
  max_packets = std::min<std::size_t>(max_packets, 64);
  // The tail of a flush may need one more round when ngtcp2 holds a full quantum; bound it.
  const std::size_t budget = max_packets * 4;
  if (txbuf_.size() < budget * max_payload) txbuf_.resize(budget * max_payload);
  batch_.clear();
  std::size_t used = 0;
  std::size_t packets = 0;
  std::size_t batch_start = 0;
  std::size_t segment = 0;
  SocketAddr batch_dest;
  EcnCodepoint batch_ecn = 0;
  bool batch_open = false;
  bool batch_closed_by_short = false;
  auto close_batch = [&] {
    if (!batch_open) return;
    Transmit t;
    t.destination = batch_dest;
    t.contents = std::span<const std::byte>(txbuf_.data() + batch_start, used - batch_start);
    if (t.contents.size() > segment) t.segment_size = static_cast<std::uint16_t>(segment);
    t.ecn = batch_ecn;
    batch_.push_back(t);
    batch_open = false;
  };
  while (packets < budget) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto* dest = reinterpret_cast<std::uint8_t*>(txbuf_.data() + used);
    auto n = write_one(ps, pi, dest, max_payload, ts);
    if (n < 0) {
      handle_error(static_cast<int>(n), now);
      if (state_ != State::Handshaking && state_ != State::Established) return false;
      break;
    }
    if (n == 0) break;
    SocketAddr dst = route(sockaddr_to_addr(ps.path.remote.addr));
    auto ecn = static_cast<EcnCodepoint>(pi.ecn);
    std::size_t sz = static_cast<std::size_t>(n);
    bool fits = batch_open && dst == batch_dest && ecn == batch_ecn && sz <= segment && !batch_closed_by_short &&
                (used - batch_start) / segment < max_packets && used - batch_start + sz <= kMaxSegmentedBytes;
    if (!fits) {
      close_batch();
      batch_open = true;
      batch_start = used;
      segment = sz;
      batch_dest = dst;
      batch_ecn = ecn;
      batch_closed_by_short = false;
    } else if (sz < segment) {
      batch_closed_by_short = true;  // a shorter datagram must be the last of its batch
    }
    used += sz;
    ++packets;
  }
  close_batch();
  if (!batch_.empty()) {
    last_write_ns_.store(static_cast<std::int64_t>(ts), std::memory_order_relaxed);
    ep_->send(batch_);
    if (handshake_completed_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    // After a small send ngtcp2 holds a pacing timer a few microseconds ahead. With nothing left to write it only
    // woke the driver to find nothing (a thread wake-up for each ping and keep-alive), so its time is taken as
    // now and the timer expired here; what is written next may leave that much sooner.
    if (handshake_completed_ && packets < budget) {
      const auto expiry = ngtcp2_conn_get_expiry(conn_);
      if (expiry > ts && expiry - ts <= kPacingGapSkipped) {
        last_ts_ = std::max(last_ts_, expiry);
        if (int rv = ngtcp2_conn_handle_expiry(conn_, expiry); rv != 0) handle_error(rv, from_ts(expiry));
      }
    }
  }
  // Off again as a timeout that never comes: ngtcp2 0.12 adds the timeout to a time stamp, and the largest value
  // wraps around into one that is always due, a PING in every packet.
  if (ping) ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAliveNever);
  return packets >= budget;
}

SocketAddr ConnectionCore::route(const SocketAddr& dst) const {
  if (carrier_ && presented_remote_ && dst == *presented_remote_) return *carrier_;
  return dst;
}

void ConnectionCore::send_close_again(Instant now) {
  if (close_packet_.empty() || now - close_sent_at_ < kCloseResendInterval) return;
  close_sent_at_ = now;
  Transmit t;
  t.destination = close_dest_;
  t.contents = std::as_bytes(std::span(close_packet_));
  ep_->send(std::span(&t, 1));
}

void ConnectionCore::start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError reason, Instant now) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  set_reason(std::move(reason));
  std::vector<std::uint8_t> buf(std::max<std::size_t>(1500, cfg_.max_tx_udp_payload_size));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, to_ts(now));
  state_ = State::Closing;
  closing_deadline_ = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    close_packet_ = std::move(buf);
    close_dest_ = route(sockaddr_to_addr(ps.path.remote.addr));
    close_sent_at_ = now;
    Transmit t;
    t.destination = close_dest_;
    t.contents = std::as_bytes(std::span(close_packet_));
    ep_->send(std::span(&t, 1));
  } else {
    // Nothing could be written (no keys yet): there is no peer state to wait for.
    finish_closed();
    return;
  }
  notify_all_events();
  driver_event_.notify_all();
}

void ConnectionCore::start_draining(ConnectionError reason, Instant now) {
  set_reason(std::move(reason));
  state_ = State::Draining;
  closing_deadline_ = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  notify_all_events();
  driver_event_.notify_all();
}

void ConnectionCore::set_reason(ConnectionError reason) {
  if (reason_) return;
  reason_ = std::move(reason);
  has_reason_.store(true, std::memory_order_release);
  if (layer_) layer_->close();
  if (close_waiters_.empty()) return;
  auto report = close_report();
  for (auto& w : close_waiters_) (void)std::move(w).send(report);
  close_waiters_.clear();
}

CloseReport ConnectionCore::close_report() const {
  CloseReport r;
  r.error = reason_.value_or(ConnectionError{});
  if (layer_ && layer_->active()) {
    r.path_stats = layer_->paths().final_stats();
  } else if (conn_) {
    // Without the path layer, path 0 is the path ngtcp2 runs on; its statistics are the connection's.
    r.path_stats.emplace(PathId{0}, conn_stats_of(conn_));
  }
  return r;
}

rt::OneshotReceiver<CloseReport> ConnectionCore::on_close() {
  auto [tx, rx] = rt::oneshot<CloseReport>();
  Lock lock(mutex_);
  if (reason_) {
    (void)std::move(tx).send(close_report());
  } else {
    close_waiters_.push_back(std::move(tx));
  }
  return std::move(rx);
}

std::optional<Duration> ConnectionCore::first_path_rtt() const {
  Lock lock(mutex_);
  if (!conn_) return std::nullopt;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts == UINT64_MAX) return std::nullopt;
  return Duration(st.smoothed_rtt > 0 ? st.smoothed_rtt : st.latest_rtt);
}

void ConnectionCore::finish_closed() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  set_reason(transport_error(0, "closed"));
  end_path_layer();
  QV_DEBUG(kLogTarget, "connection closed", {"conn_id", id_}, {"side", side_name(side_)},
           {"reason", reason_->message()});
  for (auto& [id, s] : streams_) s->chunks.clear();  // nothing will be retransmitted any more
  {
    std::lock_guard dl(dgram_in_mutex_);
    dgram_handler_.reset();  // what it holds may hold our owners
  }
  ep_->remove_connection(*this);
  notify_all_events();
  driver_event_.notify_all();
}

void ConnectionCore::notify_all_events() {
  handshake_event_.notify_all();
  stream_event_.notify_all();
  datagram_event_.notify_all();
  accept_event_.notify_all();
  closed_event_.notify_all();
}

std::optional<Instant> ConnectionCore::next_deadline(Instant now) const {
  switch (state_) {
    case State::Closed:
      return std::nullopt;
    case State::Closing:
    case State::Draining:
      return closing_deadline_;
    default:
      break;
  }
  auto expiry = ngtcp2_conn_get_expiry(conn_);
  std::optional<Instant> layer = layer_ ? layer_->next_deadline() : std::nullopt;
  if (auto keep = keep_alive_due()) layer = layer ? std::min(*layer, *keep) : *keep;
  if (expiry == UINT64_MAX) return layer ? std::min(*layer, now + kFarFuture) : now + kFarFuture;
  return layer ? std::min(*layer, from_ts(expiry)) : from_ts(expiry);
}

// A PING after an interval in which nothing was heard (or since our last one). ngtcp2 0.12 counts its interval
// from its own sends, so both ends of a quiet connection pinged; counted from what arrives, the first PING and its
// ACK restart the other end's interval too, and a quiet link carries one PING and one ACK per interval.
//
// The deadline lies on the shared grid, so that the keep-alives of all connections go out in one wake: at most one
// step early on the client, at most one step late on the server. Where both ends share a grid (one machine), the
// client's PING thus comes first and restarts the server's interval, instead of both pinging at once.
std::optional<Instant> ConnectionCore::keep_alive_due() const {
  if (!cfg_.keep_alive_interval || state_ != State::Established) return std::nullopt;
  const auto interval = *cfg_.keep_alive_interval;
  const auto due = keep_alive_from_ + interval;
  return side_ == Side::Server ? grid_ceil(due, interval) : grid_floor(due, interval);
}

void ConnectionCore::arm_driver(std::optional<Instant> next, Instant now, bool from_driver) {
  if (!next) return;
  const auto ns = static_cast<std::int64_t>(to_ts(*next));
  const auto armed = armed_deadline_.load(std::memory_order_acquire);
  const bool queued = deadlines_ && !virtual_time_slot().load(std::memory_order_acquire);
  // A wake-up still to come that is no later than the deadline, and not much earlier, is kept: the driver then
  // looks once more for nothing, which costs less than moving it on every packet of a busy link.
  const auto now_ns = static_cast<std::int64_t>(to_ts(now));
  const bool keep = armed > now_ns && ns >= armed && ns - armed < kStaleWakeSlack;
  // An earlier deadline still to come (the loss timer of a packet just sent, the ACK timer of one just read) is set
  // on the shared timer from here: a syscall, where waking the driver to set it was a thread wake-up for each packet
  // of a quiet link. One already due wakes the driver at once. A much later one, like the loss timer of an answered
  // keep-alive, moves the wake-up here too.
  if (!from_driver && ns < armed && (!queued || ns <= now_ns)) {
    driver_event_.notify_all();
    return;
  }
  if (!queued || keep) return;
  deadlines_->arm(deadline_key_, *next);
  armed_deadline_.store(ns, std::memory_order_release);
}

std::optional<Instant> ConnectionCore::on_driver_wake(Instant) {
  Lock lock(mutex_);
  auto now = stamp();
  if (state_ == State::Closed) return std::nullopt;
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= closing_deadline_) {
      finish_closed();
      return std::nullopt;
    }
    arm_driver(closing_deadline_, now, true);
    return closing_deadline_;
  }
  auto ts = to_ts(now);
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
      handle_error(rv, now);
      if (state_ == State::Closed) return std::nullopt;
    }
  }
  if (layer_) {
    if (auto due = layer_->next_deadline(); due && *due <= now) {
      layer_->on_timeout(now, actions_);
      run_actions(now);
    }
  }
  // On the client a keep-alive due within one grid step goes out with whatever woke the driver (on a quiet link, the
  // path layer's probe): both then fall in one wake at every later interval instead of one step apart.
  const bool pull = side_ == Side::Client && cfg_.keep_alive_interval && *cfg_.keep_alive_interval >= 8 * kDeadlineGrid;
  if (auto keep = keep_alive_due(); keep && *keep <= now + (pull ? Duration(kDeadlineGrid) : Duration::zero())) {
    ping_requested_ = true;
    keep_alive_from_ = now;
  }
  if (state_ == State::Handshaking || state_ == State::Established) write_and_send(now);
  refresh_datagram_limit();
  auto next = next_deadline(now);
  arm_driver(next, now, true);
  return next;
}

asio::awaitable<void> ConnectionCore::drive(std::shared_ptr<ConnectionCore> self) {
  auto cancel_key = self->ep_->runtime->on_cancel([weak = std::weak_ptr(self)] {
    if (auto s = weak.lock()) s->driver_event_.notify_all();
  });
  // The driver sleeps on the context's shared deadline queue: the deadlines of many connections that fall together
  // cost one timer wake, and one that moves much later needs no driver wake (arm_driver).
  auto& deadlines = DeadlineQueue::of(self->ep_->runtime->executor());
  const auto deadline_key = deadlines.add([weak = std::weak_ptr(self)] {
    if (auto s = weak.lock()) s->driver_event_.notify_all();
  });
  {
    Lock lock(self->mutex_);
    self->deadlines_ = &deadlines;
    self->deadline_key_ = deadline_key;
  }
  // Also when the driver's frame is destroyed unfinished (its context shutting down): nothing may arm it after.
  struct Unregister {
    ConnectionCore* core;
    DeadlineQueue& deadlines;
    DeadlineQueue::Key key;
    ~Unregister() {
      {
        Lock lock(core->mutex_);
        core->deadlines_ = nullptr;
      }
      deadlines.remove(key);
    }
  } unregister{self.get(), deadlines, deadline_key};
  for (;;) {
    auto gen = self->driver_event_.generation();
    if (self->ep_->runtime->cancelled()) {
      self->abandon();
      break;
    }
    auto next = self->on_driver_wake(Clock::now());
    if (!next) break;
    if (auto* vt = virtual_time_slot().load(std::memory_order_acquire)) {
      // Virtual time (a simulation's test hook): its scheduler wakes the driver instead of the timer.
      self->armed_deadline_.store(static_cast<std::int64_t>(to_ts(*next)), std::memory_order_release);
      vt->call_at(*next, [weak = std::weak_ptr(self)] {
        if (auto s = weak.lock()) s->driver_event_.notify_all();
      });
    }
    boost::system::error_code ec;
    co_await self->driver_event_.async_wait(gen, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      self->abandon();
      break;
    }
  }
  self->ep_->runtime->remove_on_cancel(cancel_key);
}

// ---- application side ------------------------------------------------------------------------------------------

void ConnectionCore::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  Lock lock(mutex_);
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, const_cast<std::uint8_t*>(reason.data()),
                                                      reason.size());
  ConnectionError e;
  e.kind = ConnectionError::Kind::LocallyClosed;
  e.code = code;
  e.reason.assign(reason.begin(), reason.end());
  start_closing(ccerr, std::move(e), stamp());
}

void ConnectionCore::abandon() {
  Lock lock(mutex_);
  if (state_ == State::Closed) return;
  set_reason(error_of(ConnectionError::Kind::LocallyClosed));
  finish_closed();
}

std::optional<ConnectionError> ConnectionCore::close_reason() const {
  Lock lock(mutex_);
  return reason_;
}

asio::awaitable<std::expected<void, ConnectionError>> ConnectionCore::wait_handshake() {
  for (;;) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      if (reason_) co_return std::unexpected(*reason_);
      if (handshake_confirmed_) co_return std::expected<void, ConnectionError>{};
      gen = handshake_event_.generation();
    }
    co_await handshake_event_.async_wait(gen, asio::use_awaitable);
  }
}

asio::awaitable<ConnectionError> ConnectionCore::wait_closed() {
  for (;;) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      if (reason_ && (state_ == State::Closed || state_ == State::Draining || state_ == State::Closing)) {
        co_return *reason_;
      }
      gen = closed_event_.generation();
    }
    co_await closed_event_.async_wait(gen, asio::use_awaitable);
  }
}

std::shared_ptr<StreamState> ConnectionCore::stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnectionCore::enqueue_stream(StreamState& s) {
  if (!s.queued && s.has_pending_send()) {
    s.queued = true;
    send_queue_.push_back(s.id);
  }
}

void ConnectionCore::maybe_forget_stream(const std::shared_ptr<StreamState>& s) {
  if (s->closed && !s->send_handle && !s->recv_handle) streams_.erase(s->id);
}

StreamError ConnectionCore::lost_error() const {
  StreamError e;
  e.kind = StreamError::Kind::ConnectionLost;
  e.connection = reason_.value_or(ConnectionError{});
  return e;
}

asio::awaitable<std::expected<BiStream, ConnectionError>> ConnectionCore::open_bi(std::shared_ptr<ConnectionHandle> h) {
  for (;;) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      if (reason_) co_return std::unexpected(*reason_);
      gen = accept_event_.generation();
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        streams_.emplace(id, s);
        co_return BiStream{SendStream(h, id), RecvStream(h, id)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(transport_error(0, ngtcp2_strerror(rv)));
    }
    co_await accept_event_.async_wait(gen, asio::use_awaitable);
  }
}

asio::awaitable<std::expected<BiStream, ConnectionError>> ConnectionCore::accept_bi(
    std::shared_ptr<ConnectionHandle> h) {
  for (;;) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      if (!incoming_bidi_.empty()) {
        auto id = incoming_bidi_.front();
        incoming_bidi_.pop_front();
        if (auto s = stream(id)) s->send_handle = true;
        co_return BiStream{SendStream(h, id), RecvStream(h, id)};
      }
      if (reason_) co_return std::unexpected(*reason_);
      gen = accept_event_.generation();
    }
    co_await accept_event_.async_wait(gen, asio::use_awaitable);
  }
}

asio::awaitable<std::expected<void, StreamError>> ConnectionCore::write_all(std::int64_t id,
                                                                           std::span<const std::byte> data) {
  while (true) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      auto s = stream(id);
      if (s && s->stop_code) co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *s->stop_code, {}, 0});
      if (reason_) co_return std::unexpected(lost_error());
      if (!s || s->fin_requested || s->send_shut) {
        co_return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}, 0});
      }
      if (data.empty()) co_return std::expected<void, StreamError>{};
      gen = stream_event_.generation();
      if (unacked_bytes_ < cfg_.send_window) {
        std::size_t room = static_cast<std::size_t>(cfg_.send_window - unacked_bytes_);
        std::size_t n = std::min({data.size(), room, kWriteChunk});
        s->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        s->written += n;
        unacked_bytes_ += n;
        data = data.subspan(n);
        enqueue_stream(*s);
        driver_event_.notify_all();
        continue;
      }
    }
    co_await stream_event_.async_wait(gen, asio::use_awaitable);
  }
}

std::expected<void, StreamError> ConnectionCore::finish(std::int64_t id) {
  Lock lock(mutex_);
  auto s = stream(id);
  if (!s || s->fin_requested || s->send_shut) {
    if (reason_) return std::unexpected(lost_error());
    return std::unexpected(StreamError{StreamError::Kind::ClosedStream, 0, {}, 0});
  }
  s->fin_requested = true;
  enqueue_stream(*s);
  driver_event_.notify_all();
  return {};
}

void ConnectionCore::reset_stream(std::int64_t id, std::uint64_t code) {
  Lock lock(mutex_);
  auto s = stream(id);
  if (!s || s->send_shut || state_ != State::Established) return;
  s->send_shut = true;
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  driver_event_.notify_all();
}

void ConnectionCore::send_handle_dropped(std::int64_t id) {
  Lock lock(mutex_);
  auto s = stream(id);
  if (!s) return;
  s->send_handle = false;
  if (!s->fin_requested && !s->send_shut && state_ == State::Established) {
    // Dropping the sending half ends the stream gracefully, after what was written.
    s->fin_requested = true;
    enqueue_stream(*s);
    driver_event_.notify_all();
  }
  maybe_forget_stream(s);
}

void ConnectionCore::consume(StreamState& s, std::size_t n) {
  s.recv_head += n;
  if (s.recv_head == s.recv.size()) {
    s.recv.clear();
    s.recv_head = 0;
  }
  if (state_ == State::Established || state_ == State::Handshaking) {
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    driver_event_.notify_all();
  }
}

asio::awaitable<std::expected<std::size_t, StreamError>> ConnectionCore::read(std::int64_t id,
                                                                              std::span<std::byte> out, bool exact) {
  std::size_t got = 0;
  while (true) {
    std::uint64_t gen;
    {
      Lock lock(mutex_);
      auto s = stream(id);
      if (!s) co_return std::unexpected(reason_ ? lost_error() : StreamError{StreamError::Kind::ClosedStream, 0, {}, 0});
      std::size_t n = std::min(out.size() - got, s->readable());
      if (n > 0) {
        std::memcpy(out.data() + got, s->recv.data() + s->recv_head, n);
        got += n;
        consume(*s, n);
      }
      if (got == out.size() || (!exact && got > 0)) co_return got;
      if (s->reset_code) co_return std::unexpected(StreamError{StreamError::Kind::Reset, *s->reset_code, {}, got});
      if (s->recv_fin && s->readable() == 0) {
        if (!exact) co_return std::size_t{0};
        co_return std::unexpected(StreamError{StreamError::Kind::FinishedEarly, 0, {}, got});
      }
      if (reason_) {
        auto e = lost_error();
        e.read = got;
        co_return std::unexpected(e);
      }
      gen = stream_event_.generation();
    }
    co_await stream_event_.async_wait(gen, asio::use_awaitable);
  }
}

void ConnectionCore::stop_stream(std::int64_t id, std::uint64_t code) {
  Lock lock(mutex_);
  auto s = stream(id);
  if (!s || s->recv_shut || s->recv_fin || state_ != State::Established) return;
  s->recv_shut = true;
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
  // Unread bytes go back as credit.
  std::size_t unread = s->readable();
  if (unread) consume(*s, unread);
  driver_event_.notify_all();
}

void ConnectionCore::recv_handle_dropped(std::int64_t id) {
  std::shared_ptr<StreamState> s;
  {
    Lock lock(mutex_);
    s = stream(id);
    if (!s) return;
  }
  if (!s->recv_fin && !s->reset_code) stop_stream(id, 0);
  Lock lock(mutex_);
  s->recv_handle = false;
  maybe_forget_stream(s);
}

std::optional<std::size_t> ConnectionCore::compute_max_datagram_size() const {
  if (cfg_.datagram_send_buffer == 0 || !conn_ || !handshake_completed_) return std::nullopt;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size <= kDatagramFrameOverhead) return std::nullopt;
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  std::size_t overhead = kShortHeaderFixed + dcid + kAeadTag + kDatagramFrameOverhead;
  if (payload <= overhead) return std::nullopt;
  std::size_t by_path = payload - overhead;
  std::size_t by_peer = static_cast<std::size_t>(rp->max_datagram_frame_size) - kDatagramFrameOverhead;
  return std::min(by_path, by_peer);
}

void ConnectionCore::refresh_datagram_limit() {
  max_datagram_cache_.store(compute_max_datagram_size().value_or(0), std::memory_order_release);
}

std::optional<std::size_t> ConnectionCore::max_datagram_size() const {
  if (auto cached = max_datagram_cache_.load(std::memory_order_acquire); cached > 0) return cached;
  Lock lock(mutex_);
  return compute_max_datagram_size();
}

std::size_t ConnectionCore::datagram_send_buffer_space() const {
  std::lock_guard dl(dgram_out_mutex_);
  return dgram_out_bytes_ >= cfg_.datagram_send_buffer ? 0 : cfg_.datagram_send_buffer - dgram_out_bytes_;
}

bool ConnectionCore::datagrams_queued() const {
  std::lock_guard dl(dgram_out_mutex_);
  return !dgram_out_.empty();
}

bool ConnectionCore::queue_datagram(std::span<const std::byte> head, std::span<const std::byte> body) {
  bool was_empty;
  {
    std::lock_guard dl(dgram_out_mutex_);
    was_empty = dgram_out_.empty();
    std::vector<std::byte> d;
    if (!dgram_spare_.empty()) {
      d = std::move(dgram_spare_.back());
      dgram_spare_.pop_back();
    }
    d.assign(head.begin(), head.end());
    d.insert(d.end(), body.begin(), body.end());
    dgram_out_bytes_ += d.size();
    dgram_out_.push_back(std::move(d));
    while (dgram_out_bytes_ > cfg_.datagram_send_buffer && dgram_out_.size() > 1) {
      dgram_out_bytes_ -= dgram_out_.front().size();
      dgram_out_.pop_front();
    }
  }
  return was_empty;
}

void ConnectionCore::write_queued_datagrams() {
  // On a quiet connection the datagram is written on the caller's thread when nobody else is writing: waking the
  // driver for it costs a thread hand-off on every ping. On a busy one the driver writes while the caller reads on,
  // and drains the whole queue when it runs; one wake-up per burst is enough.
  const auto idle_since = static_cast<std::int64_t>(to_ts(Clock::now())) - last_write_ns_.load(std::memory_order_relaxed);
  if (idle_since < std::chrono::nanoseconds(kInlineWriteIdleGap).count()) {
    driver_event_.notify_all();
    return;
  }
  write_inline(true);
}

void ConnectionCore::write_inline(bool wake_when_left) {
  Lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || state_ != State::Established) {
    if (lock.owns_lock()) lock.unlock();
    driver_event_.notify_all();
    return;
  }
  auto now = stamp();
  const bool more = write_and_send(now);
  refresh_datagram_limit();
  arm_driver(next_deadline(now), now, false);
  if (more || state_ != State::Established || (wake_when_left && datagrams_queued())) {
    driver_event_.notify_all();
  }
}

std::expected<void, SendDatagramError> ConnectionCore::send_datagram_checked(std::span<const std::byte> head,
                                                                            std::span<const std::byte> body) {
  Lock lock(mutex_);
  if (reason_) return std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, 0, *reason_});
  if (cfg_.datagram_send_buffer == 0) return std::unexpected(SendDatagramError{SendDatagramError::Kind::Disabled, 0, {}});
  auto max = compute_max_datagram_size();
  if (!max) return std::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, 0, {}});
  if (head.size() + body.size() > *max) {
    return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, *max, {}});
  }
  // The driver drains the whole queue when it runs; one wake-up per burst is enough.
  if (queue_datagram(head, body)) driver_event_.notify_all();
  return {};
}

std::expected<void, SendDatagramError> ConnectionCore::send_datagram(std::span<const std::byte> data) {
  // The common case needs neither the connection's lock nor ngtcp2: an open connection and a size within the limit
  // its last ngtcp2 call left. Everything else is decided under the lock.
  const std::size_t cached = max_datagram_cache_.load(std::memory_order_acquire);
  if (has_reason_.load(std::memory_order_acquire) || cached == 0 || data.size() > cached) {
    return send_datagram_checked({}, data);
  }
  if (queue_datagram({}, data)) write_queued_datagrams();
  return {};
}

void ConnectionCore::deliver_after_packet() {
  {
    std::lock_guard dl(dgram_in_mutex_);
    if (!dgram_handler_ || dgram_in_.empty()) return;
  }
  // A quiet connection's datagram goes to the handler on this thread: no hand-off on a ping. On a busy one the
  // handler's own task takes them, so that reading packets and handling datagrams run in parallel.
  const auto now_ns = static_cast<std::int64_t>(to_ts(Clock::now()));
  const auto gap = now_ns - last_datagram_ns_.exchange(now_ns, std::memory_order_relaxed);
  if (gap < std::chrono::nanoseconds(kInlineDeliveryIdleGap).count()) {
    datagram_event_.notify_all();
    return;
  }
  std::unique_lock serial(dgram_deliver_mutex_, std::try_to_lock);
  if (!serial.owns_lock()) {
    datagram_event_.notify_all();  // the task is delivering: it looks again
    return;
  }
  deliver_datagrams();
}

asio::awaitable<bool> ConnectionCore::serve_datagrams() {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard dl(dgram_in_mutex_);
      gen = datagram_event_.generation();
      if (!dgram_handler_) co_return false;
      if (!dgram_in_.empty()) break;
    }
    if (has_reason_.load(std::memory_order_acquire)) co_return false;
    co_await datagram_event_.async_wait(gen, asio::use_awaitable);
  }
  std::lock_guard serial(dgram_deliver_mutex_);
  deliver_datagrams();
  co_return true;
}

void ConnectionCore::deliver_datagrams() {
  std::deque<std::vector<std::byte>> batch;
  for (;;) {
    std::shared_ptr<DatagramHandler> handler;
    {
      std::lock_guard dl(dgram_in_mutex_);
      for (auto& d : batch) {
        if (dgram_in_spare_.size() < kSpareDatagramBuffers) dgram_in_spare_.push_back(std::move(d));
      }
      batch.clear();
      if (!dgram_handler_ || dgram_in_.empty()) return;
      handler = dgram_handler_;
      batch.swap(dgram_in_);
      dgram_in_bytes_ = 0;
    }
    for (const auto& d : batch) (*handler)(d);
  }
}

void ConnectionCore::set_datagram_handler(DatagramHandler handler) {
  // Waits for a call in progress: once an empty handler is set, none runs any more.
  std::lock_guard serial(dgram_deliver_mutex_);
  {
    std::lock_guard dl(dgram_in_mutex_);
    dgram_handler_ = handler ? std::make_shared<DatagramHandler>(std::move(handler)) : nullptr;
  }
  datagram_event_.notify_all();  // a reader or serve_datagrams looks again
  deliver_datagrams();
}

std::expected<void, SendDatagramError> ConnectionCore::queue_datagram_for_flush(std::span<const std::byte> head,
                                                                                std::span<const std::byte> body) {
  const std::size_t cached = max_datagram_cache_.load(std::memory_order_acquire);
  if (has_reason_.load(std::memory_order_acquire) || cached == 0 || head.size() + body.size() > cached) {
    return send_datagram_checked(head, body);
  }
  (void)queue_datagram(head, body);
  return {};
}

void ConnectionCore::flush_datagrams() {
  // The sender's own thread seals and sends what it queued, unless another writer holds the connection (it, or the
  // driver woken then, drains the queue): one thread from adapter to socket, and one batch of sends per burst.
  // Datagrams left behind by a full congestion window go with the next ACK's write or the loss timer's.
  if (datagrams_queued()) write_inline(false);
}

asio::awaitable<std::expected<std::vector<std::byte>, ConnectionError>> ConnectionCore::read_datagram() {
  for (;;) {
    std::uint64_t gen;
    {
      // Only the queue's own lock: the reader never waits for the receive loop's or the driver's ngtcp2 calls.
      std::lock_guard dl(dgram_in_mutex_);
      if (!dgram_in_.empty()) {
        auto d = std::move(dgram_in_.front());
        dgram_in_.pop_front();
        dgram_in_bytes_ -= d.size();
        co_return d;
      }
      gen = datagram_event_.generation();
    }
    // The reason is set before the event is notified, so one seen unset here still wakes the wait below.
    if (has_reason_.load(std::memory_order_acquire)) {
      Lock lock(mutex_);
      if (reason_) co_return std::unexpected(*reason_);
    }
    co_await datagram_event_.async_wait(gen, asio::use_awaitable);
  }
}

std::expected<std::vector<std::uint8_t>, TlsError> ConnectionCore::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  Lock lock(mutex_);
  if (!session_ || !handshake_completed_) return std::unexpected(TlsError{GNUTLS_E_INVALID_REQUEST, "handshake not complete"});
  std::vector<std::uint8_t> out(length);
  int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv != 0) return std::unexpected(TlsError{rv, gnutls_strerror(rv)});
  return out;
}

RttStats ConnectionCore::rtt() const {
  Lock lock(mutex_);
  RttStats r;
  if (!conn_) return r;
  const auto p = conn_stats_of(conn_);
  r.smoothed = p.rtt;
  r.latest = p.latest_rtt;
  r.min = p.min_rtt;
  r.variance = p.rtt_var;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  r.sampled = st.first_rtt_sample_ts != UINT64_MAX;
  return r;
}

SocketAddr ConnectionCore::remote_address() const {
  Lock lock(mutex_);
  if (presented_remote_) return *presented_remote_;
  if (conn_) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
    if (p && p->remote.addr) return sockaddr_to_addr(p->remote.addr);
  }
  return remote_.get();
}

SocketAddr ConnectionCore::last_source_address() const {
  Lock lock(mutex_);
  return last_source_;
}

std::expected<void, RebindError> ConnectionCore::adopt_mixed_remote(const SocketAddr& mapped) {
  Lock lock(mutex_);
  if (side_ != Side::Server || mode_ != PathLayerMode::Peer) {
    return std::unexpected(RebindError{RebindError::Kind::NotServerPeerConnection});
  }
  if (reason_ || state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) {
    return std::unexpected(RebindError{RebindError::Kind::Closed});
  }
  if (!handshake_completed_) return std::unexpected(RebindError{RebindError::Kind::HandshakeIncomplete});
  if (presented_remote_ == mapped) return {};
  QV_DEBUG(kLogTarget, "adopting mapped remote", {"conn_id", id_}, {"mapped", mapped.address().to_string()});
  // ngtcp2 sees the peer move with its next packet and validates the new address. Its packets must not stop:
  // unless the remote's actor already made a path Available, the path the peer came on (path 0) carries them, as
  // it did before.
  if (layer_ && layer_->active() && !layer_->paths().carrier() && layer_->paths().path(PathId{0})) {
    auto now = stamp();
    (void)layer_->set_path_status(PathId{0}, PathStatus::Available, actions_);
    run_actions(now);
  }
  update_carrier();
  presented_remote_ = mapped;
  driver_event_.notify_all();
  return {};
}

std::optional<std::string> ConnectionCore::alpn() const {
  Lock lock(mutex_);
  if (!session_) return std::nullopt;
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(session_, &d) != 0 || d.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

std::vector<std::vector<std::uint8_t>> ConnectionCore::peer_certificates() const {
  Lock lock(mutex_);
  std::vector<std::vector<std::uint8_t>> out;
  if (!session_) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

void ConnectionCore::network_change(const std::shared_ptr<const NetworkChangeHint>& hint) {
  Lock lock(mutex_);
  if (state_ != State::Established) return;
  SocketAddr remote = remote_.get();
  if (conn_) {
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
    if (p && p->remote.addr) remote = sockaddr_to_addr(p->remote.addr);
  }
  // A peer connection's remote is a mapped address, which no hint can judge: its real paths are asked below.
  bool keep = !hint || mode_ == PathLayerMode::Peer || hint->keep_path_after_change(remote, std::nullopt);
  QV_DEBUG(kLogTarget, "network change", {"conn_id", id_}, {"keep_path", keep});
  if (hint && layer_) {
    auto now = stamp();
    layer_->network_change(now, *hint, actions_);
    run_actions(now);
  }
  // Either way, prove the path now: a PING gets an ACK or, after a few PTOs, the connection notices the loss.
  ping_requested_ = true;
  driver_event_.notify_all();
}

}  // namespace quorvel::quic::detail
