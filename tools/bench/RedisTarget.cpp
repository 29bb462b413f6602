/*
 * Drives a Redis server over two TCP connections per client. connect subscribes every client on
 * its stream connection first, then opens each command connection and builds the client's whole
 * PUBLISH message once, with zeroed room for the data at dataOffset. cutStream then turns bytes
 * from a stream connection into pushed messages, and skipReplies drains the answers PUBLISH leaves
 * on a command connection.
 */
#include "RedisTarget.h"

#include <sys/socket.h>

#include <cerrno>

#include "Clock.h"
#include "Resp.h"
#include "Sockets.h"

namespace bench {

namespace {

constexpr std::size_t longestReplyFraming = 128;                  // "*3", "$7 message" and the length lines

}  // namespace

RedisTarget::RedisTarget(std::string host, int port, MessageKind kind, std::string runName)
    : host_(std::move(host)), port_(port), kind_(kind), runName_(std::move(runName)) {}

std::string RedisTarget::channelName(const Topology& topology, int client) const {
  if (kind_ == MessageKind::Peer)
    return "bench-" + runName_ + "-peer-" + std::to_string(client);
  return "bench-" + runName_ + "-" + std::to_string(topology.channelOf(client));
}

std::string RedisTarget::connect(std::vector<Client>& clients, const Topology& topology, std::size_t dataSize) {
  for (Client& client : clients) {
    const std::string error = subscribe(client, channelName(topology, client.index));
    if (!error.empty())
      return "client " + std::to_string(client.index) + ": " + error;
  }
  for (Client& client : clients) {
    std::string error;
    client.commandFd = openTcpConnection(host_, port_, monotonicNanoseconds() + setupTimeout, error);
    if (client.commandFd < 0)
      return "client " + std::to_string(client.index) + ": " + error;
    // A peer message goes to the channel named after its target client; a channel message uses the
    // sender's own index, which channelName maps to the channel the topology assigns that sender.
    const int receiver = kind_ == MessageKind::Peer ? topology.peerTarget(client.index) : client.index;
    const std::string prefix = respPublishPrefix(channelName(topology, receiver), dataSize);
    client.message.assign(prefix.begin(), prefix.end());
    // Example: channel "bench-r-3" with dataSize 16 gives a 37-byte prefix, so dataOffset is 37
    // and the message, with its closing CRLF, is 55 bytes.
    client.dataOffset = client.message.size();
    client.dataSize = dataSize;
    client.message.resize(client.message.size() + dataSize, 0);
    client.message.push_back('\r');
    client.message.push_back('\n');
  }
  return {};
}

std::string RedisTarget::subscribe(Client& client, const std::string& channel) {
  const std::uint64_t deadline = monotonicNanoseconds() + setupTimeout;
  std::string error;
  client.streamFd = openTcpConnection(host_, port_, deadline, error);
  if (client.streamFd < 0)
    return error;
  const std::string command = respCommand({"SUBSCRIBE", channel});
  if (!sendAll(client.streamFd, command.data(), command.size(), deadline))
    return "could not send SUBSCRIBE";
  for (;;) {
    if (!waitReadable(client.streamFd, deadline))
      return "no answer to SUBSCRIBE within 3 s";
    // Reads into the free room of the client's receive buffer. EAGAIN means the readiness did not
    // hold, so the wait is repeated; 0 or any other error ends the setup.
    const ssize_t got = recv(client.streamFd, client.received.end(), client.received.room(), 0);
    if (got <= 0) {
      if (got < 0 && errno == EAGAIN)
        continue;
      return "the server closed the connection during SUBSCRIBE";
    }
    client.received.grow(static_cast<std::size_t>(got));
    RespValue reply;
    const std::size_t used = readRespValue(client.received.data(), client.received.size(), reply);
    if (used == respIncomplete)
      continue;
    if (used == respMalformed)
      return "unreadable reply to SUBSCRIBE";
    client.received.consume(used);
    if (!reply.isArray && reply.items[0].type == '-')
      return "SUBSCRIBE refused: " + std::string(reply.items[0].text());
    // The confirmation is the three-element array that starts with "subscribe". Any other complete
    // value is consumed, and the loop reads on under the same deadline.
    if (reply.isArray && reply.elements == 3 && reply.items[0].text() == "subscribe")
      return {};
  }
}

StreamCut RedisTarget::cutStream(const std::uint8_t* data, std::size_t count) const {
  StreamCut cut;
  RespValue value;
  const std::size_t used = readRespValue(data, count, value);
  if (used == respMalformed) {
    cut.malformed = true;
    return cut;
  }
  cut.consumed = used;
  // A complete value that is not a three-element "message" with a bulk payload is still consumed
  // but yields no delivery. An incomplete one leaves consumed at 0, and the delivery's data points
  // into the caller's bytes.
  if (used != respIncomplete && value.isArray && value.elements == 3 && value.items[0].text() == "message" &&
      value.items[2].type == '$') {
    cut.delivery.isData = true;
    cut.delivery.data = value.items[2].data;
    cut.delivery.size = value.items[2].size;
  }
  return cut;
}

Delivery RedisTarget::readDatagram(const std::uint8_t*, std::size_t) const { return {}; }

std::size_t RedisTarget::skipReplies(const std::uint8_t* data, std::size_t count, bool& failed) const {
  std::size_t skipped = 0;
  RespValue reply;
  for (;;) {
    const std::size_t used = readRespValue(data + skipped, count - skipped, reply);
    if (used == respIncomplete)
      return skipped;
    // An array or an error is not an answer PUBLISH gives, so it marks the connection as failed;
    // the bytes before it still count as skipped.
    if (used == respMalformed || reply.isArray || reply.items[0].type == '-') {
      failed = true;
      return skipped;
    }
    skipped += used;  // PUBLISH answers with the number of subscribers reached
  }
}

std::span<const std::uint8_t> RedisTarget::keepAlive() const { return {}; }  // Redis times nobody out

std::size_t RedisTarget::largestDelivery(std::size_t dataSize) const {
  return longestReplyFraming + runName_.size() + 32 + dataSize;
}

}  // namespace bench
