// Constants of the path layer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::quic::path {

using namespace std::chrono_literals;

// ---- Fixed by our wire protocol (changing one is a protocol version change) -------------------------------------

inline constexpr std::array<std::uint8_t, 4> kMagic{0x2A, 0x51, 0x56, 0x50};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 22;  // magic 4, version 1, type 1, key id 8, sequence 8
inline constexpr std::size_t kTagSize = 16;     // Poly1305
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kMinControlPacket = 42;  // the 4-byte bodies (CANDIDATES_ACK, PUNCH_ACK)
inline constexpr std::size_t kMinProbePacket = 72;    // room for an unpadded PROBE_REPLY with an IPv6 address
inline constexpr std::size_t kMaxAddressesPerMessage = 32;
inline constexpr std::string_view kExporterLabel = "EXPERIMENTAL-quorvel-path-v1";  // RFC 5705 §4: private use
inline constexpr std::size_t kExporterLength = 32;
inline constexpr char kKdfContext[8] = {'q', 'v', 'p', 'a', 't', 'h', 'k', '1'};
inline constexpr std::uint64_t kSubkeyClientToServer = 1;
inline constexpr std::uint64_t kSubkeyServerToClient = 2;
inline constexpr std::uint64_t kSubkeyKeyId = 3;
inline constexpr std::size_t kReplayWindow = 1024;
inline constexpr std::uint64_t kAbandonPathCode = 0x3e;  // APPLICATION_ABANDON_PATH, used by the remote actor

// ---- Our choice ----------------------------------------------------------------------------------------------------

// Fits a whole 1280-byte adapter packet in one datagram and almost every real path.
inline constexpr std::size_t kCarriedUdpPayload = 1350;
// Five tries with doubling gaps; covers relay round trips up to about a second.
inline constexpr std::array<std::chrono::milliseconds, 5> kValidationOffsets{0ms, 250ms, 750ms, 1750ms, 3750ms};
inline constexpr std::chrono::milliseconds kValidationGiveUp = 5s;
// Three keep-alive chances per idle period.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = 15s;
inline constexpr std::chrono::milliseconds kMaxKeepAliveInterval = 5s;
// The server yields to the client's probes for 1.5 keep-alive intervals: one side probes, the other answers.
inline constexpr int kServerSuppressionNumerator = 3;
inline constexpr int kServerSuppressionDenominator = 2;
// A quick verdict after a network change ping.
inline constexpr std::chrono::milliseconds kMinFastReprobe = 200ms;
// Catches a route MTU drop without padding every keep-alive.
inline constexpr std::chrono::milliseconds kSizeRecheckInterval = 60s;
inline constexpr std::array<std::chrono::milliseconds, 3> kSizeRecheckOffsets{0ms, 250ms, 750ms};
inline constexpr std::chrono::milliseconds kSizeRecheckGiveUp = 1750ms;
// Enough for every schedule above; a reply older than the loss age is a lost probe.
inline constexpr std::size_t kMaxOutstandingProbes = 8;
inline constexpr std::chrono::milliseconds kProbeLossAge = 3s;
// Simultaneous open over carriers up to about 800 ms one way.
inline constexpr std::array<std::chrono::milliseconds, 6> kRoundProbeOffsets{0ms, 100ms, 200ms, 400ms, 800ms, 1600ms};
inline constexpr std::chrono::milliseconds kRoundWindow = 3s;
inline constexpr std::array<std::chrono::milliseconds, 4> kPunchOffsets{0ms, 200ms, 400ms, 800ms};
// A peer cannot make the server probe faster by churning rounds.
inline constexpr std::chrono::milliseconds kServerRoundSpacing = 1s;
inline constexpr std::array<std::chrono::milliseconds, 6> kCandidateOffsets{0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms};
inline constexpr std::chrono::milliseconds kCandidateRetransmitInterval = 8s;
// The spec's multipath limit: path 0 and validating paths included.
inline constexpr std::size_t kMaxLivePaths = 8;
// Final statistics for the actor's quality check.
inline constexpr std::size_t kMaxTombstones = 32;
// The peer's and our advertised sets.
inline constexpr std::size_t kMaxCandidates = 32;
// A second ABANDON covers the loss of the first.
inline constexpr std::chrono::milliseconds kAbandonRepeat = 200ms;
// Bounds one peer's influence on where our probes go.
inline constexpr std::size_t kProbeBucketBurst = 256;
inline constexpr std::size_t kProbeBucketRefillPerSecond = 32;
// Protects a third party from all our connections together: about 6.5 KB/s per victim prefix.
inline constexpr std::size_t kPrefixPacketCap = 48;
inline constexpr std::chrono::milliseconds kPrefixCapWindow = 10s;
inline constexpr std::chrono::milliseconds kPrefixCapLift = 60s;
// Observed-address client: inside a 3 s probe limit on a normal relay; refresh at the keep-alive interval.
inline constexpr std::array<std::chrono::milliseconds, 5> kObservedProbeOffsets{0ms, 250ms, 500ms, 1000ms, 2000ms};
inline constexpr std::chrono::milliseconds kObservedRefresh = 25s;
inline constexpr std::size_t kObservedResponderRatePerSecond = 10;
inline constexpr std::chrono::milliseconds kObservedPushRepeat = 250ms;
// Event queues: one round's results plus a full candidate diff.
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr std::size_t kInboundControlQueue = 512;

}  // namespace quorvel::quic::path
