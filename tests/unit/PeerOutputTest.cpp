#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SFML/System/Err.hpp>
#include <gtest/gtest.h>
#include <ostavin/Wire.h>

#include "Bytes.h"
#include "output/PeerOutput.h"

// The output on its own: receivers are socket pairs whose far ends the test holds, so it sees every
// byte each receiver's socket took, and can keep a socket full.
namespace ostavin::test {
namespace {

class Receivers {
public:
  explicit Receivers(int count) : output(loop, 8) {
    // SFML reports that a socket pair takes no TCP option; so it does, and nothing depends on it.
    sf::err().rdbuf(nullptr);
    for (int id = 0; id < count; ++id) {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
      near.push_back(pair[0]);
      far.push_back(pair[1]);
      output.open(PeerId{static_cast<std::uint16_t>(id)}, Connection::adopt(pair[0], sf::IpAddress::LocalHost));
    }
  }
  ~Receivers() {
    for (int fd : far)
      ::close(fd);
    sf::err().rdbuf(std::cerr.rdbuf());
  }

  // Relayed messages of `size` bytes in all, filled with `fill`, written into the chunk and queued
  // for `receiver` as `sender`'s; none longer than a message can be.
  void relay(int sender, int receiver, std::size_t size, std::uint8_t fill) {
    output.setCause(PeerId{static_cast<std::uint16_t>(sender)});
    for (std::size_t left = size; left > 0;) {
      const std::size_t length = std::min<std::size_t>(left, 60000);
      std::uint8_t* at = output.takeRelaySpace(length);
      std::memset(at, fill, length);
      const iovec part{at, length};
      output.relayTo(PeerId{static_cast<std::uint16_t>(receiver)}, &part, 1);
      left -= length;
    }
    output.setCause(std::nullopt);
  }

  // Fills the receiver's socket until it takes nothing more; returns the bytes it took.
  std::size_t fill(int receiver) {
    const std::vector<std::uint8_t> junk(4096, 0);
    std::size_t total = 0;
    for (;;) {
      const ssize_t sent = ::send(near[static_cast<std::size_t>(receiver)], junk.data(), junk.size(), MSG_DONTWAIT);
      if (sent <= 0)
        return total;
      total += static_cast<std::size_t>(sent);
    }
  }

  // Everything the receiver's socket took since the last call.
  Bytes taken(int receiver) {
    Bytes all;
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t count = ::recv(far[static_cast<std::size_t>(receiver)], chunk, sizeof chunk, MSG_DONTWAIT);
      if (count <= 0)
        return all;
      all.insert(all.end(), chunk, chunk + count);
    }
  }

  bool fedBy(int receiver, int sender) const {
    return output.isFedBy(PeerId{static_cast<std::uint16_t>(receiver)}, PeerId{static_cast<std::uint16_t>(sender)});
  }

  EventLoop loop;
  PeerOutput output;
  std::vector<int> near;  // the output's ends (it owns and closes them)
  std::vector<int> far;
};

Bytes repeated(std::initializer_list<std::pair<std::uint8_t, std::size_t>> runs) {
  Bytes all;
  for (const auto& [fill, count] : runs)
    all.insert(all.end(), count, fill);
  return all;
}

// A receiver's outbox holds what several senders relayed to it in one pass; what its socket does
// not take is counted against the senders whose bytes those are (the tail of the outbox), as if
// each had been sent at once, so that flow control holds back the one that filled the backlog.
TEST(PeerOutput, WhatASocketLeftOfSeveralSendersIsCountedAgainstTheirOwners) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::size_t>> relays;  // sender 1 or 2, bytes, in order
    bool socketFull;                                  // the socket takes nothing of it
  };
  const Case cases[] = {
      {"a small share before a large one", {{1, 20000}, {2, 200000}}, true},
      {"a small share after a large one", {{2, 200000}, {1, 20000}}, true},
      {"two shares of one sender around another's", {{1, 100000}, {2, 80000}, {1, 100000}}, true},
      {"the socket takes the front", {{1, 60000}, {2, 300000}}, false},
      {"the socket takes part of the second", {{2, 30000}, {1, 400000}}, false},
      {"the socket takes all of a front share over a quarter", {{1, 100000}, {2, 250000}}, false},
  };
  for (const Case& c : cases) {
    Receivers r(3);
    const std::size_t junk = c.socketFull ? r.fill(0) : 0;
    for (const auto& [sender, size] : c.relays)
      r.relay(sender, 0, size, static_cast<std::uint8_t>(sender));
    r.output.flushOutboxes();
    std::size_t taken = r.taken(0).size() - junk;  // of the relayed bytes, in order
    if (c.socketFull)
      EXPECT_EQ(taken, 0u) << c.name;
    else
      EXPECT_GE(taken, c.relays[0].second) << c.name << ": the socket takes the whole front share";
    std::size_t queued[3] = {};
    for (const auto& [sender, size] : c.relays) {
      const std::size_t sent = std::min(taken, size);
      taken -= sent;
      queued[sender] += size - sent;
    }
    const std::size_t total = queued[1] + queued[2];
    ASSERT_GT(total, 0u) << c.name << ": the socket took everything";
    EXPECT_EQ(r.fedBy(0, 1), queued[1] * 4 >= total) << c.name;
    EXPECT_EQ(r.fedBy(0, 2), queued[2] * 4 >= total) << c.name;
  }
}

// Every byte for a receiver takes one ordered path: relayed parts of several senders, a message of
// the server's own between them, a channel run and parts that do not follow each other in the
// chunk arrive exactly in the order they were queued, however many there are.
TEST(PeerOutput, PartsOfAPassArriveInTheOrderTheyWereQueued) {
  Receivers r(3);
  r.relay(1, 0, 1000, 0x11);
  r.relay(2, 0, 500, 0x22);
  const Bytes own = repeated({{0x33, 40}});
  r.output.send(PeerId{0}, own);
  r.relay(1, 0, 700, 0x44);
  std::uint8_t* run = r.output.takeRelaySpace(300);
  std::memset(run, 0x55, 300);
  const PeerId members[] = {PeerId{0}, PeerId{1}, PeerId{2}};
  r.output.relayToChannel(ChannelId{0}, PeerId{2}, members, {run, 300});
  // Twice as many parts and senders' shares as an outbox holds: each part leaves a gap in the
  // chunk, so none extends the one before it.
  Bytes alternating;
  for (int i = 0; i < 2 * outboxCapacity; ++i) {
    const auto fill = static_cast<std::uint8_t>(0x80 + i);
    r.relay(1 + i % 2, 0, 10, fill);
    r.output.takeRelaySpace(1);
    alternating.insert(alternating.end(), 10, fill);
  }
  r.output.flushOutboxes();
  const Bytes expected =
      repeated({{0x11, 1000}, {0x22, 500}}) + own + repeated({{0x44, 700}, {0x55, 300}}) + alternating;
  EXPECT_EQ(hex(r.taken(0)), hex(expected));
  EXPECT_EQ(hex(r.taken(1)), hex(repeated({{0x55, 300}}))) << "the run's other member";
  EXPECT_TRUE(r.taken(2).empty()) << "the run's sender";
}

// Outboxes wait for the end of the pass, but a peer that leaves meanwhile takes nothing of anyone
// with it: what was queued for every receiver goes out before its connection closes.
TEST(PeerOutput, ClosingAPeerSendsWhatThePassQueuedFirst) {
  Receivers r(3);
  r.relay(0, 1, 100, 0x61);
  r.relay(0, 2, 200, 0x62);
  r.output.close(PeerId{2});
  EXPECT_EQ(hex(r.taken(1)), hex(repeated({{0x61, 100}})));
  EXPECT_EQ(hex(r.taken(2)), hex(repeated({{0x62, 200}})));
  EXPECT_TRUE(r.output.outboxesEmpty());
}

// Every way a connection ends behind whole messages, once the backlog's sends stopped in the
// middle of a message that came after the first one queued: the stream is the whole messages, the
// rest of the one cut among them, then (for a slow receiver) its last message whole, then the FIN.
TEST(PeerOutput, AConnectionEndsAfterTheRestOfTheMessageItsSocketTookPartOf) {
  enum class Ending { Close, SlowReceiver, Farewell, Shutdown };
  const std::pair<Ending, const char*> endings[] = {{Ending::Close, "a close"},
                                                    {Ending::SlowReceiver, "a slow receiver's last message"},
                                                    {Ending::Farewell, "a Goodbye's farewell running out"},
                                                    {Ending::Shutdown, "the shutdown's deadline"}};
  Bytes message(4 + 993, 0x5A);
  wire::writeHeader(message.data(), 0x21, 993);
  const Bytes last = bytes({0xC0, 14, 3}) + text("Slow receiver");
  for (const auto& [ending, name] : endings) {
    Receivers r(1);
    const int small = 4096;
    ::setsockopt(r.near[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::size_t junk = r.fill(0);
    for (int i = 0; i < 100; ++i)
      r.output.send(PeerId{0}, message);  // all queued: the socket is full
    ASSERT_EQ(r.taken(0).size(), junk) << name;
    // The backlog's sends take odd amounts until one stops in the middle of a message past the first.
    std::size_t before = 0;
    for (int i = 0; i < 20 && (before <= message.size() || before % message.size() == 0); ++i) {
      r.output.sendBacklog(PeerId{0});
      before += r.taken(0).size();
    }
    ASSERT_TRUE(before > message.size() && before % message.size() != 0) << name << ": " << before;
    switch (ending) {
    case Ending::Close:
      r.output.close(PeerId{0});
      break;
    case Ending::SlowReceiver:
      r.output.markSlow(PeerId{0});
      r.output.sendLast(PeerId{0}, last);
      r.output.close(PeerId{0});
      break;
    case Ending::Farewell:
      r.output.close(PeerId{0}, true);
      r.output.setNow(farewellTime);
      r.output.expireFarewells();
      break;
    case Ending::Shutdown:
      r.output.beginFinishing();
      r.output.giveUp();
      break;
    }
    Bytes rest;
    bool fin = false;
    for (int i = 0; i < 1000 && !fin; ++i) {
      std::uint8_t chunk[65536];
      const ssize_t count = ::recv(r.far[0], chunk, sizeof chunk, MSG_DONTWAIT);
      fin = count == 0;
      if (count <= 0)
        break;
      rest.insert(rest.end(), chunk, chunk + count);
    }
    EXPECT_TRUE(fin) << name;
    Bytes expected(message.begin() + static_cast<std::ptrdiff_t>(before % message.size()), message.end());
    if (ending == Ending::SlowReceiver)
      expected = expected + last;
    EXPECT_EQ(hex(rest), hex(expected)) << name;
  }
}

}  // namespace
}  // namespace ostavin::test
