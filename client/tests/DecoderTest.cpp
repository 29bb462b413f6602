// What each message from the server becomes, including malformed ones a broken server sends.

#include <gtest/gtest.h>

#include "ostavin/Decoder.h"
#include "support/Bytes.h"
#include "support/EventText.h"

namespace ostavin::client {
namespace {

using test::describe;
using test::raw;
using test::u16;
using test::view;

// Shared by the TCP and datagram tests: type is the message type passed to decodeMessage, while
// datagrams carry their type inside the payload and leave this field 0.
struct Case {
  const char* name;
  int type;
  std::string payload;
  std::string expected;
};

// Each case decodes one payload and compares its describe() text. Malformed payloads, such as a
// created-channel answer that carries members or a leave refusal, come back as UnknownMessage with
// the whole payload kept.
TEST(ClientDecoder, MessagesOverTcp) {
  const std::string banner = "Ostavin server build 7 (Linux/ARMv6)";
  // The banner runs to the end of the payload, so its spaces, parentheses and slash pass through
  // unchanged.
  const Case cases[] = {
      {"accepted", 0x00, raw({0, 1, 5, 0}) + banner, "Connected peer=5 banner=\"" + banner + "\""},
      {"server full", 0x00, raw({0, 0}) + "Server is full", "ConnectRefused \"Server is full\""},
      {"name set", 0x00, raw({1, 1, 5}) + "alice", "NameSet \"alice\""},
      {"blank name refused", 0x00, raw({1, 0, 0}) + "Can't set a blank name",
       "RequestRefused SetName subject=\"\" error=\"Can't set a blank name\""},
      {"name taken", 0x00, raw({1, 0, 3}) + "bob" + "Name already taken in channel lobby",
       "RequestRefused SetName subject=\"bob\" error=\"Name already taken in channel lobby\""},
      {"join refused", 0x00, raw({2, 0, 5}) + "lobby" + "You are in this channel already",
       "RequestRefused JoinChannel subject=\"lobby\" error=\"You are in this channel already\""},
      {"channel created", 0x00, raw({2, 1, 1, 5}) + "lobby" + u16(3),
       "ChannelJoined channel=3 \"lobby\" created members=[]"},
      {"channel joined", 0x00,
       raw({2, 1, 0, 5}) + "lobby" + u16(3) + u16(0) + raw({1, 5}) + "alice" + u16(2) + raw({0, 0}),
       "ChannelJoined channel=3 \"lobby\" joined members=[0:\"alice\"* 2:\"\"]"},
      {"channel left", 0x00, raw({3, 1}) + u16(7), "ChannelLeft channel=7"},
      {"empty list", 0x00, raw({4, 1}), "ChannelList []"},
      {"list", 0x00, raw({4, 1}) + u16(2) + raw({1}) + "x" + u16(300) + raw({2}) + "zz",
       "ChannelList [\"x\":2 \"zz\":300]"},
      {"member update", 0x90, u16(1) + u16(4) + raw({1}) + "carol",
       "MemberUpdate channel=1 peer=4 master=1 name=\"carol\""},
      {"member update, empty name", 0x90, u16(1) + u16(4) + raw({0}),
       "MemberUpdate channel=1 peer=4 master=0 name=\"\""},
      {"member left", 0x90, u16(1) + u16(4), "MemberLeft channel=1 peer=4"},
      {"heartbeat", 0xB0, "", "Heartbeat"},
      {"channel message", 0x2A, raw({7, 3, 0, 5, 0}), "ChannelMessage tcp low=10 tag=7 channel=3 sender=5 data=\"\""},
      {"peer message", 0x3F, raw({9}) + u16(2) + u16(300) + "hi",
       "PeerMessage tcp low=15 tag=9 channel=2 sender=300 data=\"hi\""},
      // What no server of this protocol sends comes out as UnknownMessage.
      {"empty response", 0x00, "", "UnknownMessage tcp type=00 payload=\"\""},
      {"connect without ID", 0x00, raw({0, 1, 5}), "UnknownMessage tcp type=00 payload=\"\\x00\\x01\\x05\""},
      {"unknown status", 0x00, raw({1, 2, 0}), "UnknownMessage tcp type=00 payload=\"\\x01\\x02\\x00\""},
      {"unknown response code", 0x00, raw({9, 1}), "UnknownMessage tcp type=00 payload=\"\\x09\\x01\""},
      {"leave has no refusal", 0x00, raw({3, 0, 1, 0}), "UnknownMessage tcp type=00 payload=\"\\x03\\x00\\x01\\x00\""},
      {"name length past the end", 0x00, raw({1, 1, 9}) + "abc",
       "UnknownMessage tcp type=00 payload=\"\\x01\\x01\\x09abc\""},
      {"refusal subject past the end", 0x00, raw({2, 0, 200}) + "x",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x00\\xC8x\""},
      {"join without channel ID", 0x00, raw({2, 1, 1, 1}) + "x",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x01\\x01\\x01x\""},
      {"created with members", 0x00, raw({2, 1, 1, 1}) + "x" + u16(0) + u16(1) + raw({0, 0}),
       "UnknownMessage tcp type=00 payload=\"\\x02\\x01\\x01\\x01x\\x00\\x00\\x01\\x00\\x00\\x00\""},
      {"member entry cut short", 0x00, raw({2, 1, 0, 1}) + "x" + u16(0) + u16(1) + raw({0, 4}) + "ab",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x01\\x00\\x01x\\x00\\x00\\x01\\x00\\x00\\x04ab\""},
      {"list entry cut short", 0x00, raw({4, 1, 1}), "UnknownMessage tcp type=00 payload=\"\\x04\\x01\\x01\""},
      {"notice of 3 bytes", 0x90, raw({1, 0, 4}), "UnknownMessage tcp type=90 payload=\"\\x01\\x00\\x04\""},
      {"heartbeat with payload", 0xB0, "x", "UnknownMessage tcp type=B0 payload=\"x\""},
      {"relayed message of 4 bytes", 0x20, raw({7, 3, 0, 5}),
       "UnknownMessage tcp type=20 payload=\"\\x07\\x03\\x00\\x05\""},
      {"type 0x05", 0x05, raw({1, 1, 0}), "UnknownMessage tcp type=05 payload=\"\\x01\\x01\\x00\""},
      {"type 0x41", 0x41, "", "UnknownMessage tcp type=41 payload=\"\""},
  };
  for (const Case& c : cases) {
    // The table holds type as int for readability; the cast keeps the single byte the decoder
    // takes.
    EXPECT_EQ(describe(decodeMessage(static_cast<std::uint8_t>(c.type), view(c.payload))), c.expected) << c.name;
  }
}

// Revision 4 changes the Connect answer (the key behind the peer ID) and adds ChannelState; the
// same bytes under revision 3 read as they always did.
TEST(ClientDecoder, MessagesOfRevision4AndTheSameBytesUnderRevision3) {
  const std::string key = "0123456789abcdef";  // printable, so that the lines below stay readable
  // four and three hold the expected text for the same payload under each revision.
  struct Revision4Case {
    const char* name;
    std::string payload;
    std::string four;
    std::string three;
  };
  // Under revision 4, the 16 bytes after the peer ID are the session key and the rest is the
  // banner; under 3 all of them are banner. A fifteen-byte tail is therefore too short under 4 but
  // a valid banner under 3, and status 2 and ChannelState decode only under 4.
  const Revision4Case cases[] = {
      {"new session", raw({0, 1, 5, 0}) + key + "banner", "Connected peer=5 banner=\"banner\"",
       "Connected peer=5 banner=\"0123456789abcdefbanner\""},
      {"session taken back", raw({0, 2, 5, 0}) + key + "banner", "Resumed peer=5 name=\"\"",
       "UnknownMessage tcp type=00 payload=\"\\x00\\x02\\x05\\x000123456789abcdefbanner\""},
      {"refused", raw({0, 0}) + "No such session", "ConnectRefused \"No such session\"",
       "ConnectRefused \"No such session\""},
      {"an answer cut inside the key", raw({0, 1, 5, 0}) + "0123456789abcde",
       "UnknownMessage tcp type=00 payload=\"\\x00\\x01\\x05\\x000123456789abcde\"",
       "Connected peer=5 banner=\"0123456789abcde\""},
      {"unknown status", raw({0, 3, 5, 0}) + key,
       "UnknownMessage tcp type=00 payload=\"\\x00\\x03\\x05\\x000123456789abcdef\"",
       "UnknownMessage tcp type=00 payload=\"\\x00\\x03\\x05\\x000123456789abcdef\""},
      {"channel state", raw({2, 3, 1}) + "L" + u16(4) + u16(0) + raw({1, 1}) + "a" + u16(2) + raw({0, 1}) + "b",
       "ChannelState channel=4 \"L\" members=[0:\"a\"* 2:\"b\"]",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x03\\x01L\\x04\\x00\\x00\\x00\\x01\\x01a\\x02\\x00\\x00\\x01b\""},
      {"channel state without an ID", raw({2, 3, 1}) + "L" + raw({4}),
       "UnknownMessage tcp type=00 payload=\"\\x02\\x03\\x01L\\x04\"",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x03\\x01L\\x04\""},
      {"channel state with a member cut short", raw({2, 3, 1}) + "L" + u16(4) + u16(0) + raw({1, 5}) + "ali",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x03\\x01L\\x04\\x00\\x00\\x00\\x01\\x05ali\"",
       "UnknownMessage tcp type=00 payload=\"\\x02\\x03\\x01L\\x04\\x00\\x00\\x00\\x01\\x05ali\""},
      {"requests answer as ever", raw({1, 1, 3}) + "ann", "NameSet \"ann\"", "NameSet \"ann\""},
  };
  for (const Revision4Case& c : cases) {
    // The revision is passed explicitly, so each payload is checked under both rules.
    EXPECT_EQ(describe(decodeMessage(0x00, view(c.payload), Revision::Four)), c.four) << c.name;
    EXPECT_EQ(describe(decodeMessage(0x00, view(c.payload), Revision::Three)), c.three) << c.name;
  }
  const std::string answer = raw({0, 1, 5, 0}) + key + "banner";
  // Under 4 the key comes out in sessionKey; under 3 that field stays empty instead of taking
  // those bytes.
  EXPECT_EQ(test::text(std::get<Connected>(decodeMessage(0x00, view(answer), Revision::Four)).sessionKey), key);
  EXPECT_TRUE(std::get<Connected>(decodeMessage(0x00, view(answer), Revision::Three)).sessionKey.empty());
}

// decodeClosing accepts only type 0xC0 with at least a reason byte; any other type, or no reason
// byte, gives nullopt. A reason outside the known set, such as 200, maps to unknown, and missing
// text is empty.
TEST(ClientDecoder, Closing) {
  struct ClosingCase {
    const char* name;
    int type;
    std::string payload;
    std::string expected;  // reason and text, or "none" when it is no Closing
  };
  const ClosingCase cases[] = {
      {"timed out", 0xC0, raw({1}) + "Timed out", "timed out: Timed out"},
      {"no such session", 0xC0, raw({8}) + "No such session", "no such session: No such session"},
      {"no text", 0xC0, raw({7}), "shutting down: "},
      {"a later reason", 0xC0, raw({200}) + "?", "unknown: ?"},
      {"no reason byte", 0xC0, "", "none"},
      {"another type", 0xC1, raw({1}) + "Timed out", "none"},
      {"a response", 0x00, raw({1}) + "Timed out", "none"},
  };
  for (const ClosingCase& c : cases) {
    const std::optional<Closing> closing = decodeClosing(static_cast<std::uint8_t>(c.type), view(c.payload));
    // Renders the reason name and text, or "none" for nullopt, so every case compares a single
    // string.
    EXPECT_EQ(closing ? std::string(toString(closing->reason)) + ": " + std::string(closing->text) : "none", c.expected)
        << c.name;
  }
  // decodeMessage has no event for 0xC0; a Closing is read only through decodeClosing.
  EXPECT_EQ(describe(decodeMessage(0xC0, view(raw({1}) + "x"), Revision::Four)),
            "UnknownMessage tcp type=C0 payload=\"\\x01x\"")
      << "not an event of its own";
}

// A datagram's first byte is its type, so an UnknownMessage payload includes it ("\xA0\x05" for
// the short reply), unlike the TCP cases where the type is separate. describe prints printable
// bytes as text, so 0x42 shows as B and the leading 0x20 as a space.
TEST(ClientDecoder, Datagrams) {
  const Case cases[] = {
      {"registration reply", 0, raw({0xA0, 5, 0}) + "tokn", "UdpRegistered peer=5 token=\"tokn\""},
      {"channel datagram", 0, raw({0x21, 7, 3, 0, 5, 0, 0x10, 0x11}),
       "ChannelMessage udp low=1 tag=7 channel=3 sender=5 data=\"\\x10\\x11\""},
      {"peer datagram", 0, raw({0x30, 7, 3, 0, 5, 0, 0x42}),
       "PeerMessage udp low=0 tag=7 channel=3 sender=5 data=\"B\""},
      {"empty", 0, "", "UnknownMessage udp type=00 payload=\"\""},
      {"reply of 2 bytes", 0, raw({0xA0, 5}), "UnknownMessage udp type=A0 payload=\"\\xA0\\x05\""},
      {"relayed of 5 bytes", 0, raw({0x20, 7, 3, 0, 5}),
       "UnknownMessage udp type=20 payload=\" \\x07\\x03\\x00\\x05\""},
      {"keep-alive type", 0, raw({0x90, 0, 0}), "UnknownMessage udp type=90 payload=\"\\x90\\x00\\x00\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(decodeDatagram(view(c.payload))), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostavin::client
