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

using wire::ChannelId;
using wire::number;
using wire::PeerId;

// The one port, TCP and UDP, that the product listens on.
inline constexpr std::uint16_t serverPort = wire::port;

// The master of a channel that has none; no PeerId below the peer limit can equal it.
inline constexpr PeerId noMaster{65000};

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

// While every pending slot is taken, new connections wait in the kernel's accept queue, and a
// pending connection that has not sent its handshake this long after its accept gives its slot up
// to the next of them. A client sends its handshake right behind the last packet of its connect,
// so it is there by the accept, or a few milliseconds after it however far away the client is:
// only a connection that holds a slot without a word ever gives it up.
inline constexpr std::chrono::milliseconds pendingGrace{250};

// A revision-4 session whose connection ended waits this long to be taken back before it departs:
// long enough for a client on a dropped link to notice (the server's heartbeat stops; the client
// library gives up on a silent server after 10 s by default, measured from the last byte, which
// the server's own time-out at 6 s has usually passed already) and reconnect, short enough that
// the others do not wait long for a player who is not coming back.
inline constexpr std::chrono::milliseconds sessionGrace{10000};

// A peer that says Goodbye is sent what was queued for it, then its FIN, after its departure; the
// server reads (and drops) what it still sends until it closes its side. It gets this long, as a
// shutdown does (shutdownDeadline), then its connection ends after whole messages all the same.
inline constexpr std::chrono::milliseconds farewellTime{1000};

// Sessions waiting for their connection that one client address may hold: a few players behind
// one router or carrier NAT whose links drop together keep their sessions, and a host that opens
// and drops sessions without end holds no more than this many slots (the oldest of its waiting
// sessions departs for the next). Four is a household's or a LAN party's table of players.
inline constexpr std::size_t waitingSessionsPerAddress = 4;

// What the server keeps of a session's stream in the acknowledged form: what it sent that the
// client has not acknowledged, and what it would have sent while the session waits. A client
// acknowledges at least every 2 s (and every 64 KiB or so), so a connected session holds one
// round of keep-alives of traffic, far below this; the bound is for a session whose link is dark
// for its whole 10 s grace: 256 KiB is 25 KB/s, a busy room's TCP traffic to one player for the
// whole grace. At 128 waiting sessions that is 32 MiB, the most the server can be made to hold
// (every session's storage is a power of two up to the bound, kept for the session's life).
inline constexpr std::size_t retentionBound = 256 * 1024;

// On a stop request each peer is sent what was queued for it, whole, then its FIN, and the server
// reads (and drops) what the peers still send until they close their side, so that no connection
// ends in a reset; it gives up this long after the request, on its clock. A reader on a 300 ms
// round trip takes its last window of data and answers the FIN in three round trips, so a
// prompt player loses nothing; a reader that has stopped is not worth a longer wait, as a restart
// or a rolling update keeps everyone waiting meanwhile (service managers allow 30 s or more, so
// the process is never killed first).
inline constexpr std::chrono::milliseconds shutdownDeadline{1000};

// How often the status line for the service manager is renewed: often enough to show what the
// server is doing, rarely enough to cost nothing.
inline constexpr std::chrono::milliseconds serviceStatusInterval{5000};

// A change in the number of peers renews the status sooner, but no more often than this: a
// supervisor that keeps a fleet's count of players (ostavin-supervise) hears of arrivals and
// departures within a second, and a churn of connections costs one datagram a second.
inline constexpr std::chrono::milliseconds peerCountStatusInterval{1000};

// A loop that wakes this much later than it was due was not running (a debugger, a suspended
// machine): the time it lost counts for every peer as heard from, so that nobody is timed out on
// keep-alives that were sent meanwhile and not read yet. Late by less is only a busy machine.
inline constexpr std::chrono::milliseconds loopStallAllowance{1000};

// --- Work per wake-up. ---

// Datagrams taken per receive call (recvmmsg); each lies in a slot of its own of udpBufferSize
// until the sends that relay it have gone, so this many slots are reserved (address space: the
// kernel touches only the bytes it writes).
inline constexpr std::size_t udpDatagramsPerCall = 64;

// Receive calls per wake-up while each comes back full: enough to empty the socket's queue under a
// burst of many clients, few enough that TCP peers are served between them.
inline constexpr int udpCallsPerWake = 4;

// Datagrams sent per call (sendmmsg): the kernel's limit for one call (UIO_MAXIOV). The copies of
// every datagram of a receive call go out together: 64 datagrams to 15 receivers each is one call.
inline constexpr std::size_t udpSendsPerCall = 1024;

// Receive queue asked for the UDP socket (the kernel caps it at net.core.rmem_max): datagrams that
// arrive while the server relays, or while it waits for a CPU, wait here instead of being dropped.
// The kernel counts each small datagram at about 1 KiB, so 1 MiB held about a second of a 128-member
// room at 20 Hz: with it, 15 % of that room's datagrams were dropped on arrival on a loaded 2-core
// machine (RcvbufErrors), and none with this. It costs memory only while datagrams wait.
inline constexpr int udpReceiveQueueBytes = 16 << 20;

// Readiness reports taken per wait: every peer, pending connection and the two server sockets.
inline constexpr int readyEventsPerWait = 256;

// --- Output to peers. ---

// Bytes queued for a receiver whose connection has backed up. Past this the receiver is
// dropped: it has stopped reading, and holding more would let it grow the server without bound.
// 1 MiB is a few seconds of heavy game traffic, enough to ride out a network hiccup.
inline constexpr std::size_t backlogLimit = 1u << 20;

// A receiver whose backlog passes the high-water mark is congested until it is below the low-water
// mark again. Meanwhile the peers whose messages filled it are not read (TCP then slows them down),
// so a fast sender slows to the pace of a slow reader instead of getting it dropped. A receiver
// that keeps reading never gets near this, and its senders are never slowed.
inline constexpr std::size_t backlogHighWater = backlogLimit / 4;
inline constexpr std::size_t backlogLowWater = backlogLimit / 16;

// Only a sender that filled at least a quarter of a congested receiver's backlog (since it was
// last empty) is held back for it: the cause, not every member of a channel the receiver shares.
// A receiver that floods itself holds back only itself, and the ordinary traffic of a room (many
// senders, each a small share) is never slowed by one member that cannot take it: that member's
// backlog grows instead, to the bound. Up to four flooders at once are each a quarter or more.
inline constexpr std::uint64_t heavySenderShareInverse = 4;

// How often the server looks at what each receiver with a backlog took: its stall time-out and the
// time it holds others back are counted in these steps, and the loop wakes this often, and only,
// while some backlog waits.
inline constexpr std::chrono::milliseconds slowReceiverCheckInterval{500};

// A receiver that took nothing at all for this long, while bytes waited for it, has stopped
// reading: it is dropped, and the senders it held back go on. What it took is what left the
// kernel's queue toward it; a slow reader's kernel says so only when half of its receive buffer
// is free again (so that the window does not open by dribs), which for a reader at 20 KB/s with
// the 256 KB buffer Linux gives it is every 6.4 s (measured: acknowledgements 6.1 s apart while
// it read steadily). 8 s lets it through, and a reader that stops is dropped within 10 s.
inline constexpr std::chrono::milliseconds receiverStallTimeout{8000};

// A receiver that holds back a peer other than itself while taking less than this is dropped as
// a slow receiver once that has added up to holdBackBudget, where a second of not holding anyone
// back takes a quarter second off: about 2 s in any 10 s. A reader this slow cannot be the pace a
// room is kept to; one taking twice this (20 KB/s, a poor mobile link) or more is never dropped
// for holding a sender back, however fast that sender floods.
inline constexpr std::uint64_t fairReadRate = 10 * 1024;  // bytes a second
// ... judged over this long: a slow reader's progress reaches the server in bursts, when its
// receive window has freed enough to open again (see receiverStallTimeout), so a reader at 20 KB/s
// shows nothing for 6 s, then 128 KB; any 8 s hold one burst at least.
inline constexpr std::chrono::milliseconds fairRateWindow{8000};
// Checks remembered for it: the window at the check interval, twice over.
inline constexpr std::size_t fairRateChecks = 32;
inline constexpr std::chrono::milliseconds holdBackBudget{2000};
inline constexpr std::uint64_t holdBackRecoveryInverse = 4;

// A sender held back is still read once this often (one receive), so that its requests (a leave,
// a keep-alive) are never starved, whatever keeps it held back. One receive brings at most 64 KiB:
// 13 KB/s, less than a reader at the fair rate takes, so this alone never overruns a fair reader.
inline constexpr std::chrono::milliseconds heldBackReadInterval{5000};

// A backlog that drained keeps at most this much storage for its next use.
inline constexpr std::size_t backlogRetainedCapacity = 64 * 1024;

// Relayed parts waiting for one receiver until the end of the pass; a receiver gets them all in
// one gather send. Parts that follow each other in the relay chunk are merged, so a receiver of
// every message of a pass needs one; a full outbox is sent early.
inline constexpr int outboxCapacity = 64;

// The relayed messages of a pass are written once into this chunk, prefix and data together, and
// every receiver's outbox points into it: one copy per message costs far less than gather parts
// per message per receiver, and a receiver gets what every sender of the pass sent it in one send.
// A full chunk sends every outbox and starts over, so it also bounds what one send can add to a
// receiver's backlog: at most the high-water mark, past which its heavy senders are held back.
inline constexpr std::size_t relayChunkCapacity = 256 * 1024;

// What a ready peer's socket gives in one pass: receives go on while they fill the buffer's room,
// up to this much, so a burst goes out in one send per receiver instead of one per 64 KiB; the
// bound lets the peers after it take their turn in the same pass. A held-back sender's due read is
// one receive all the same.
inline constexpr std::size_t peerReadBudget = 256 * 1024;

// Data parts longer than this are not copied into the chunk: receivers' outboxes point at them in
// the sender's receive buffer instead, where one part per receiver is cheaper than the copy
// (the crossover measured in docs/performance.md). They are copied all the same when the sender's
// next receive follows in the same pass: the buffer must take it, and the copy lets the sends of
// both receives merge into one per receiver.
inline constexpr std::uint32_t relayCopyLimit = OSTAVIN_RELAY_COPY_LIMIT;

// --- What one peer may make the server do. ---

// Requests that make the server fan out or log (names, joins, leaves, channel lists) are paid for
// in what they cause: the bytes of every response and notification composed for them and of their
// log lines, at least minimumRequestCost each. A peer that has spent its budget is not read until
// it has refilled (its requests wait in its socket: back-pressure, never a refusal). A client
// sets itself up in far less than the burst (a name and four joins into full channels are about
// 25 KiB); a rename with a 255-byte name in four full channels is 130 KiB, one every 8 s.
inline constexpr std::uint64_t requestBytesPerSecond = 16 * 1024;
inline constexpr std::uint64_t requestBurstBytes = 256 * 1024;
inline constexpr std::uint64_t minimumRequestCost = 256;

// Bytes a peer's datagrams may be relayed as, counting every copy: a datagram to 125 receivers
// costs 125 times its size. UDP promises nothing, so what is over is dropped. 2 MiB/s is a 128-byte
// update 60 times a second to 127 receivers with room to spare; a 65,507-byte datagram into a full
// channel (8 MB) is one every four seconds.
inline constexpr std::uint64_t udpBytesPerSecond = 2 * 1024 * 1024;
inline constexpr std::uint64_t udpBurstBytes = 2 * 1024 * 1024;

// --- The log. ---

// Diagnostics (three lines each) one peer may cause at once, then one a second. A client that
// sends 2-byte malformed messages without pause would otherwise make 40 log bytes of each byte it
// sends; a real client that errs once still gets its first diagnostics in full.
inline constexpr std::uint64_t diagnosticBurst = 5;
inline constexpr std::uint64_t diagnosticsPerSecond = 1;
// ... and all the peers of one address together, so that reconnecting does not start afresh:
// several honest clients behind one router get their own first diagnostics all the same.
inline constexpr std::uint64_t addressDiagnosticBurst = 20;
inline constexpr std::uint64_t addressDiagnosticsPerSecond = 5;
// Addresses whose diagnostic budgets are remembered; the one least lately used makes room.
inline constexpr std::size_t rememberedAddresses = 64;

// Log bytes waiting for a pipe or socket on standard output that takes them too slowly, on top of
// what the pipe holds itself (64 KiB on Linux). About 2,500 lines: a collector that restarts or
// a reader that pauses for a moment loses nothing, and a reader that stopped for good costs no
// more memory than this. Past it whole lines are dropped; the log takes lines again once the
// queue is down to half, so that a slow reader sees a few long gaps, not a report every few lines.
inline constexpr std::size_t logQueueBytes = 256 * 1024;

// Lines a second the log writes at most, whatever clients do, after a burst. Clients can make the
// server log (names, joins, malformed messages), and a line can carry two escaped 255-byte names:
// 200 lines of at most about 2 KiB are 400 KiB a second at worst, where a disk or a journal copes.
// An honest server logs a few lines per client action; the burst covers every client of a full
// server reconnecting at once (about five lines each).
inline constexpr std::uint64_t logLinesPerSecond = 200;
inline constexpr std::uint64_t logLineBurst = 1000;

}  // namespace ostavin
