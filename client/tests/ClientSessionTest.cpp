// The life of a connection against a stand-in server: how each one ends and why, the roster the
// client follows from the server's messages, and moving a client.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ostavin/Client.h"
#include "support/Bytes.h"
#include "support/ClientGroup.h"
#include "support/RawServer.h"
#include "support/Sockets.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using test::raw;
using test::u16;
using Events = std::vector<std::string>;

using test::accepted;
using test::handshakeBytes;
// Text the log gives for the Connected event that the shared accepted answer produces; every case
// that gets past the handshake expects it before its Disconnected.
const std::string admittedEvent = "Connected peer=2 banner=\"banner!\"";

// A loopback port whose accept queue is full, so that the kernel drops new SYNs: the client
// sees neither an answer nor a refusal, as behind a firewall that drops.
class DroppingPort {
public:
  // Port 0 lets the kernel pick a free port, which localAddress reads back below; the backlog of 0
  // asks for the shortest accept queue, and the two fillers occupy it.
  DroppingPort() {
    sockaddr_in address = test::sockets::loopback(0);
    listener_ = test::sockets::open(SOCK_STREAM);
    test::sockets::bind(listener_, address);
    test::sockets::listen(listener_, 0);
    test::sockets::localAddress(listener_, address);
    // sin_port is in network byte order, so ntohs gives the number the client connects to.
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {  // never accepted: they keep the queue full
      filler = test::sockets::open(SOCK_STREAM, true);
      test::sockets::connect(filler, address);
    }
    std::this_thread::sleep_for(50ms);  // let the fillers' handshakes complete
  }
  // Closes every socket the constructor opened, the fillers first and then the listener.
  ~DroppingPort() {
    for (const int filler : fillers_)
      test::sockets::close(filler);
    test::sockets::close(listener_);
  }
  std::uint16_t port() const { return port_; }

private:
  // -1 until the constructor opens the socket.
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// Each case builds a fresh server and client, plays its script, then collects events until one
// starting with Disconnected arrives; it then requires exactly the expected sequence, an Idle
// client, and 50 ms of silence afterwards, so no path ends twice or leaves the client half open.
TEST(ClientSession, EveryConnectionEndsWithOneDisconnectedThatSaysWhy) {
  // Timeouts of 300 ms keep the timed-out cases short and well under the 3 s that each wait in the
  // collecting loop allows, so a missing timeout shows as a wrong event list rather than a long
  // stall.
  const ClientSettings quick =
      test::revision3({.connectTimeout = 300ms, .handshakeTimeout = 300ms, .serverSilenceTimeout = 300ms});
  // Listening uses the RawServer; Closed takes its port and then destroys it; Dropping uses a
  // DroppingPort instead.
  enum class Port { Listening, Closed, Dropping };
  struct Case {
    const char* name;
    Port port;
    // Plays the server's part once the client is connecting; the client is polled meanwhile.
    std::function<void(test::RawServer&, Client&)> server;
    Events expected;
  };
  // The Closed and Dropping cases leave server empty, because no RawServer is left to hand them.
  const Case cases[] = {
      {"nothing listens on the port", Port::Closed, {}, {"Disconnected connection refused"}},
      {"the port drops SYNs", Port::Dropping, {}, {"Disconnected connection timed out"}},
      {"a listener that never answers the handshake",
       Port::Listening,
       [](test::RawServer& s, Client&) { s.accept(); },
       {"Disconnected handshake timed out"}},
      {"a server that falls silent after the answer",
       Port::Listening,
       [](test::RawServer& s, Client&) { s.accept(), s.send(accepted); },
       {admittedEvent, "Disconnected server silent"}},
      {"the server refuses the handshake",
       Port::Listening,
       [](test::RawServer& s, Client&) {
         // The refusal's text reaches the log as ConnectRefused, ahead of the Disconnected that
         // ends the attempt.
         s.accept(), s.send(raw({0x00, 16, 0, 0}) + "Server is full");
       },
       {"ConnectRefused \"Server is full\"", "Disconnected refused by the server"}},
      {"the server closes",
       Port::Listening,
       [](test::RawServer& s, Client&) { s.accept(), s.send(accepted), s.closeConnection(); },
       {admittedEvent, "Disconnected closed by the server"}},
      {"the server breaks the protocol",
       Port::Listening,
       [](test::RawServer& s, Client&) {
         // After admission, a frame header whose announced size no buffer can hold; the same bytes
         // are the "size past any buffer" case of the stream tests.
         s.accept(), s.send(accepted + raw({0x20, 255, 0xFF, 0xFF, 0xFF, 0xFF}));
       },
       {admittedEvent, "Disconnected protocol error"}},
      {"the client disconnects",
       Port::Listening,
       [](test::RawServer& s, Client& c) { s.accept(), c.disconnect(); },
       {"Disconnected disconnected by the client"}},
      {"the client finishes (its Connected is read by this script)",
       Port::Listening,
       [](test::RawServer& s, Client& c) {
         // The script polls the client itself until it is Connected, so that Connected event is
         // consumed here and never reaches the group; that is why the expected list holds only the
         // Disconnected. The wait is capped at 100 polls, 2 ms apart.
         s.accept(), s.send(accepted);
         for (int i = 0; i < 100 && c.state() != ClientState::Connected; ++i)
           c.poll(), std::this_thread::sleep_for(2ms);
         // flush pushes the close out now; the server closes its end only once it sees the
         // client's, which lets the finish end as "finished".
         c.finish(), c.flush();
         if (s.clientClosed())
           s.closeConnection();
       },
       {"Disconnected finished"}},
  };
  for (const Case& c : cases) {
    // The server is always made first so that its port is real; for Closed it is then destroyed,
    // leaving a port number on which nothing listens.
    std::optional<test::RawServer> server(std::in_place);
    std::optional<DroppingPort> dropping;
    std::uint16_t port = server->port();
    if (c.port != Port::Listening)
      server.reset();
    // Dropping discards the server as well and takes the DroppingPort's port, whose queue is
    // already full.
    if (c.port == Port::Dropping)
      port = dropping.emplace().port();

    test::ClientGroup group;
    test::LoggedClient& member = group.add(quick);
    ASSERT_EQ(member.client.connect("127.0.0.1", port), Result::Ok) << c.name;
    // Only Listening cases have a script, and only they still hold a server to dereference.
    if (c.server)
      c.server(*server, member.client);
    Events events;
    // rfind at position 0 is a prefix test, so the loop stops right after the first Disconnected.
    while (events.empty() || events.back().rfind("Disconnected", 0) != 0) {
      // An empty batch after 3 s ends the loop, so a case that never disconnects fails on the
      // comparison below instead of hanging.
      const Events more = group.next(member, 1, 3s);
      if (more.empty())
        break;
      events.insert(events.end(), more.begin(), more.end());
    }
    EXPECT_EQ(events, c.expected) << c.name;
    // Every way of ending must return the client to Idle.
    EXPECT_EQ(member.client.state(), ClientState::Idle) << c.name;
    EXPECT_EQ(group.drain(member, 50ms), Events{}) << c.name << ": one Disconnected, then nothing";
  }
}

// A second connect while admitted returns AlreadyConnected and never reaches the other server;
// after disconnect the next connect works, and the first connection's Disconnected is reported
// before the second one's Connected in the same batch.
TEST(ClientSession, ConnectRefusesToReplaceAnOpenConnectionAndEachEndIsReportedInOrder) {
  test::RawServer first;
  test::RawServer second;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::revision3());
  ASSERT_EQ(member.client.connect("127.0.0.1", first.port()), Result::Ok);
  ASSERT_TRUE(first.accept());
  first.send(accepted);
  EXPECT_EQ(group.next(member, 1), Events{admittedEvent});
  EXPECT_EQ(member.client.connect("127.0.0.1", second.port()), Result::AlreadyConnected);
  // With no pending connection on the second server after 100 ms, the refused connect opened
  // nothing there.
  EXPECT_FALSE(second.accept(100ms)) << "the open connection was not replaced";

  member.client.disconnect();
  ASSERT_EQ(member.client.connect("127.0.0.1", second.port()), Result::Ok);
  ASSERT_TRUE(second.accept());
  // An answer naming peer 7 with nothing after the ID, which is read as an empty banner.
  second.send(raw({0x00, 4, 0, 1, 7, 0}));
  EXPECT_EQ(group.next(member, 2), (Events{"Disconnected disconnected by the client", "Connected peer=7 banner=\"\""}));
  // Ending the first connection closed its socket, and that server sees the close.
  EXPECT_TRUE(first.clientClosed());
}

// Renders the client's view of one channel as its name, its master ID (or none) and its members as
// id:name in roster order, or "not in channel" when channel() returns null; the steps below
// compare against this text.
std::string rosterText(const Client& client, ChannelId id) {
  const ChannelRoster* roster = client.channel(id);
  if (roster == nullptr)
    return "not in channel";
  std::string text = roster->name + " master=" + (roster->master ? std::to_string(number(*roster->master)) : "none");
  for (const RosterMember& member : roster->members)
    text += " " + std::to_string(number(member.peerId)) + ":" + member.name;
  return text;
}

// Each step sends the server's bytes and then checks both the events poll reports and the roster
// left behind, so the events and the roster must agree after every message.
TEST(ClientSession, RosterFollowsJoinsRenamesLeavesAndTheMastersSuccession) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::revision3());
  Client& client = member.client;
  client.connect("127.0.0.1", server.port());
  ASSERT_TRUE(server.accept());
  // Admission plus an answer that sets this client's name to "me", giving two events: Connected
  // and NameSet.
  server.send(accepted + raw({0x00, 5, 1, 1, 2}) + "me");
  ASSERT_EQ(group.next(member, 2).size(), 2u);
  EXPECT_EQ(client.name(), "me");

  // The length byte counts the two-byte channel and peer IDs plus the master byte, hence 5 plus
  // the name; the channel is fixed at 4 and the peer is written as one low byte.
  const auto update = [](int peer, int master, const std::string& name) {
    return raw({0x90, static_cast<int>(5 + name.size()), 4, 0, peer, 0, master}) + name;
  };
  // The same notice with only channel and peer, 4 bytes, which the client reads as a member
  // leaving.
  const auto left = [](int peer) { return raw({0x90, 4, 4, 0, peer, 0}); };
  struct Step {
    const char* name;
    std::string bytes;
    Events events;       // what poll() reports
    std::string roster;  // channel 4 afterwards
  };
  // The join answer lists only alice and bob, yet the roster holds 2:me: the client adds itself
  // under its own peer ID and name, and a later NameSet renames that entry. When the master leaves
  // and the server names no successor, the client promotes the earliest remaining member; a master
  // byte of 1 from the server overrides that choice.
  const Step steps[] = {
      {"join lobby with alice (master) and bob",
       raw({0x00, 27, 2, 1, 0, 5}) + "lobby" + u16(4) + u16(0) + raw({1, 5}) + "alice" + u16(1) + raw({0, 3}) + "bob", {"ChannelJoined channel=4 \"lobby\" joined members=[0:\"alice\"* 1:\"bob\"]"},
       "lobby master=0 0:alice 1:bob 2:me"},
      {"carol joins", update(3, 0, "carol"), {"MemberUpdate channel=4 peer=3 master=0 name=\"carol\""},
       "lobby master=0 0:alice 1:bob 2:me 3:carol"},
      {"bob renames", update(1, 0, "robert"), {"MemberUpdate channel=4 peer=1 master=0 name=\"robert\" renamed"},
       "lobby master=0 0:alice 1:robert 2:me 3:carol"},
      {"this client renames", raw({0x00, 6, 1, 1, 3}) + "you", {"NameSet \"you\""},
       "lobby master=0 0:alice 1:robert 2:you 3:carol"},
      {"a member who is not master leaves", left(3), {"MemberLeft channel=4 peer=3"},
       "lobby master=0 0:alice 1:robert 2:you"},
      {"the master leaves: the longest-standing member takes over", left(0),
       {"MemberLeft channel=4 peer=0", "MasterChanged channel=4 peer=1 name=\"robert\""},
       "lobby master=1 1:robert 2:you"},
      {"carol rejoins, last in line", update(3, 0, "carol"), {"MemberUpdate channel=4 peer=3 master=0 name=\"carol\""},
       "lobby master=1 1:robert 2:you 3:carol"},
      {"the new master leaves: this client is next", left(1),
       {"MemberLeft channel=4 peer=1", "MasterChanged channel=4 peer=2 name=\"you\""},
       "lobby master=2 2:you 3:carol"},
      {"a master byte from the server is believed", update(3, 1, "carol"),
       {"MemberUpdate channel=4 peer=3 master=1 name=\"carol\" renamed", "MasterChanged channel=4 peer=3 name=\"carol\""},
       "lobby master=3 2:you 3:carol"},
      {"a leave this client did not ask for: its closed-on-leave channel lost its master",
       raw({0x00, 4, 3, 1, 4, 0}), {"ChannelClosed channel=4 \"lobby\""}, "not in channel"},
  };
  for (const Step& step : steps) {
    server.send(step.bytes);
    EXPECT_EQ(group.next(member, step.events.size()), step.events) << step.name;
    EXPECT_EQ(rosterText(client, ChannelId{4}), step.roster) << step.name;
  }
  // After ChannelClosed the roster is gone, so each request naming channel 4 is refused locally
  // with NotInChannel.
  EXPECT_EQ(client.sendChannelMessage(ChannelId{4}, Tag{0}, "x"), Result::NotInChannel);
  EXPECT_EQ(client.sendPeerMessage(ChannelId{4}, PeerId{3}, Tag{0}, "x"), Result::NotInChannel);
  EXPECT_EQ(client.leaveChannel(ChannelId{4}), Result::NotInChannel);

  // A create answer for channel 9: there is no member list, so the client is listed alone and
  // becomes master.
  server.send(raw({0x00, 11, 2, 1, 1, 5}) + "quiet" + u16(9));
  ASSERT_EQ(group.next(member, 1).size(), 1u);
  EXPECT_EQ(rosterText(client, ChannelId{9}), "quiet master=2 2:you") << "a created channel: its only member is master";
  // The server's leave answer that follows is reported as ChannelLeft rather than ChannelClosed,
  // because this client asked for it.
  ASSERT_EQ(client.leaveChannel(ChannelId{9}), Result::Ok);
  server.send(raw({0x00, 4, 3, 1, 9, 0}));
  EXPECT_EQ(group.next(member, 1), Events{"ChannelLeft channel=9"}) << "a leave it asked for";
  EXPECT_EQ(rosterText(client, ChannelId{9}), "not in channel");
  server.closeConnection();
  // A server close drops every roster along with the connection.
  EXPECT_EQ(group.next(member, 1), Events{"Disconnected closed by the server"});
  EXPECT_TRUE(client.channels().empty()) << "rosters end with the connection";
}

// Moves the client twice, once into a vector and once by assignment into a default-constructed
// client, and checks that its connection, peer ID, pending socket traffic and already returned
// events all survive.
TEST(ClientSession, AMovedClientKeepsItsConnectionAndTheEventsItHandedOut) {
  test::RawServer server;
  Client original(test::revision3());
  ASSERT_EQ(original.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_TRUE(server.accept());
  // Admission plus one channel message carrying "hi", so two events should come back.
  server.send(accepted + raw({0x21, 7, 9, 4, 0, 3, 0}) + "hi");

  std::span<const Event> events;
  // poll is called up to 200 times, 2 ms apart, until both events are in one returned span.
  for (int i = 0; i < 200 && events.size() < 2; ++i, std::this_thread::sleep_for(2ms))
    events = original.poll();
  ASSERT_EQ(events.size(), 2u);
  std::vector<Client> clients;
  clients.push_back(std::move(original));
  Client& moved = clients.back();
  // events was taken from the client before the move; reading its message text afterwards requires
  // the event storage, and the views into it, to move with the client.
  EXPECT_EQ(std::get<ChannelMessage>(events[1]).text(), "hi") << "views stay valid across the move";

  EXPECT_EQ(moved.state(), ClientState::Connected);
  EXPECT_EQ(moved.peerId(), PeerId{2});
  ASSERT_EQ(moved.setName("moved"), Result::Ok);
  moved.flush();
  // This server has not read the handshake yet, so it arrives ahead of the name request: three
  // bytes of frame and request head plus the five name bytes, hence the size plus 8.
  EXPECT_EQ(server.receive(handshakeBytes.size() + 8), handshakeBytes + raw({0x00, 6, 1}) + "moved");

  Client assigned;
  // Move assignment into a client that never connected; the server's close below must be seen
  // through it.
  assigned = std::move(moved);
  server.closeConnection();
  std::vector<std::string> ends;
  // Only Disconnected events are kept, and exactly one with this reason must arrive within 200
  // polls.
  for (int i = 0; i < 200 && ends.empty(); ++i, std::this_thread::sleep_for(2ms)) {
    for (const Event& event : assigned.poll()) {
      if (const auto* end = std::get_if<Disconnected>(&event))
        ends.push_back(end->text());
    }
  }
  EXPECT_EQ(ends, std::vector<std::string>{"closed by the server"});
}

}  // namespace
}  // namespace ostavin::client
