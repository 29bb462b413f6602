#pragma once

#include <cstddef>
#include <cstdint>

// Fixed sizes of the protocol and the server, each with what it bounds. The tunable settings
// (peer and channel limits, switches, the heartbeat period) are fields of Server instead.
namespace ostavin {

using PeerId = std::uint16_t;
using ChannelId = std::uint16_t;

// The one port, TCP and UDP, that the product listens on.
inline constexpr std::uint16_t serverPort = 6123;

// A peer's receive buffer: a whole message must fit, so it also bounds the largest payload
// (65530 bytes with the 6-byte header).
inline constexpr std::uint32_t receiveBufferSize = 65536;

// Larger than any IPv4 datagram, so no datagram is ever cut.
inline constexpr std::size_t udpBufferSize = 65536;

// Datagrams taken per pass: enough to empty the socket's queue under a burst of many clients,
// few enough that TCP peers are served between them.
inline constexpr int udpDatagramsPerPass = 64;

// Receive queue asked for the UDP socket (the kernel may cap it): datagrams that arrive while the
// server relays TCP traffic wait here instead of being dropped.
inline constexpr int udpReceiveQueueBytes = 1 << 20;

// Initial storage of the outgoing message; it only grows, by doubling.
inline constexpr std::uint32_t outgoingInitialCapacity = 65536;

// Bytes a new connection sends before framing starts: 00 00 0B 00 "revision 3".
inline constexpr std::uint32_t handshakeSize = 14;

// The master of a channel that has none; no PeerId below maxPeers can equal it.
inline constexpr PeerId noMaster = 65000;

// Bytes queued for a receiver whose connection has backed up. Past this the receiver is
// dropped: it has stopped reading, and holding more would let it grow the server without bound.
// 1 MiB is a few seconds of heavy game traffic, enough to ride out a network hiccup.
inline constexpr std::size_t backlogLimit = 1u << 20;

// Relayed messages waiting for one receiver until the end of the receive that produced them; a
// receiver gets them all in one gather send. 2 parts per message: 128 messages per send call.
inline constexpr int outboxCapacity = 256;

// Relay prefixes (header, tag, channel, sender: at most 11 bytes) kept until the end of a receive.
inline constexpr std::size_t relayPrefixSize = 11;
inline constexpr std::size_t relayPrefixCapacity = 4096;

// Longest selector wait while any receiver has queued bytes: the selector reports only read
// readiness, so queues are retried on a short clock instead.
inline constexpr std::int64_t backlogRetryMicroseconds = 2000;

} // namespace ostavin
