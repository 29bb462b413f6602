// ostavin-forwarder: the least work that relays the bench's messages with the server's framing,
// as a yardstick for the server ("limit" target of ostavin-bench and compare.sh). It answers the
// handshake, SetName and JoinChannel as the server does, as far as the bench reads them, then for
// every receive rewrites all whole relayed messages once into one chunk and sends that chunk to
// each receiver with one send. No names are checked, no notifications or heartbeats are sent, a
// peer is in at most one channel, and there is no UDP.
//
// usage: ostavin-forwarder [--port PORT] [--send-buffer BYTES]
//   --port: 6123 like the server; 0: any free port, printed
//   --send-buffer: each connection's socket send buffer (default: the system's); the tests make
//                  it small so that partial sends and the backlog come into play

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ostavin/Wire.h>

namespace forwarder {

namespace wire = ostavin::wire;

// --- The rewrite of one receive: pure, so that it can be tested on its own. ---

// A run of the chunk that goes to the same receivers.
struct Segment {
  bool toChannel = true;      // every other member of `channel`; else the one peer `target`
  std::uint16_t channel = 0;  // as the sender named it
  std::uint16_t target = 0;
  std::size_t begin = 0, end = 0;  // within the chunk
};

struct Rewrite {
  std::size_t consumed = 0;   // bytes of whole messages taken from the front of the input
  std::size_t chunkSize = 0;  // bytes written to the chunk
  bool requestNext = false;   // stopped before a whole request, at `consumed`: the caller answers it
  std::uint64_t needed = 0;   // stopped at an incomplete message: its whole length once its header
                              // has arrived (else 0), to tell one that can never fit the buffer
};

// Largest chunk a rewrite of `count` input bytes can make: the smallest relayed message (a channel
// message of 5 framed bytes) grows by at most 4 bytes (the sender, and a longer header class).
constexpr std::size_t chunkRoomFor(std::size_t count) { return 2 * count + wire::maxHeaderLength; }

namespace detail {
inline bool sameDestination(const Segment& a, const Segment& b) {
  return a.toChannel == b.toChannel && (a.toChannel ? a.channel == b.channel : a.target == b.target);
}
}  // namespace detail

// Rewrites the whole channel and peer messages at the front of [in, in + count) from peer `sender`
// into `chunk` (grown to chunkRoomFor(count) if smaller), appending where each run goes to
// `segments`: [type][size][tag][channel][data] becomes [type][size + 2][tag][channel][sender][data],
// and [type][size][tag][channel][target][data] becomes [type][size][tag][channel][sender][data],
// each with the shortest header. Keep-alives, other types and relayed messages too short for their
// fields are skipped; it stops before a request and at an incomplete message.
inline Rewrite rewriteReceive(const std::uint8_t* in, std::size_t count, std::uint16_t sender,
                              std::vector<std::uint8_t>& chunk, std::vector<Segment>& segments) {
  if (chunk.size() < chunkRoomFor(count))
    chunk.resize(chunkRoomFor(count));
  Rewrite r;
  std::uint8_t* out = chunk.data();
  while (r.consumed < count) {
    const std::uint8_t* at = in + r.consumed;
    const std::size_t available = count - r.consumed;
    const std::optional<wire::Header> header = wire::readHeader(at, available);
    if (!header)
      return r;
    if (header->framedLength() > available) {
      r.needed = header->framedLength();
      return r;
    }
    const wire::Category category = wire::categoryOf(header->type);
    if (category == wire::Category::Request) {
      r.requestNext = true;
      return r;
    }
    const std::uint8_t* payload = at + header->length;
    const std::uint32_t size = header->payloadSize;
    r.consumed += static_cast<std::size_t>(header->framedLength());
    Segment segment;
    std::uint32_t outSize = 0;
    if (category == wire::Category::ChannelMessage && size >= wire::channelMessageMinimum) {
      segment.channel = wire::readU16(payload + 1);
      outSize = size + 2;
    } else if (category == wire::Category::PeerMessage && size >= wire::peerMessageMinimum) {
      segment.toChannel = false;
      segment.channel = wire::readU16(payload + 1);
      segment.target = wire::readU16(payload + 3);
      outSize = size;
    } else {
      continue;  // keep-alives and what the server ignores too
    }
    const std::size_t start = r.chunkSize;
    std::uint8_t* o = out + start;
    o += wire::writeHeader(o, header->type, outSize);
    std::memcpy(o, payload, 3);  // tag and channel
    wire::writeU16(o + 3, sender);
    const std::size_t fields = segment.toChannel ? wire::channelMessageMinimum : wire::peerMessageMinimum;
    std::memcpy(o + wire::relayedFixedPart, payload + fields, size - fields);
    o += wire::relayedFixedPart + (size - fields);
    r.chunkSize = static_cast<std::size_t>(o - out);
    segment.begin = start;
    segment.end = r.chunkSize;
    if (!segments.empty() && segments.back().end == start && detail::sameDestination(segments.back(), segment))
      segments.back().end = segment.end;
    else
      segments.push_back(segment);
  }
  return r;
}

// --- The server around it. ---

constexpr int defaultPort = ostavin::wire::port;  // the server's
constexpr std::size_t maxPeers = 128;             // the server's: the bench checks against it
constexpr std::size_t receiveCapacity = 65536;    // a whole message must fit, as in the server
constexpr std::size_t backlogLimit = 1 << 20;     // a receiver this far behind has stopped reading
constexpr int eventsPerWait = 256;
// The server's banner, so that the Connect answer is the server's byte for byte.
constexpr std::string_view banner = "Ostavin server build 7 (Linux/ARMv6)";
constexpr std::string_view fullText = "Server is full";

struct Peer {
  int fd = -1;
  bool greeted = false;  // the handshake has arrived
  int channel = -1;
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t inSize = 0;
  std::vector<std::uint8_t> backlog;  // what the socket did not take, from backlogHead on
  std::size_t backlogHead = 0;
  bool watchingWrites = false;
  bool doomed = false;  // closed after the current event, so that no list changes while walked

  std::size_t backlogSize() const { return backlog.size() - backlogHead; }
};

struct Channel {
  std::string name;  // empty: a free slot
  std::vector<std::uint16_t> members;
};

class Forwarder {
public:
  explicit Forwarder(int sendBuffer) : sendBuffer_(sendBuffer) {}

  bool listen(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // a yardstick for loopback runs only
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      std::fprintf(stderr, "ostavin-forwarder: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      return false;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("ostavin-forwarder: relaying on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = listenerTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
    peers_.resize(maxPeers);
    return true;
  }

  [[noreturn]] void run() {
    std::array<epoll_event, eventsPerWait> events{};
    for (;;) {
      const int ready = epoll_wait(epoll_, events.data(), eventsPerWait, -1);
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.u64 == listenerTag) {
          admit();
          continue;
        }
        const auto id = static_cast<std::uint16_t>(event.data.u64);
        Peer& peer = peers_[id];
        if (peer.fd < 0 || peer.doomed)
          continue;
        if (event.events & EPOLLOUT)
          drainBacklog(id);
        if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP))
          receive(id);
        reapDoomed();
      }
    }
  }

private:
  static constexpr std::uint64_t listenerTag = UINT64_MAX;

  void admit() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
      return;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // as the server's sockets
    if (sendBuffer_ > 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer_, sizeof sendBuffer_);
    std::size_t id = 0;
    while (id < peers_.size() && peers_[id].fd >= 0)
      ++id;
    if (id == peers_.size()) {
      std::vector<std::uint8_t> refusal{0, 0};  // [Connect][refused][text]; the handshake is not awaited
      refusal.insert(refusal.end(), fullText.begin(), fullText.end());
      sendFramed(fd, refusal);
      close(fd);
      return;
    }
    Peer& peer = peers_[id];
    peer = Peer{};
    peer.fd = fd;
    peer.in = std::make_unique<std::uint8_t[]>(receiveCapacity);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  static void sendFramed(int fd, const std::vector<std::uint8_t>& payload) {
    std::uint8_t header[wire::maxHeaderLength];
    const std::size_t length =
        wire::writeHeader(header, wire::type::response, static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> bytes(header, header + length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void respond(std::uint16_t id, const std::vector<std::uint8_t>& payload) {
    std::uint8_t header[wire::maxHeaderLength];
    const std::size_t length =
        wire::writeHeader(header, wire::type::response, static_cast<std::uint32_t>(payload.size()));
    std::vector<std::uint8_t> bytes(header, header + length);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    deliver(id, bytes.data(), bytes.size());
  }

  void receive(std::uint16_t id) {
    Peer& peer = peers_[id];
    const ssize_t got = recv(peer.fd, peer.in.get() + peer.inSize, receiveCapacity - peer.inSize, 0);
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR))
        doom(id);
      return;
    }
    peer.inSize += static_cast<std::size_t>(got);
    std::size_t offset = 0;
    if (!peer.greeted) {
      if (peer.inSize < wire::handshakeSize)
        return;
      if (std::memcmp(peer.in.get(), wire::handshake.data(), wire::handshakeSize) != 0)
        return doom(id);
      peer.greeted = true;
      offset = wire::handshakeSize;
      std::vector<std::uint8_t> accepted{static_cast<std::uint8_t>(wire::RequestCode::Connect),
                                         static_cast<std::uint8_t>(wire::Status::Done), 0, 0};
      wire::writeU16(accepted.data() + 2, id);
      accepted.insert(accepted.end(), banner.begin(), banner.end());
      respond(id, accepted);
    }
    for (;;) {
      segments_.clear();
      const Rewrite r = rewriteReceive(peer.in.get() + offset, peer.inSize - offset, id, chunk_, segments_);
      forward(id);
      offset += r.consumed;
      if (r.requestNext) {
        const wire::Header header = *wire::readHeader(peer.in.get() + offset, peer.inSize - offset);
        answer(id, peer.in.get() + offset + header.length, header.payloadSize);
        offset += static_cast<std::size_t>(header.framedLength());
        continue;
      }
      if (r.needed > receiveCapacity)
        return doom(id);  // can never arrive whole
      break;
    }
    std::memmove(peer.in.get(), peer.in.get() + offset, peer.inSize - offset);
    peer.inSize -= offset;
  }

  // Sends each segment of the chunk to its receivers: the sender's own channel only, as the
  // server checks membership too.
  void forward(std::uint16_t sender) {
    const int channel = peers_[sender].channel;
    for (const Segment& segment : segments_) {
      if (channel < 0 || segment.channel != channel)
        continue;
      const std::uint8_t* bytes = chunk_.data() + segment.begin;
      const std::size_t size = segment.end - segment.begin;
      if (segment.toChannel) {
        for (const std::uint16_t member : channels_[static_cast<std::size_t>(channel)].members)
          if (member != sender)
            deliver(member, bytes, size);
      } else if (segment.target < peers_.size() && segment.target != sender &&
                 peers_[segment.target].channel == channel) {
        deliver(segment.target, bytes, size);
      }
    }
  }

  // One send that never waits; what the socket does not take queues behind the backlog.
  void deliver(std::uint16_t id, const std::uint8_t* bytes, std::size_t size) {
    Peer& peer = peers_[id];
    if (peer.doomed)
      return;
    std::size_t sent = 0;
    if (peer.backlogSize() == 0) {
      const ssize_t n = send(peer.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return doom(id);
      sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (sent == size)
        return;
    }
    if (peer.backlogSize() + (size - sent) > backlogLimit)
      return doom(id);
    if (peer.backlogHead > 0 && peer.backlogHead >= peer.backlog.size() / 2) {
      peer.backlog.erase(peer.backlog.begin(), peer.backlog.begin() + static_cast<std::ptrdiff_t>(peer.backlogHead));
      peer.backlogHead = 0;
    }
    peer.backlog.insert(peer.backlog.end(), bytes + sent, bytes + size);
    watchWrites(id, true);
  }

  void drainBacklog(std::uint16_t id) {
    Peer& peer = peers_[id];
    while (peer.backlogSize() > 0) {
      const ssize_t n =
          send(peer.fd, peer.backlog.data() + peer.backlogHead, peer.backlogSize(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
          return;
        return doom(id);
      }
      peer.backlogHead += static_cast<std::size_t>(n);
    }
    peer.backlog.clear();
    peer.backlogHead = 0;
    watchWrites(id, false);
  }

  void watchWrites(std::uint16_t id, bool writes) {
    Peer& peer = peers_[id];
    if (peer.watchingWrites == writes)
      return;
    peer.watchingWrites = writes;
    epoll_event event{};
    event.events = EPOLLIN | (writes ? EPOLLOUT : 0u);
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, peer.fd, &event);
  }

  // SetName and JoinChannel, with the answers the server gives when they succeed.
  void answer(std::uint16_t id, const std::uint8_t* payload, std::uint32_t size) {
    if (size < 1)
      return;
    const auto code = static_cast<wire::RequestCode>(payload[0]);
    const std::uint8_t done = static_cast<std::uint8_t>(wire::Status::Done);
    if (code == wire::RequestCode::SetName) {  // [1][1][L][name]
      const std::size_t length = std::min<std::size_t>(size - 1, wire::longestName);
      std::vector<std::uint8_t> reply{payload[0], done, static_cast<std::uint8_t>(length)};
      reply.insert(reply.end(), payload + 1, payload + 1 + length);
      respond(id, reply);
    } else if (code == wire::RequestCode::JoinChannel && size >= 2) {  // [2][1][created][L][name][id]
      const std::string name(reinterpret_cast<const char*>(payload + 2),
                             std::min<std::size_t>(size - 2, wire::longestName));
      const auto [channel, created] = join(id, name);
      std::vector<std::uint8_t> reply{payload[0], done, created ? wire::channelCreated : wire::channelJoined,
                                      static_cast<std::uint8_t>(name.size())};
      reply.insert(reply.end(), name.begin(), name.end());
      reply.resize(reply.size() + 2);
      wire::writeU16(reply.data() + reply.size() - 2, static_cast<std::uint16_t>(channel));
      respond(id, reply);
    }
    // Other requests get no answer: the bench does not send them.
  }

  std::pair<int, bool> join(std::uint16_t id, const std::string& name) {
    Peer& peer = peers_[id];
    int found = -1, freeSlot = -1;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
      if (channels_[c].members.empty() && freeSlot < 0)
        freeSlot = static_cast<int>(c);
      if (!channels_[c].members.empty() && channels_[c].name == name)
        found = static_cast<int>(c);
    }
    if (found >= 0 && found == peer.channel)
      return {found, false};
    leave(id);
    const bool created = found < 0;
    if (created) {
      if (freeSlot < 0) {
        freeSlot = static_cast<int>(channels_.size());
        channels_.emplace_back();
      }
      found = freeSlot;
      channels_[static_cast<std::size_t>(found)].name = name;
    }
    channels_[static_cast<std::size_t>(found)].members.push_back(id);
    peer.channel = found;
    return {found, created};
  }

  void leave(std::uint16_t id) {
    Peer& peer = peers_[id];
    if (peer.channel < 0)
      return;
    std::vector<std::uint16_t>& members = channels_[static_cast<std::size_t>(peer.channel)].members;
    std::erase(members, id);
    peer.channel = -1;
  }

  void doom(std::uint16_t id) {
    if (peers_[id].doomed)
      return;
    peers_[id].doomed = true;
    doomed_.push_back(id);
  }

  void reapDoomed() {
    for (const std::uint16_t id : doomed_) {
      leave(id);
      close(peers_[id].fd);  // also takes it out of the epoll set
      peers_[id] = Peer{};
    }
    doomed_.clear();
  }

  int sendBuffer_ = 0;  // 0: the system's
  int listener_ = -1;
  int epoll_ = -1;
  std::vector<Peer> peers_;        // indexed by PeerId
  std::vector<Channel> channels_;  // indexed by ChannelId
  std::vector<std::uint8_t> chunk_;
  std::vector<Segment> segments_;
  std::vector<std::uint16_t> doomed_;
};

}  // namespace forwarder

#ifndef OSTAVIN_FORWARDER_NO_MAIN
namespace {
bool parseNumber(const char* text, long highest, int& value) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || number < 0 || number > highest)
    return false;
  value = static_cast<int>(number);
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  int port = forwarder::defaultPort;
  int sendBuffer = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool ok = i + 1 < argc && ((option == "--port" && parseNumber(argv[i + 1], 65535, port)) ||
                                     (option == "--send-buffer" && parseNumber(argv[i + 1], 1 << 30, sendBuffer)));
    if (!ok) {
      std::fprintf(stderr, "usage: ostavin-forwarder [--port PORT] [--send-buffer BYTES]\n");
      return 2;
    }
    ++i;
  }
  forwarder::Forwarder relay(sendBuffer);
  if (!relay.listen(port))
    return 1;
  relay.run();
}
#endif
