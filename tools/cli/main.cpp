// ostavin-cli: a terminal chat through an Ostavin server, built on the client library.
// One loop waits on standard input and the connection together, so neither blocks the other.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Chat.h"
#include "Options.h"
#include "Screen.h"
#include "ostavin/Client.h"

namespace {

using namespace ostavin;
using Clock = std::chrono::steady_clock;

// The longest line that still fits a channel message the server can receive whole.
constexpr std::size_t longestLine = 65529;
// How long the end of input waits for queued messages to reach the server.
constexpr auto finishTimeout = std::chrono::seconds(3);

// Typed lines, cut out of whatever standard input delivers.
struct Input {
  std::string buffered;   // bytes read and not yet handed out as lines
  bool ended = false;     // standard input reached its end
  bool skipping = false;  // dropping the rest of an over-long line

  // Reads once; call only when poll() reported standard input readable.
  void read() {
    char chunk[4096];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
      ended = true;
      return;
    }
    buffered.append(chunk, static_cast<std::size_t>(count));
  }

  // The next whole line (the last one may lack its newline once input has ended).
  bool nextLine(std::string& line, cli::Screen& screen) {
    for (;;) {
      const std::size_t newline = buffered.find('\n');
      if (newline == std::string::npos) {
        if (buffered.size() > longestLine) {
          buffered.clear();
          skipping = true;
          screen.print(screen.paint(cli::Tone::Error, "! line too long, dropped"));
        }
        if (!ended || buffered.empty() || skipping) return false;
        line.swap(buffered);
        buffered.clear();
        return true;
      }
      line.assign(buffered, 0, newline);
      buffered.erase(0, newline + 1);
      if (!skipping) return true;
      skipping = false;
    }
  }

  bool hasLine() const { return buffered.find('\n') != std::string::npos || (ended && !buffered.empty()); }
};

int run(const cli::Options& options) {
  const bool color = options.color.value_or(::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr);
  cli::Screen screen(stdout, color);
  client::Client client;
  if (client.connect(options.host, options.port) != client::Result::Ok) {
    screen.print(screen.paint(cli::Tone::Error, "! cannot resolve " + options.host));
    return 1;
  }
  cli::Chat chat(client, screen, options);
  chat.start();

  Input input;
  bool finishing = false;
  Clock::time_point finishDeadline{};
  std::string line;
  while (!chat.ended()) {
    const bool wantInput = chat.readyForInput() && !input.ended && !input.hasLine() && !finishing;
    pollfd watched[2] = {{wantInput ? STDIN_FILENO : -1, POLLIN, 0},
                         {client.tcpDescriptor(), static_cast<short>(POLLIN | (client.wantsToWrite() ? POLLOUT : 0)), 0}};
    const auto due = std::min<std::chrono::milliseconds>(client.timeUntilDue(), std::chrono::milliseconds(500));
    ::poll(watched, 2, static_cast<int>(due.count()));
    if (watched[0].revents != 0) input.read();

    for (const client::Event& event : client.poll()) chat.handle(event);
    while (chat.readyForInput() && !chat.quitRequested() && input.nextLine(line, screen)) chat.type(line);
    client.flush();

    const bool inputDone = chat.quitRequested() || (input.ended && !input.hasLine() && chat.readyForInput());
    if (!finishing && !chat.ended() && inputDone) {
      finishing = client.finish() == client::Result::Ok;
      finishDeadline = Clock::now() + finishTimeout;
      if (!finishing) break;
    }
    if (finishing && Clock::now() > finishDeadline) {
      screen.print(screen.paint(cli::Tone::Error, "! the server did not take the last messages in time"));
      client.disconnect();
      return 1;
    }
  }
  return chat.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = cli::parseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "ostavin-cli: %s\n%s", error.c_str(), cli::usage);
    return 2;
  }
  if (options->help) {
    std::fputs(cli::usage, stdout);
    return 0;
  }
  return run(*options);
}
