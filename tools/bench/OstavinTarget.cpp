#include "OstavinTarget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Clock.h"
#include "Frame.h"
#include "LittleEndian.h"
#include "Sockets.h"

namespace bench {

namespace {

// Wire constants of the server's protocol.
constexpr std::array<std::uint8_t, 14> handshake = {0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v', 'i',
                                                    's',  'i',  'o',  'n',  ' ', '3'};
constexpr std::uint8_t requestType = 0x00;      // requests, and the responses to them
constexpr std::uint8_t keepAliveType = 0x90;
constexpr std::uint8_t channelMessageType = 0x20;
constexpr std::uint8_t peerMessageType = 0x30;
constexpr std::uint8_t registrationType = 0x70;
constexpr std::uint8_t registrationReplyType = 0xA0;
constexpr std::uint8_t connectCode = 0, setNameCode = 1, joinChannelCode = 2;
constexpr std::array<std::uint8_t, 2> keepAliveBytes = {keepAliveType, 0x00};

constexpr std::uint8_t messageTag = 0x5B;  // any value: the server forwards it unchanged

// Setting up one client takes a few round trips on loopback; this is generous.
constexpr std::uint64_t setupTimeout = 3 * nanosecondsPerSecond;
// The server refuses connections while all peer IDs are taken; a previous run's peers may still
// be departing, so a full server is asked again this often, this long.
constexpr int fullServerAttempts = 30;
constexpr auto fullServerPause = std::chrono::milliseconds(100);
// Registration datagrams can be lost like any datagram: ask again after this wait.
constexpr int registrationAttempts = 10;
constexpr std::uint64_t registrationWait = 200 * nanosecondsPerMillisecond;

void appendFrame(std::vector<std::uint8_t>& bytes, std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  std::uint8_t header[largestHeaderLength];
  const std::size_t length = writeHeader(header, type, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), header, header + length);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
}

// The error text at the end of a refusal: [code][0][L][subject][text].
std::string refusalText(const Frame& frame) {
  if (frame.size < 3 || 3u + frame.payload[2] > frame.size) return "(malformed refusal)";
  const auto* text = reinterpret_cast<const char*>(frame.payload + 3 + frame.payload[2]);
  return std::string(text, frame.size - 3 - frame.payload[2]);
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

OstavinTarget::OstavinTarget(std::string host, int port, Transport transport, MessageKind kind, std::string runName)
    : host_(std::move(host)), port_(port), transport_(transport), kind_(kind), runName_(std::move(runName)) {}

std::string OstavinTarget::connect(std::vector<Client>& clients, const Topology& topology, std::size_t dataSize) {
  // One client at a time, each fully joined before the next connects: the server keeps only a
  // few connections waiting for their handshake and drops one when too many come at once.
  for (Client& client : clients) {
    std::string error = join(client, topology);
    if (error.empty() && transport_ == Transport::Udp) error = registerDatagrams(client);
    if (!error.empty()) return "client " + std::to_string(client.index) + ": " + error;
  }
  for (Client& client : clients) buildMessage(client, clients, topology, dataSize);
  return {};
}

std::string OstavinTarget::join(Client& client, const Topology& topology) {
  const std::string name = "bench-" + runName_ + "-" + std::to_string(client.index);
  const std::string channel = "bench-" + runName_ + "-" + std::to_string(topology.channelOf(client.index));
  std::vector<std::uint8_t> greeting(handshake.begin(), handshake.end());
  std::vector<std::uint8_t> payload{setNameCode};
  payload.insert(payload.end(), name.begin(), name.end());
  appendFrame(greeting, requestType, payload);
  payload = {joinChannelCode, 0 /* flags: a visible channel that stays when its creator leaves */};
  payload.insert(payload.end(), channel.begin(), channel.end());
  appendFrame(greeting, requestType, payload);
  appendFrame(greeting, keepAliveType, {});

  for (int attempt = 0; attempt < fullServerAttempts; ++attempt) {
    const std::uint64_t deadline = monotonicNanoseconds() + setupTimeout;
    std::string error;
    client.streamFd = openTcpConnection(host_, port_, deadline, error);
    if (client.streamFd < 0) return error;
    client.commandFd = client.streamFd;
    if (!sendAll(client.streamFd, greeting.data(), greeting.size(), deadline)) {
      closeFd(client.streamFd);
      return "could not send the handshake";
    }
    bool full = false;
    while (!full) {
      if (!waitReadable(client.streamFd, deadline)) {
        closeFd(client.streamFd);
        return "no answer to handshake, SetName and JoinChannel within 3 s";
      }
      const ssize_t got = recv(client.streamFd, client.received.end(), client.received.room(), 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        closeFd(client.streamFd);
        return "the server closed the connection during setup";
      }
      client.received.grow(static_cast<std::size_t>(got));
      for (FrameCut cut = cutFrame(client.received.data(), client.received.size()); cut.complete;
           cut = cutFrame(client.received.data(), client.received.size())) {
        const Frame frame = cut.frame;
        client.received.consume(cut.framedLength);  // the frame's bytes stay in place until later moves
        if (frame.type != requestType || frame.size < 2) continue;  // notifications, heartbeats
        const std::uint8_t code = frame.payload[0];
        const bool done = frame.payload[1] == 1;
        if (code == connectCode && done && frame.size >= 4) client.peerId = loadUint16(frame.payload + 2);
        if (code == connectCode && !done) full = true;
        if (code == setNameCode && !done) return "SetName refused: " + refusalText(frame);
        if (code == joinChannelCode && !done) return "JoinChannel refused: " + refusalText(frame);
        if (code == joinChannelCode && frame.size >= 6 && 6u + frame.payload[3] <= frame.size) {
          client.channelId = loadUint16(frame.payload + 4 + frame.payload[3]);
          return {};
        }
        if (full) break;
      }
    }
    closeFd(client.streamFd);
    client.commandFd = -1;
    client.received.consume(client.received.size());
    std::this_thread::sleep_for(fullServerPause);
  }
  return "the server stayed full (it serves a limited number of peers)";
}

std::string OstavinTarget::registerDatagrams(Client& client) {
  std::string error;
  client.datagramFd = openUdpSocket(host_, port_, error);
  if (client.datagramFd < 0) return error;
  std::array<std::uint8_t, 7> registration{registrationType};
  storeUint16(registration.data() + 1, client.peerId);
  storeUint32(registration.data() + 3, static_cast<std::uint32_t>(client.index));  // our token in the echo
  for (int attempt = 0; attempt < registrationAttempts; ++attempt) {
    send(client.datagramFd, registration.data(), registration.size(), 0);
    const std::uint64_t deadline = monotonicNanoseconds() + registrationWait;
    while (waitReadable(client.datagramFd, deadline)) {
      std::array<std::uint8_t, 64> reply{};
      const ssize_t got = recv(client.datagramFd, reply.data(), reply.size(), 0);
      if (got == static_cast<ssize_t>(registration.size()) && reply[0] == registrationReplyType &&
          std::equal(registration.begin() + 1, registration.end(), reply.begin() + 1))
        return {};
    }
  }
  return "no answer to the UDP port registration";
}

void OstavinTarget::buildMessage(Client& client, const std::vector<Client>& clients, const Topology& topology,
                                 std::size_t dataSize) const {
  const bool peer = kind_ == MessageKind::Peer;
  const std::uint16_t target = clients[static_cast<std::size_t>(topology.peerTarget(client.index))].peerId;
  std::vector<std::uint8_t>& m = client.message;
  m.clear();
  if (transport_ == Transport::Udp) {
    // [type][own peer ID][tag][channel]([target]) data
    m.resize(peer ? 8 : 6);
    m[0] = peer ? peerMessageType : channelMessageType;
    storeUint16(&m[1], client.peerId);
    m[3] = messageTag;
    storeUint16(&m[4], client.channelId);
    if (peer) storeUint16(&m[6], target);
  } else {
    // header, then [tag][channel]([target]) data
    const std::size_t fields = peer ? 5 : 3;
    m.resize(largestHeaderLength);
    m.resize(writeHeader(m.data(), peer ? peerMessageType : channelMessageType,
                         static_cast<std::uint32_t>(fields + dataSize)));
    m.push_back(messageTag);
    m.resize(m.size() + 2);
    storeUint16(&m[m.size() - 2], client.channelId);
    if (peer) {
      m.resize(m.size() + 2);
      storeUint16(&m[m.size() - 2], target);
    }
  }
  client.dataOffset = m.size();
  client.dataSize = dataSize;
  m.resize(m.size() + dataSize, 0);
}

StreamCut OstavinTarget::cutStream(const std::uint8_t* data, std::size_t count) const {
  StreamCut cut;
  const FrameCut frameCut = cutFrame(data, count);
  if (!frameCut.complete) {
    cut.needed = static_cast<std::size_t>(frameCut.framedLength);
    return cut;
  }
  cut.consumed = static_cast<std::size_t>(frameCut.framedLength);
  const Frame& frame = frameCut.frame;
  const int category = frame.type >> 4;
  // Relayed channel and peer messages look alike: [tag][channel][sender] data.
  if ((category == channelMessageType >> 4 || category == peerMessageType >> 4) && frame.size >= 5) {
    cut.delivery.isData = true;
    cut.delivery.channelId = loadUint16(frame.payload + 1);
    cut.delivery.senderPeer = loadUint16(frame.payload + 3);
    cut.delivery.data = frame.payload + 5;
    cut.delivery.size = frame.size - 5;
  }
  return cut;
}

Delivery OstavinTarget::readDatagram(const std::uint8_t* data, std::size_t count) const {
  Delivery delivery;
  const int category = count > 0 ? data[0] >> 4 : -1;
  // Relayed datagrams: [type][tag][channel][sender] data.
  if ((category == channelMessageType >> 4 || category == peerMessageType >> 4) && count >= 6) {
    delivery.isData = true;
    delivery.channelId = loadUint16(data + 2);
    delivery.senderPeer = loadUint16(data + 4);
    delivery.data = data + 6;
    delivery.size = count - 6;
  }
  return delivery;
}

std::size_t OstavinTarget::skipReplies(const std::uint8_t*, std::size_t count, bool&) const {
  return count;  // every client uses one connection: there are no separate replies
}

std::span<const std::uint8_t> OstavinTarget::keepAlive() const { return keepAliveBytes; }

std::size_t OstavinTarget::largestDelivery(std::size_t dataSize) const {
  return largestHeaderLength + 5 + dataSize;
}

}  // namespace bench
