// The framing of TCP messages: header classes written and read, split and hostile input.

#include <gtest/gtest.h>

#include "ostavin/Frame.h"
#include "ostavin/IncomingStream.h"
#include "ostavin/OutgoingQueue.h"
#include "support/Bytes.h"

namespace ostavin::client {
namespace {

using test::raw;
using test::text;
using test::view;

// A size byte up to 253 is the size itself, 254 is followed by a 16-bit little-endian size, and
// 255 by a 32-bit one. The writer uses the 16-bit class only up to 65534, so 65535 already takes a
// six-byte header, and 70000 (0x11170) is written 70 11 01 00.
TEST(ClientFraming, WriterUsesTheShortestHeaderClass) {
  struct Case {
    std::size_t payloadSize;
    std::string header;
  };
  const Case cases[] = {
      {0, raw({0x2A, 0})},
      {253, raw({0x2A, 253})},
      {254, raw({0x2A, 254, 254, 0})},
      {65534, raw({0x2A, 254, 0xFE, 0xFF})},
      {65535, raw({0x2A, 255, 0xFF, 0xFF, 0, 0})},
      {70000, raw({0x2A, 255, 0x70, 0x11, 0x01, 0})},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh queue with a limit of 1 << 20 bytes, far above the largest frame here
    // (70006 bytes), so no push is refused.
    OutgoingQueue queue(16, 1 << 20);
    const std::string payload(c.payloadSize, 'x');
    ASSERT_TRUE(queue.push(0x2A, {view(payload)}));
    const std::string framed = text(queue.pending());
    EXPECT_EQ(framed, c.header + payload) << "payload of " << c.payloadSize;
  }
}

// The reader does not insist on the shortest class: a 16- or 32-bit size holding 3 or 0 is read
// like the one-byte form.
TEST(ClientFraming, ReaderAcceptsEveryHeaderClassForAnySize) {
  struct Case {
    const char* name;
    std::string framed;
    std::string payload;
  };
  const Case cases[] = {
      {"short", raw({0x90, 3}) + "abc", "abc"},
      {"16-bit size for a short payload", raw({0x90, 254, 3, 0}) + "abc", "abc"},
      {"32-bit size for a short payload", raw({0x90, 255, 3, 0, 0, 0}) + "abc", "abc"},
      {"empty, short", raw({0xB0, 0}), ""},
      {"empty, 16-bit", raw({0xB0, 254, 0, 0}), ""},
      {"empty, 32-bit", raw({0xB0, 255, 0, 0, 0, 0}), ""},
      {"253 bytes", raw({0x20, 253}) + std::string(253, 'p'), std::string(253, 'p')},
      {"300 bytes, 16-bit", raw({0x20, 254, 0x2C, 0x01}) + std::string(300, 'q'), std::string(300, 'q')},
      {"65535 bytes, 32-bit", raw({0x20, 255, 0xFF, 0xFF, 0, 0}) + std::string(65535, 'r'), std::string(65535, 'r')},
  };
  for (const Case& c : cases) {
    const std::string stream = c.framed + raw({0x99});  // a following byte must not be taken
    Frame frame;
    // The 1 << 17 bound (131072) lies above the largest frame here (6 + 65535 bytes), so only the
    // header decides the result.
    ASSERT_EQ(cutFrame(view(stream), 1 << 17, frame), CutResult::Complete) << c.name;
    EXPECT_EQ(frame.type, static_cast<std::uint8_t>(c.framed[0])) << c.name;
    EXPECT_EQ(text(frame.payload), c.payload) << c.name;
    // framedLength counts header and payload but not the trailing 0x99, and a caller advances by
    // it to reach the next message.
    EXPECT_EQ(frame.framedLength, c.framed.size()) << c.name;
  }
}

TEST(ClientFraming, MessageFedOneByteAtATimeCompletesOnceAtItsLastByte) {
  const std::string messages[] = {
      raw({0x21, 4}) + "data",
      raw({0x21, 254, 4, 0}) + "data",
      raw({0x21, 255, 4, 0, 0, 0}) + "data",
  };
  for (const std::string& message : messages) {
    IncomingStream stream(64);
    Frame frame;
    // Every byte but the last, including those inside a half-read 16- or 32-bit size, leaves the
    // stream Incomplete. The compact() between bytes must keep the unfinished message.
    for (std::size_t i = 0; i + 1 < message.size(); ++i) {
      ASSERT_EQ(stream.append(view(message.substr(i, 1))), 1u);
      ASSERT_EQ(stream.next(frame), CutResult::Incomplete) << "after byte " << i;
      stream.compact();
    }
    stream.append(view(message.substr(message.size() - 1)));
    ASSERT_EQ(stream.next(frame), CutResult::Complete);
    EXPECT_EQ(text(frame.payload), "data");
    // A second next() after Complete gets Incomplete, so a message is handed out only once.
    EXPECT_EQ(stream.next(frame), CutResult::Incomplete);
  }
}

TEST(ClientFraming, TwoMessagesAndHalfOfAThirdInOneReceive) {
  const std::string third = raw({0x30, 254, 6, 0}) + "thirds";
  IncomingStream stream(64);
  // One receive holds a 2-byte empty message, a 6-byte message, and the third message's 4-byte
  // header plus its first payload byte.
  stream.append(view(raw({0xB0, 0}) + raw({0x90, 4, 1, 0, 2, 0}) + third.substr(0, 5)));
  Frame first;
  Frame second;
  Frame frame;
  ASSERT_EQ(stream.next(first), CutResult::Complete);
  ASSERT_EQ(stream.next(second), CutResult::Complete);
  EXPECT_EQ(first.type, 0xB0);
  EXPECT_EQ(text(second.payload), raw({1, 0, 2, 0}));
  EXPECT_EQ(stream.next(frame), CutResult::Incomplete);
  stream.compact();
  // After compact() only those 5 bytes of the third message remain.
  EXPECT_EQ(stream.pending(), 5u);
  stream.append(view(third.substr(5)));
  ASSERT_EQ(stream.next(frame), CutResult::Complete);
  EXPECT_EQ(text(frame.payload), "thirds");
  EXPECT_EQ(stream.pending(), 0u);
}

TEST(ClientFraming, SizesTheBufferCannotHoldAreRejectedAsSoonAsTheHeaderIsRead) {
  constexpr std::size_t capacity = 1024;
  struct Case {
    const char* name;
    std::string bytes;
    CutResult expected;
  };
  // Until the whole header is read the size is unknown, so a partial header is Incomplete. Once it
  // is read, header plus payload is checked against the capacity: 4 + 0x03FC (1020) = 1024 fits
  // and waits, while 4 + 1021 = 1025 is TooLarge.
  const Case cases[] = {
      {"type byte alone", raw({0x20}), CutResult::Incomplete},
      {"16-bit size half read", raw({0x20, 254, 0xFF}), CutResult::Incomplete},
      {"32-bit size half read", raw({0x20, 255, 0xFF, 0xFF, 0xFF}), CutResult::Incomplete},
      {"32-bit size of 4 GiB - 1", raw({0x20, 255, 0xFF, 0xFF, 0xFF, 0xFF}), CutResult::TooLarge},
      {"16-bit size of 65535", raw({0x20, 254, 0xFF, 0xFF}), CutResult::TooLarge},
      {"fills the buffer exactly, not yet arrived", raw({0x20, 254, 0xFC, 0x03}), CutResult::Incomplete},
      {"one byte more than the buffer", raw({0x20, 254, 0xFD, 0x03}), CutResult::TooLarge},
  };
  for (const Case& c : cases) {
    IncomingStream stream(capacity);
    stream.append(view(c.bytes));
    Frame frame;
    EXPECT_EQ(stream.next(frame), c.expected) << c.name;
  }

  IncomingStream stream(capacity);
  const std::string whole = raw({0x20, 254, 0xFC, 0x03}) + std::string(capacity - 4, 'z');
  // append takes bytes only up to the capacity, so "more" is dropped and the frame filling all
  // 1024 bytes still completes.
  EXPECT_EQ(stream.append(view(whole + "more")), capacity) << "appends stop at the capacity";
  Frame frame;
  ASSERT_EQ(stream.next(frame), CutResult::Complete);
  EXPECT_EQ(frame.payload.size(), capacity - 4);
}

TEST(ClientFraming, QueueKeepsOrderAcrossCompactionAndRefusesPastItsLimit) {
  OutgoingQueue queue(8, 32);
  ASSERT_TRUE(queue.push(0x90, {view("0123456789")}));
  ASSERT_TRUE(queue.push(0x91, {view("ab"), view(""), view("cd")}));
  // The limit counts waiting bytes: 12 + 6 = 18, and 17 more would make 35. The second push joins
  // its three parts into one 4-byte payload, and the empty part adds nothing.
  EXPECT_FALSE(queue.push(0x92, {view(std::string(15, 'x'))})) << "18 + 17 bytes pass the limit of 32";
  EXPECT_EQ(queue.size(), 18u);
  queue.consume(12);
  // consume(12) removes the first message, so 6 + 17 = 23 bytes now fit under 32.
  ASSERT_TRUE(queue.push(0x92, {view(std::string(15, 'x'))}));
  EXPECT_EQ(text(queue.pending()), raw({0x91, 4}) + "abcd" + raw({0x92, 15}) + std::string(15, 'x'));
}

// The opening of a connection made again goes in front of the requests kept for it, whether the
// bytes already sent leave room there or what waits must move back (and the storage grow).
TEST(ClientFraming, QueuePutsBytesInFrontOfWhatWaits) {
  OutgoingQueue queue(8, 40);
  ASSERT_TRUE(queue.push(0x90, {view("0123456789")}));
  queue.consume(6);  // the header and 0123
  // consume(6) freed 6 bytes ahead of "456789", so the 4 bytes of "head" fit there.
  ASSERT_TRUE(queue.pushFront(view("head")));
  EXPECT_EQ(text(queue.pending()), "head456789");
  // Only 2 bytes are free in front now, so the 14 bytes go in by moving what waits.
  ASSERT_TRUE(queue.pushFront(view("opening of 14!")));
  EXPECT_EQ(text(queue.pending()), "opening of 14!head456789");
  // A refused pushFront leaves the queue unchanged.
  EXPECT_FALSE(queue.pushFront(view(std::string(17, 'x')))) << "24 + 17 bytes pass the limit of 40";
  EXPECT_EQ(queue.size(), 24u);
  OutgoingQueue empty(8, 40);
  ASSERT_TRUE(empty.pushFront(view("handshake")));
  // An empty part list still writes the header (type, size 0) after the bytes put in front.
  ASSERT_TRUE(empty.push(0x90, {}));
  EXPECT_EQ(text(empty.pending()), "handshake" + raw({0x90, 0}));
}

}  // namespace
}  // namespace ostavin::client
