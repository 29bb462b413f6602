// ostavin-forwarder: the least work that relays the bench's messages with the server's framing and
// routing, as a yardstick for the server ("limit" target of ostavin-bench and compare.sh). It
// answers the handshake, SetName and JoinChannel as the server does, as far as the bench reads
// them. Over TCP it takes all the kernel holds for a sender (256 KiB or more a receive), rewrites
// all whole relayed messages of the receive once into one chunk and sends that chunk to each
// receiver with one send. Over UDP it registers ports as the server does, takes up to 64
// datagrams a call (recvmmsg), rewrites each in place and gives it to all its receivers in one
// call (sendmmsg). No names are checked, no notifications or heartbeats are sent, nobody is timed
// out, and a peer is in at most one channel. It copies none of the server's own choices (its
// 64 KiB receive buffer, one datagram a call): only the protocol's rules bind it.
//
// usage: ostavin-forwarder [--port PORT] [--send-buffer BYTES] [--receive-buffer BYTES]
//   --port: TCP and UDP 6123 like the server; 0: any free port, printed
//   --send-buffer, --receive-buffer: each connection's socket buffers (default: the system's, which
//                  tunes them itself); the tests make the send buffer small so that partial sends
//                  and the backlog come into play, and the receive buffer large so that a sender's
//                  bytes pile up for one large receive

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

// --- The rewrite of one datagram, in place: pure too. ---

enum class DatagramKind { Dropped, Registration, Channel, Peer };

struct DatagramRoute {
  DatagramKind kind = DatagramKind::Dropped;
  std::uint16_t peer = 0;     // the peer that registers, or the sender
  std::uint16_t channel = 0;  // as the sender named it
  std::uint16_t target = 0;   // peer datagrams
  std::size_t offset = 0;     // what goes out: `length` bytes from here within the datagram
  std::size_t length = 0;
};

// Reads a datagram and rewrites it in place into what goes out, as the server does: a
// registration [7x][peer][token] becomes its reply [A0][peer][token]; a channel datagram
// [type][sender][tag][channel][data] becomes [type][tag][channel][sender][data]; a peer datagram
// [type][sender][tag][channel][target][data] becomes [type][tag][channel][sender][data], two bytes
// shorter, from offset 2. Datagrams too short for their fields and other types are Dropped.
inline DatagramRoute rewriteDatagram(std::uint8_t* d, std::size_t length) {
  DatagramRoute route;
  if (length == 0)
    return route;
  switch (wire::categoryOf(d[0])) {
  case wire::Category::UdpRegistration:
    if (length < wire::registrationMinimum)
      return route;
    route.peer = wire::readU16(d + 1);
    d[0] = wire::type::udpRegistrationReply;
    route.kind = DatagramKind::Registration;
    route.length = length;
    return route;
  case wire::Category::ChannelMessage:
    if (length < wire::channelDatagramMinimum)
      return route;
    route.peer = wire::readU16(d + 1);
    route.channel = wire::readU16(d + 4);
    d[1] = d[3];  // the tag and the channel move forward by two; the sender goes behind them
    wire::writeU16(d + 2, route.channel);
    wire::writeU16(d + 4, route.peer);
    route.kind = DatagramKind::Channel;
    route.length = length;
    return route;
  case wire::Category::PeerMessage:
    if (length < wire::peerDatagramMinimum)
      return route;
    route.peer = wire::readU16(d + 1);
    route.channel = wire::readU16(d + 4);
    route.target = wire::readU16(d + 6);
    d[2] = d[0];  // the type moves to just before the tag; the sender takes the target's place
    wire::writeU16(d + 6, route.peer);
    route.kind = DatagramKind::Peer;
    route.offset = 2;
    route.length = length - 2;
    return route;
  default:
    return route;
  }
}

// --- The server around them. ---

constexpr int defaultPort = ostavin::wire::port;  // the server's, TCP and UDP
constexpr std::size_t maxPeers = 128;             // the server's: the bench checks against it
// The protocol's: a message longer than this can never complete, and its sender is dropped.
constexpr std::size_t largestMessage = wire::largestFramedToServer;
// Every receive asks for at least this much, behind whatever part of a message waits in front.
constexpr std::size_t receiveRoom = 256 * 1024;
constexpr std::size_t receiveCapacity = largestMessage + receiveRoom;
// A receive that fills its room is followed by another, since more may wait, up to this much a
// wake-up: then the other ready peers get their turn.
constexpr std::size_t receiveBudget = 4 * receiveRoom;
constexpr std::size_t backlogLimit = 1 << 20;  // a receiver this far behind has stopped reading
constexpr int eventsPerWait = 256;
constexpr unsigned datagramsPerCall = 64;
constexpr int datagramCallsPerWake = 16;         // as receiveBudget: the TCP peers get their turn too
constexpr std::size_t datagramCapacity = 65536;  // more than any IPv4 datagram: none is ever cut
// UDP receive queue asked for, so that bursts are not lost while a pass runs; the kernel caps it
// at net.core.rmem_max.
constexpr int datagramQueueBytes = 16 << 20;
constexpr int bindAttempts = 20;  // --port 0: a free TCP port whose UDP twin is taken is tried again
// The server's banner, so that the Connect answer is the server's byte for byte.
constexpr std::string_view banner = "Ostavin server build 7 (Linux/ARMv6)";
constexpr std::string_view fullText = "Server is full";

struct Peer {
  int fd = -1;
  bool greeted = false;  // the handshake has arrived
  int channel = -1;
  in_addr_t address = 0;  // of the TCP connection, network order: registrations must come from it
  sockaddr_in udp{};      // the registered UDP address; port 0: none yet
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
  // 0: the system's buffer size.
  Forwarder(int sendBuffer, int receiveBuffer) : sendBuffer_(sendBuffer), receiveBuffer_(receiveBuffer) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder() {
    for (const Peer& peer : peers_)
      if (peer.fd >= 0)
        close(peer.fd);
    for (const int fd : {listener_, udp_, epoll_})
      if (fd >= 0)
        close(fd);
  }

  // TCP and UDP on 127.0.0.1:port (0: a free port number, free for both); prints the port.
  bool listen(int port) {
    for (int attempt = 0; attempt < bindAttempts; ++attempt) {
      const int bound = bindStream(port);
      if (bound < 0)
        return false;
      if (bindDatagrams(bound)) {
        port_ = bound;
        break;
      }
      close(listener_);
      listener_ = -1;
      if (port != 0) {
        std::fprintf(stderr, "ostavin-forwarder: cannot bind UDP 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return false;
      }
    }
    if (port_ < 0) {
      std::fprintf(stderr, "ostavin-forwarder: no port free for both TCP and UDP\n");
      return false;
    }
    std::printf("ostavin-forwarder: relaying on 127.0.0.1:%d\n", port_);
    std::fflush(stdout);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(listener_, listenerTag, EPOLLIN, EPOLL_CTL_ADD);
    watch(udp_, datagramTag, EPOLLIN, EPOLL_CTL_ADD);
    peers_.resize(maxPeers);
    datagrams_ = std::make_unique_for_overwrite<std::uint8_t[]>(datagramsPerCall * datagramCapacity);
    for (std::size_t i = 0; i < datagramsPerCall; ++i) {
      receivedData_[i] = {datagrams_.get() + i * datagramCapacity, datagramCapacity};
      received_[i].msg_hdr.msg_name = &sources_[i];
      received_[i].msg_hdr.msg_iov = &receivedData_[i];
      received_[i].msg_hdr.msg_iovlen = 1;
    }
    return true;
  }

  int port() const { return port_; }

  [[noreturn]] void run() {
    for (;;)
      serve(-1);
  }

  // One pass of the loop: waits up to `timeoutMs` (-1: for ever) and handles what is ready.
  void serve(int timeoutMs) {
    const int ready = epoll_wait(epoll_, events_.data(), eventsPerWait, timeoutMs);
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events_[static_cast<std::size_t>(i)];
      if (event.data.u64 == listenerTag) {
        admit();
        continue;
      }
      if (event.data.u64 == datagramTag) {
        receiveDatagrams();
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

  // For the tests: how many TCP receives the forwarder has made.
  std::uint64_t receiveCalls() const { return receiveCalls_; }

private:
  static constexpr std::uint64_t listenerTag = UINT64_MAX;
  static constexpr std::uint64_t datagramTag = UINT64_MAX - 1;

  // The listening socket on `port`; returns the port it got, or -1.
  int bindStream(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (receiveBuffer_ > 0)  // before listen: the window scale is agreed on in the handshake
      setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    sockaddr_in address = loopback(port);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      std::fprintf(stderr, "ostavin-forwarder: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      return -1;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  bool bindDatagrams(int port) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &datagramQueueBytes, sizeof datagramQueueBytes);
    const sockaddr_in address = loopback(port);
    if (udp_ >= 0 && bind(udp_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return true;
    if (udp_ >= 0)
      close(udp_);
    udp_ = -1;
    return false;
  }

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // a yardstick for loopback runs only
    return address;
  }

  void watch(int fd, std::uint64_t tag, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll_, operation, fd, &event);
  }

  void admit() {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    peer.address = from.sin_addr.s_addr;
    peer.in = std::make_unique_for_overwrite<std::uint8_t[]>(receiveCapacity);  // pages taken as bytes arrive
    watch(fd, id, EPOLLIN, EPOLL_CTL_ADD);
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

  // Takes all the kernel holds for the peer: a receive that fills its room is followed by another.
  void receive(std::uint16_t id) {
    Peer& peer = peers_[id];
    for (std::size_t taken = 0; taken < receiveBudget;) {
      const std::size_t room = receiveCapacity - peer.inSize;
      const ssize_t got = recv(peer.fd, peer.in.get() + peer.inSize, room, 0);
      ++receiveCalls_;
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
          doom(id);
        return;
      }
      peer.inSize += static_cast<std::size_t>(got);
      taken += static_cast<std::size_t>(got);
      takeBytes(id);
      if (peer.doomed || static_cast<std::size_t>(got) < room)
        return;
    }
  }

  // The handshake, then every whole message in the peer's buffer: requests answered in order,
  // relayed messages forwarded a run at a time. What is left of a message moves to the front.
  void takeBytes(std::uint16_t id) {
    Peer& peer = peers_[id];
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
      if (r.needed > largestMessage)
        return doom(id);  // can never arrive whole
      break;
    }
    std::memmove(peer.in.get(), peer.in.get() + offset, peer.inSize - offset);
    peer.inSize -= offset;
  }

  // Sends each segment of the chunk to its receivers: the sender's own channel only, as the
  // server checks membership too. A peer message to oneself comes back, as from the server.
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
      } else if (segment.target < peers_.size() && peers_[segment.target].channel == channel) {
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
    watch(peer.fd, id, EPOLLIN | (writes ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
  }

  // Up to datagramsPerCall datagrams a call, and another call while they come back full.
  void receiveDatagrams() {
    for (int call = 0; call < datagramCallsPerWake; ++call) {
      for (mmsghdr& message : received_)
        message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      const int got = recvmmsg(udp_, received_.data(), datagramsPerCall, MSG_DONTWAIT, nullptr);
      if (got <= 0)
        return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
        relayDatagram(receivedData_[i].iov_base, received_[i].msg_len, sources_[i]);
      if (static_cast<unsigned>(got) < datagramsPerCall)
        return;
    }
  }

  // The server's checks, as far as routing needs them: a registration from the peer's TCP
  // address, the first port kept for good; datagrams only from the sender's registered address
  // and port, to the sender's own channel. Everything else is dropped without a word.
  void relayDatagram(void* storage, std::size_t length, const sockaddr_in& source) {
    auto* bytes = static_cast<std::uint8_t*>(storage);
    const DatagramRoute route = rewriteDatagram(bytes, length);
    if (route.kind == DatagramKind::Dropped || route.peer >= peers_.size())
      return;
    Peer& peer = peers_[route.peer];
    if (peer.fd < 0 || !peer.greeted || peer.doomed || source.sin_addr.s_addr != peer.address)
      return;
    outgoingData_ = {bytes + route.offset, route.length};
    unsigned count = 0;
    if (route.kind == DatagramKind::Registration) {
      if (peer.udp.sin_port != 0 && peer.udp.sin_port != source.sin_port)
        return;
      peer.udp = source;
      addReceiver(count, peer);
    } else {
      if (peer.udp.sin_port == 0 || peer.udp.sin_port != source.sin_port || peer.channel != route.channel)
        return;
      if (route.kind == DatagramKind::Channel) {
        for (const std::uint16_t member : channels_[static_cast<std::size_t>(peer.channel)].members)
          if (member != route.peer)
            addReceiver(count, peers_[member]);
      } else if (route.target < peers_.size() && peers_[route.target].channel == peer.channel) {
        addReceiver(count, peers_[route.target]);
      }
    }
    sendDatagrams(count);
  }

  void addReceiver(unsigned& count, Peer& receiver) {
    if (receiver.udp.sin_port == 0 || receiver.doomed)
      return;
    msghdr& message = outgoing_[count++].msg_hdr;
    message.msg_name = &receiver.udp;
    message.msg_namelen = sizeof receiver.udp;
    message.msg_iov = &outgoingData_;
    message.msg_iovlen = 1;
  }

  // One call for all receivers of the datagram. A copy the kernel refuses is lost, as any
  // datagram may be; the call goes on with the next receiver.
  void sendDatagrams(unsigned count) {
    for (unsigned done = 0; done < count;) {
      const int sent = sendmmsg(udp_, outgoing_.data() + done, count - done, MSG_DONTWAIT);
      done += sent > 0 ? static_cast<unsigned>(sent) : 1;
    }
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
  int receiveBuffer_ = 0;
  int port_ = -1;
  int listener_ = -1;
  int udp_ = -1;
  int epoll_ = -1;
  std::array<epoll_event, eventsPerWait> events_{};
  std::vector<Peer> peers_;        // indexed by PeerId
  std::vector<Channel> channels_;  // indexed by ChannelId
  std::vector<std::uint8_t> chunk_;
  std::vector<Segment> segments_;
  std::vector<std::uint16_t> doomed_;
  std::uint64_t receiveCalls_ = 0;
  // recvmmsg's slots: datagramsPerCall buffers in one block, their iovecs and their sources.
  std::unique_ptr<std::uint8_t[]> datagrams_;
  std::array<mmsghdr, datagramsPerCall> received_{};
  std::array<iovec, datagramsPerCall> receivedData_{};
  std::array<sockaddr_in, datagramsPerCall> sources_{};
  // sendmmsg's messages: one per receiver of the datagram, all over the one iovec.
  std::array<mmsghdr, maxPeers> outgoing_{};
  iovec outgoingData_{};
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
  int sendBuffer = 0, receiveBuffer = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool ok =
        i + 1 < argc && ((option == "--port" && parseNumber(argv[i + 1], 65535, port)) ||
                         (option == "--send-buffer" && parseNumber(argv[i + 1], 1 << 30, sendBuffer)) ||
                         (option == "--receive-buffer" && parseNumber(argv[i + 1], 1 << 30, receiveBuffer)));
    if (!ok) {
      std::fprintf(stderr, "usage: ostavin-forwarder [--port PORT] [--send-buffer BYTES] [--receive-buffer BYTES]\n");
      return 2;
    }
    ++i;
  }
  forwarder::Forwarder relay(sendBuffer, receiveBuffer);
  if (!relay.listen(port))
    return 1;
  relay.run();
}
#endif
