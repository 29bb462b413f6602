// The client handles of the in-process server and its checks that report through GoogleTest; the
// fuzzers build the server without them.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {

void InProcessClient::send(const Bytes& data) {
  // ADD_FAILURE records the failure without ending the test, and the server still settles on the
  // bytes it took.
  if (!server->write(*end, data))
    ADD_FAILURE() << "the server did not take all of " << data.size() << " bytes from peer " << id;
  server->settle();
}

std::optional<Message> InProcessClient::receive() {
  // Bytes already sent to this peer are collected first, so a whole message waiting there is
  // returned without running the server.
  InProcessServer::drain(*end);
  // What its socket did not take waits in the server's backlog until a pass finds room: passes
  // while they bring bytes and no whole message is there yet.
  for (int pass = 0; pass < 100 && !end->closed; ++pass) {
    if (std::optional<Message> message = InProcessServer::cut(*end))
      return message;
    const std::size_t before = end->unread.size();
    server->pass();
    InProcessServer::drain(*end);
    // A pass that brought no new bytes ends the loop, so a partial message with nothing more
    // coming does not spin through all 100 passes.
    if (end->unread.size() == before)
      break;
  }
  // The last cut covers a closed end and exhausted passes: a whole message left in the bytes is
  // still returned.
  return InProcessServer::cut(*end);
}

std::optional<Message> InProcessClient::receiveSkippingHeartbeats() {
  for (;;) {
    std::optional<Message> message = receive();
    // Messages of type 0xB0 are dropped. The first other message, or none, ends the loop.
    if (!message || message->type != 0xB0)
      return message;
  }
}

Bytes InProcessClient::receiveBytes(std::size_t count) {
  InProcessServer::drain(*end);
  // Takes up to `count` of the bytes that have already arrived, without running a server pass;
  // fewer come back when fewer are there.
  const std::size_t taken = std::min(count, end->unread.size());
  Bytes out(end->unread.begin(), end->unread.begin() + static_cast<std::ptrdiff_t>(taken));
  end->unread.erase(end->unread.begin(), end->unread.begin() + static_cast<std::ptrdiff_t>(taken));
  return out;
}

Bytes InProcessClient::take(std::size_t count) {
  Bytes out;
  std::uint8_t chunk[4096];
  // Reads the socket directly rather than `unread`. Each would-block runs one server pass, and 100
  // such passes in a row end the loop; any data resets the count.
  for (int passes = 0; out.size() < count && passes < 100 && end->descriptor >= 0;) {
    const ssize_t got = ::recv(end->descriptor, chunk, std::min(count - out.size(), sizeof chunk), MSG_DONTWAIT);
    if (got > 0) {
      out.insert(out.end(), chunk, chunk + got);
      passes = 0;
    } else if (got == 0) {
      break;
    } else {
      server->pass();
      ++passes;
    }
  }
  return out;
}

bool InProcessClient::receivesNothing() {
  InProcessServer::drain(*end);
  // True only when nothing is buffered and the connection is still open.
  return end->unread.empty() && !end->closed;
}

bool InProcessClient::closedByServer() {
  InProcessServer::drain(*end);
  return end->closed;
}

std::optional<Message> InProcessClient::request(const Bytes& payload) {
  sendMessage(0x00, payload);
  return receiveSkippingHeartbeats();
}

void InProcessClient::closeNow() {
  if (end->descriptor >= 0)
    ::close(end->descriptor);
  end->descriptor = -1;
  // Settling after the close lets the server notice the hang-up before the test goes on.
  server->settle();
}

InProcessClient InProcessServer::admitted(const sf::IpAddress& address) {
  std::optional<PeerId> id = connect(address);
  if (!id) {
    ADD_FAILURE() << "not admitted";
    // The test goes on after the recorded failure with a client of peer id 0xFFFF and a fresh
    // PeerEnd.
    return InProcessClient(*this, PeerId{0xFFFF}, std::make_shared<PeerEnd>());
  }
  return client(*id);
}

InProcessClient InProcessServer::named(std::string_view name) {
  InProcessClient client = admitted();
  // The request is type 0 with byte 1 followed by the name. A response whose second byte is 1
  // counts as success.
  std::optional<Message> response = client.request(bytes({1}) + text(name));
  EXPECT_TRUE(response && response->payload.size() >= 2 && response->payload[1] == 1) << "SetName failed";
  return client;
}

::testing::AssertionResult InProcessServer::expectLog(LogColor color, std::string_view text) {
  // Each call takes the next log line, so expected lines must be checked in the order they were
  // logged.
  return isLogLine(nextLog(), color, text);
}

}  // namespace ostavin::test
