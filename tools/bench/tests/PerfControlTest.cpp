/*
 * Tests PerfControl against two FIFOs that the fixture makes in a fresh temporary directory and
 * holds open in perf's place. open takes "CTL,ACK" and returns an empty string or an error text.
 * enable and disable write their command to the control FIFO. They succeed only when an
 * acknowledgement arrives on the other FIFO within the given nanoseconds.
 */
#include "PerfControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Clock.h"

namespace bench {
namespace {

// The test plays perf: it holds both FIFOs open for reading and writing, as perf stat does.
class PerfControlFifos : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/perf-control-XXXXXX";
    // mkdtemp fills in the Xs of pattern in place, so directory gets the name it made.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    control = directory + "/ctl";
    ack = directory + "/ack";
    ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(ack.c_str(), 0600), 0);
  }
  void TearDown() override {
    for (const int fd : {perfControl, perfAck})
      if (fd >= 0)
        close(fd);
    unlink(control.c_str());
    unlink(ack.c_str());
    rmdir(directory.c_str());
  }

  void startPerf() {
    // On Linux, opening a FIFO read-write does not wait for a partner, and it keeps both a reader
    // and a writer on each FIFO.
    perfControl = ::open(control.c_str(), O_RDWR | O_NONBLOCK);
    perfAck = ::open(ack.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(perfControl, 0);
    ASSERT_GE(perfAck, 0);
  }

  std::string commandsReceived() {
    char bytes[64];
    const ssize_t got = read(perfControl, bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }

  // As perf writes it: the text and its terminator.
  void acknowledge() { ASSERT_EQ(write(perfAck, "ack\n", 5), 5); }

  static constexpr std::uint64_t shortWait = 50 * nanosecondsPerMillisecond;
  std::string directory, control, ack;
  int perfControl = -1, perfAck = -1;
};

TEST_F(PerfControlFifos, TurnsCountingOnAndOffWithPerfsAnswers) {
  startPerf();
  PerfControl counter;
  ASSERT_EQ(counter.open(control + "," + ack), "");
  // The acknowledgement is written before the command and waits in the FIFO until enable reads it.
  acknowledge();
  EXPECT_TRUE(counter.enable(nanosecondsPerSecond));
  EXPECT_EQ(commandsReceived(), "enable\n");
  acknowledge();
  EXPECT_TRUE(counter.disable(nanosecondsPerSecond));
  EXPECT_EQ(commandsReceived(), "disable\n");
}

TEST_F(PerfControlFifos, WithoutAnAnswerTheCommandFails) {
  startPerf();
  PerfControl counter;
  ASSERT_EQ(counter.open(control + "," + ack), "");
  EXPECT_FALSE(counter.enable(shortWait)) << "no ack written";
  EXPECT_EQ(commandsReceived(), "enable\n");
  // These five bytes carry no terminator, and the text is not the acknowledgement.
  ASSERT_EQ(write(perfAck, "nack\n", 5), 5);
  EXPECT_FALSE(counter.disable(shortWait)) << "not an ack";
  close(perfAck);  // perf has gone: nobody will answer
  perfAck = -1;
  EXPECT_FALSE(counter.enable(nanosecondsPerSecond));
}

TEST_F(PerfControlFifos, OpeningTellsWhatIsWrong) {
  const struct {
    const char* name;
    bool perfRunning;
    std::string fifos;
    const char* error;
  } cases[] = {
      {"no perf reading the control FIFO", false, control + "," + ack, "is perf stat running with it?"},
      {"one path only", true, control, "--perf-control wants CTL,ACK"},
      {"no such control FIFO", true, directory + "/none," + ack, "No such file"},
      {"no such acknowledgement FIFO", true, control + "," + directory + "/none", "No such file"},
  };
  for (const auto& c : cases) {
    // Once started, perf's ends stay open until TearDown, so every later case sees perf running.
    if (c.perfRunning && perfControl < 0)
      startPerf();
    if (!c.perfRunning && perfControl >= 0)
      FAIL() << "the cases without perf come first";
    PerfControl counter;
    // The message calls open again only to show its text when the check fails.
    EXPECT_NE(counter.open(c.fifos).find(c.error), std::string::npos) << c.name << ": " << counter.open(c.fifos);
  }
}

}  // namespace
}  // namespace bench
