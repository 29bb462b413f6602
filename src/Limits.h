#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <ostavin/Wire.h>

// Every fixed size and limit of the server, each with what it bounds and why. The settings that a
// server is constructed with (peer and channel limits, switches, the heartbeat period) are in
// server/Settings.h instead. Nothing here depends on anything else of the server.
#ifndef OSTAVIN_RELAY_COPY_LIMIT
#define OSTAVIN_RELAY_COPY_LIMIT 8192  // overridden only to measure the crossover
#endif

namespace ostavin {

using PeerId = std::uint16_t;
using ChannelId = std::uint16_t;

// The one port, TCP and UDP, that the product listens on.
inline constexpr std::uint16_t serverPort = wire::port;

// The master of a channel that has none; no PeerId below the peer limit can equal it.
inline constexpr PeerId noMaster = 65000;

// --- Protocol sizes. ---

// Names and channel names travel behind a one-byte length: longer ones could never be described.
inline constexpr std::size_t longestName = wire::longestName;

// Bytes a new connection sends before framing starts.
inline constexpr std::uint32_t handshakeSize = wire::handshakeSize;

// A peer's receive buffer: a whole message must fit, so it also bounds the largest payload a peer
// can send (65532 bytes with the 4-byte header, 65530 with the 6-byte one).
inline constexpr std::uint32_t receiveBufferSize = wire::largestFramedToServer;

// Larger than any IPv4 datagram, so no datagram is ever cut.
inline constexpr std::size_t udpBufferSize = 65536;

// Initial storage of the outgoing message; it only grows, by doubling.
inline constexpr std::uint32_t outgoingInitialCapacity = 65536;

// A connection that has not sent its 14-byte handshake this long after it was accepted is closed:
// a client sends the handshake right after connecting, so even a slow mobile link has it through
// in a few round trips; a slot held longer is held by a client that will never send it.
inline constexpr std::chrono::milliseconds handshakeTimeout{5000};

// How often the status line for the service manager is renewed: often enough to show what the
// server is doing, rarely enough to cost nothing.
inline constexpr std::chrono::milliseconds serviceStatusInterval{5000};

// A change in the number of peers renews the status sooner, but no more often than this: a
// supervisor that keeps a fleet's count of players (ostavin-supervise) hears of arrivals and
// departures within a second, and a churn of connections costs one datagram a second.
inline constexpr std::chrono::milliseconds peerCountStatusInterval{1000};

// --- Work per wake-up. ---

// Datagrams taken per wake-up: enough to empty the socket's queue under a burst of many clients,
// few enough that TCP peers are served between them.
inline constexpr int udpDatagramsPerWake = 64;

// Receive queue asked for the UDP socket (the kernel may cap it): datagrams that arrive while the
// server relays TCP traffic wait here instead of being dropped.
inline constexpr int udpReceiveQueueBytes = 1 << 20;

// Readiness reports taken per wait: every peer, pending connection and the two server sockets.
inline constexpr int readyEventsPerWait = 256;

// Longest real wait of a server on a hand-driven test clock: the loop notices an advanced clock
// within this time.
inline constexpr std::chrono::milliseconds manualClockPoll{2};

// --- Output to peers. ---

// Bytes queued for a receiver whose connection has backed up. Past this the receiver is
// dropped: it has stopped reading, and holding more would let it grow the server without bound.
// 1 MiB is a few seconds of heavy game traffic, enough to ride out a network hiccup.
inline constexpr std::size_t backlogLimit = 1u << 20;

// A receiver whose backlog passes the high-water mark holds back the peers whose messages feed it:
// they are not read (TCP then slows them down) until it is below the low-water mark again. A
// receiver that keeps reading never gets near this, and its senders are never slowed; one that
// falls a quarter of the bound behind stops its senders long before the bound.
inline constexpr std::size_t backlogHighWater = backlogLimit / 4;
inline constexpr std::size_t backlogLowWater = backlogLimit / 16;

// A receiver whose socket takes nothing of its backlog for this long has stopped reading: it is
// dropped, and the senders it held back go on.
inline constexpr std::chrono::milliseconds receiverStallTimeout{5000};

// A backlog that drained keeps at most this much storage for its next use.
inline constexpr std::size_t backlogRetainedCapacity = 64 * 1024;

// Relayed parts waiting for one receiver until the end of the receive that produced them; a
// receiver gets them all in one gather send. Parts that follow each other in the relay chunk are
// merged, so a receiver of every message of a receive needs one; a full outbox is sent early.
inline constexpr int outboxCapacity = 64;

// The relayed messages of one receive are written once into this chunk, prefix and data
// together, and every receiver's outbox points into it: one copy per receive costs far less than
// gather parts per message per receiver. One receive of 64 KiB grows to at most 1.8 times that (a
// 5-byte channel message relays as 9 bytes), so it never fills within a receive.
inline constexpr std::size_t relayChunkCapacity = 128 * 1024;

// Data parts longer than this are not copied into the chunk: receivers' outboxes point at them in
// the sender's receive buffer instead, where one part per receiver is cheaper than the copy
// (the crossover measured in docs/performance.md).
inline constexpr std::uint32_t relayCopyLimit = OSTAVIN_RELAY_COPY_LIMIT;

// --- The log. ---

// Diagnostics (three lines each) one peer may cause at once, then one per interval. A client that
// sends 2-byte malformed messages without pause would otherwise make 40 log bytes of each byte it
// sends; a real client that errs once still gets its first diagnostics in full.
inline constexpr int diagnosticBurst = 5;
inline constexpr std::chrono::milliseconds diagnosticInterval{1000};

// Log bytes waiting for a pipe or socket on standard output that takes them too slowly, on top of
// what the pipe holds itself (64 KiB on Linux). About 2,500 lines: a collector that restarts or
// a reader that pauses for a moment loses nothing, and a reader that stopped for good costs no
// more memory than this. Past it whole lines are dropped; the log takes lines again once the
// queue is down to half, so that a slow reader sees a few long gaps, not a report every few lines.
inline constexpr std::size_t logQueueBytes = 256 * 1024;

}  // namespace ostavin
