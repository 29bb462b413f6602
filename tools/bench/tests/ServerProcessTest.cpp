/*
 * Tests two readers of kernel text. listeningSocketInodes takes a TCP socket table and a port and
 * returns the inodes of the listening sockets bound to that port. stolenSeconds reads the steal
 * figure of the cpu summary line and turns ticks into seconds with the tick rate it is given.
 */
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Lines as the kernel writes them; 0x17EB is 6123, 0x18EB is 6379.
const std::string title =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// The st column is 0A for a listening socket and 01 for a connected one; the inode is the tenth
// column.
const std::string listening6123 = "   0: 0100007F:17EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
                                  "     0 41017 1 0000 100 0 0 10 0\n";
const std::string established6123 = "   1: 0100007F:17EB 0100007F:B2C4 01 00000000:00000000 00:00000000 00000000     0 "
                                    "       0 41023 1 0000 20 4 30 10 -1\n";
const std::string listening6379 = "   2: 00000000:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   105   "
                                  "     0 39000 1 0000 100 0 0 10 0\n";
const std::string listening6123v6 =
    "   0: 00000000000000000000000000000000:17EB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 52000 1 0000 100 0 0 10 0\n";
const std::string closingWithoutInode = "   3: 0100007F:17EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   "
                                        "  0        0 0 1 0000 100 0 0 10 0\n";

TEST(BenchServerProcess, FindsTheInodesOfListeningSocketsOnAPort) {
  struct Case {
    std::string name;
    std::string table;
    int port;
    std::vector<std::uint64_t> inodes;
  };
  // Only the port and the state pick a line: the local address may be anything, IPv4 or IPv6. The
  // first line is skipped as a title whatever it holds.
  const std::vector<Case> cases = {
      {"the listener, not the connection on the same port", title + established6123 + listening6123, 6123, {41017}},
      {"another port's listener", title + listening6379, 6123, {}},
      {"that port asked for", title + listening6123 + listening6379, 6379, {39000}},
      {"IPv6 addresses", title + listening6123v6, 6123, {52000}},
      {"inode 0 belongs to no process", title + closingWithoutInode, 6123, {}},
      {"the title alone", title, 6123, {}},
      {"a title that looks like a listener is skipped", listening6123, 6123, {}},
      {"a cut line", title + "   0: 0100007F:17EB 00000000:0000 0A\n", 6123, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listeningSocketInodes(c.table, c.port), c.inodes) << c.name;
}

TEST(BenchServerProcess, ReadsTheMachinesStolenTimeFromTheCpuLine) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> seconds;
  };
  // The first case gives 80430 ticks at 100 per second, so 804.30 seconds; in the second, a
  // summary line that follows a CPU's line yields nothing.
  const std::vector<Case> cases = {
      {"the eighth figure, in ticks", "cpu  3841788 401935 982002 1487950 7271 0 212827 80430 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n",
       804.30},
      {"the summary line only, not a CPU's", "cpu0 1 2 3 4 5 6 7 8 0 0\ncpu  1 2 3 4 5 6 7 900 0 0\n", std::nullopt},
      {"a line without steal", "cpu  1 2 3 4 5 6 7\n", std::nullopt},
      {"a figure that is not a number", "cpu  1 2 3 4 5 6 7 x 0 0\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> seconds = stolenSeconds(c.text, 100);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.name;
    if (seconds) {
      EXPECT_DOUBLE_EQ(*seconds, *c.seconds) << c.name;
    }
  }
  // A tick rate of 0 gives no figure at all.
  EXPECT_FALSE(stolenSeconds("cpu  1 2 3 4 5 6 7 8 0 0\n", 0)) << "no tick length, no figure";
}

}  // namespace
}  // namespace bench
