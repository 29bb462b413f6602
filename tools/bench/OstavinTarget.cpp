#include "OstavinTarget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include <ostavin/Wire.h>

#include "Clock.h"
#include "Sockets.h"

namespace bench {

namespace {

namespace wire = ostavin::wire;

constexpr std::array<std::uint8_t, 2> keepAliveBytes = {wire::type::keepAlive, 0x00};

constexpr std::uint8_t messageTag = 0x5B;  // any value: the server forwards it unchanged

// Setting up one client takes a few round trips on loopback; this is generous.
// The server refuses connections while all peer IDs are taken; a previous run's peers may still
// be departing, so a full server is asked again this often, this long.
constexpr int fullServerAttempts = 30;
constexpr auto fullServerPause = std::chrono::milliseconds(100);
// Registration datagrams can be lost like any datagram: ask again after this wait.
constexpr int registrationAttempts = 10;
constexpr std::uint64_t registrationWait = 200 * nanosecondsPerMillisecond;

void appendFrame(std::vector<std::uint8_t>& bytes, std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  std::uint8_t header[wire::maxHeaderLength];
  const std::size_t length = wire::writeHeader(header, type, static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), header, header + length);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
}

// One whole message at the front of received bytes; the payload points into them.
struct Frame {
  std::uint8_t type = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t size = 0;
};

// The first message of [data, data + count); empty while it has not fully arrived, when
// `framedLength` tells its whole length once the header is known (else 0).
std::optional<Frame> cutFrame(const std::uint8_t* data, std::size_t count, std::uint64_t& framedLength) {
  framedLength = 0;
  const std::optional<wire::Header> header = wire::readHeader(data, count);
  if (!header)
    return std::nullopt;
  framedLength = header->framedLength();
  if (framedLength > count)
    return std::nullopt;
  return Frame{header->type, data + header->length, header->payloadSize};
}

// The error text at the end of a refusal: [code][0][L][subject][text].
std::string refusalText(const Frame& frame) {
  if (frame.size < 3 || 3u + frame.payload[2] > frame.size)
    return "(malformed refusal)";
  const auto* text = reinterpret_cast<const char*>(frame.payload + 3 + frame.payload[2]);
  return std::string(text, frame.size - 3 - frame.payload[2]);
}

void closeFd(int& fd) {
  if (fd >= 0)
    close(fd);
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
    if (error.empty() && transport_ == Transport::Udp)
      error = registerDatagrams(client);
    if (!error.empty())
      return "client " + std::to_string(client.index) + ": " + error;
  }
  for (Client& client : clients)
    buildMessage(client, clients, topology, dataSize);
  return {};
}

std::string OstavinTarget::join(Client& client, const Topology& topology) {
  const std::string name = "bench-" + runName_ + "-" + std::to_string(client.index);
  const std::string channel = "bench-" + runName_ + "-" + std::to_string(topology.channelOf(client.index));
  std::vector<std::uint8_t> greeting(wire::handshake.begin(), wire::handshake.end());
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(wire::RequestCode::SetName)};
  payload.insert(payload.end(), name.begin(), name.end());
  appendFrame(greeting, wire::type::request, payload);
  payload = {static_cast<std::uint8_t>(wire::RequestCode::JoinChannel),
             0 /* flags: a visible channel that stays when its creator leaves */};
  payload.insert(payload.end(), channel.begin(), channel.end());
  appendFrame(greeting, wire::type::request, payload);
  appendFrame(greeting, wire::type::keepAlive, {});

  for (int attempt = 0; attempt < fullServerAttempts; ++attempt) {
    const std::uint64_t deadline = monotonicNanoseconds() + setupTimeout;
    std::string error;
    client.streamFd = openTcpConnection(host_, port_, deadline, error);
    if (client.streamFd < 0)
      return error;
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
        if (got < 0 && errno == EAGAIN)
          continue;
        closeFd(client.streamFd);
        return "the server closed the connection during setup";
      }
      client.received.grow(static_cast<std::size_t>(got));
      std::uint64_t framedLength = 0;
      for (std::optional<Frame> cut = cutFrame(client.received.data(), client.received.size(), framedLength); cut;
           cut = cutFrame(client.received.data(), client.received.size(), framedLength)) {
        const Frame frame = *cut;
        client.received.consume(framedLength);  // the frame's bytes stay in place until later moves
        if (frame.type != wire::type::response || frame.size < 2)
          continue;  // notifications, heartbeats
        const auto code = static_cast<wire::RequestCode>(frame.payload[0]);
        const bool done = frame.payload[1] == static_cast<std::uint8_t>(wire::Status::Done);
        if (code == wire::RequestCode::Connect && done && frame.size >= 4)
          client.peerId = wire::readU16(frame.payload + 2);
        if (code == wire::RequestCode::Connect && !done)
          full = true;
        if (code == wire::RequestCode::SetName && !done)
          return "SetName refused: " + refusalText(frame);
        if (code == wire::RequestCode::JoinChannel && !done)
          return "JoinChannel refused: " + refusalText(frame);
        // Done: [2][1][created][L][channel name][ChannelId u16]...
        if (code == wire::RequestCode::JoinChannel && frame.size >= 6 && 6u + frame.payload[3] <= frame.size) {
          client.channelId = wire::readU16(frame.payload + 4 + frame.payload[3]);
          return {};
        }
        if (full)
          break;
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
  if (client.datagramFd < 0)
    return error;
  std::array<std::uint8_t, 7> registration{wire::type::udpRegistration};
  wire::writeU16(registration.data() + 1, client.peerId);
  wire::writeU32(registration.data() + 3, static_cast<std::uint32_t>(client.index));  // our token in the echo
  for (int attempt = 0; attempt < registrationAttempts; ++attempt) {
    send(client.datagramFd, registration.data(), registration.size(), 0);
    const std::uint64_t deadline = monotonicNanoseconds() + registrationWait;
    while (waitReadable(client.datagramFd, deadline)) {
      std::array<std::uint8_t, 64> reply{};
      const ssize_t got = recv(client.datagramFd, reply.data(), reply.size(), 0);
      if (got == static_cast<ssize_t>(registration.size()) && reply[0] == wire::type::udpRegistrationReply &&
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
    m.resize(peer ? wire::peerDatagramMinimum : wire::channelDatagramMinimum);
    m[0] = peer ? wire::type::peerMessage : wire::type::channelMessage;
    wire::writeU16(&m[1], client.peerId);
    m[3] = messageTag;
    wire::writeU16(&m[4], client.channelId);
    if (peer)
      wire::writeU16(&m[6], target);
  } else {
    // header, then [tag][channel]([target]) data
    const std::size_t fields = peer ? wire::peerMessageMinimum : wire::channelMessageMinimum;
    m.resize(wire::maxHeaderLength);
    m.resize(wire::writeHeader(m.data(), peer ? wire::type::peerMessage : wire::type::channelMessage,
                               static_cast<std::uint32_t>(fields + dataSize)));
    m.push_back(messageTag);
    m.resize(m.size() + 2);
    wire::writeU16(&m[m.size() - 2], client.channelId);
    if (peer) {
      m.resize(m.size() + 2);
      wire::writeU16(&m[m.size() - 2], target);
    }
  }
  client.dataOffset = m.size();
  client.dataSize = dataSize;
  m.resize(m.size() + dataSize, 0);
}

StreamCut OstavinTarget::cutStream(const std::uint8_t* data, std::size_t count) const {
  StreamCut cut;
  std::uint64_t framedLength = 0;
  const std::optional<Frame> frame = cutFrame(data, count, framedLength);
  if (!frame) {
    // Saturates on 32-bit machines, where a message this long can never fit a buffer anyway.
    cut.needed = static_cast<std::size_t>(std::min<std::uint64_t>(framedLength, SIZE_MAX));
    return cut;
  }
  cut.consumed = static_cast<std::size_t>(framedLength);
  const wire::Category category = wire::categoryOf(frame->type);
  // Relayed channel and peer messages look alike: [tag][channel][sender] data.
  if ((category == wire::Category::ChannelMessage || category == wire::Category::PeerMessage) &&
      frame->size >= wire::relayedFixedPart) {
    cut.delivery.isData = true;
    cut.delivery.channelId = wire::readU16(frame->payload + 1);
    cut.delivery.senderPeer = wire::readU16(frame->payload + 3);
    cut.delivery.data = frame->payload + wire::relayedFixedPart;
    cut.delivery.size = frame->size - wire::relayedFixedPart;
  }
  return cut;
}

Delivery OstavinTarget::readDatagram(const std::uint8_t* data, std::size_t count) const {
  Delivery delivery;
  // Relayed datagrams: [type][tag][channel][sender] data.
  constexpr std::size_t fixed = 1 + wire::relayedFixedPart;
  if (count < fixed)
    return delivery;
  const wire::Category category = wire::categoryOf(data[0]);
  if (category == wire::Category::ChannelMessage || category == wire::Category::PeerMessage) {
    delivery.isData = true;
    delivery.channelId = wire::readU16(data + 2);
    delivery.senderPeer = wire::readU16(data + 4);
    delivery.data = data + fixed;
    delivery.size = count - fixed;
  }
  return delivery;
}

std::size_t OstavinTarget::skipReplies(const std::uint8_t*, std::size_t count, bool&) const {
  return count;  // every client uses one connection: there are no separate replies
}

std::span<const std::uint8_t> OstavinTarget::keepAlive() const { return keepAliveBytes; }

std::size_t OstavinTarget::largestDelivery(std::size_t dataSize) const {
  return wire::maxHeaderLength + wire::relayedFixedPart + dataSize;
}

}  // namespace bench
