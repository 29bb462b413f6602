// ostavin-cli: a terminal chat through an Ostavin server, built on the client library.
// One loop waits on standard input and the connection together, so neither blocks the other.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "Chat.h"
#include "LineEditor.h"
#include "Options.h"
#include "Screen.h"
#include "TerminalText.h"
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
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
      return;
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
        if (!ended || buffered.empty() || skipping)
          return false;
        line.swap(buffered);
        buffered.clear();
        return true;
      }
      line.assign(buffered, 0, newline);
      buffered.erase(0, newline + 1);
      if (!skipping)
        return true;
      skipping = false;
    }
  }

  bool hasLine() const { return buffered.find('\n') != std::string::npos || (ended && !buffered.empty()); }
};

// --probe: one connection, the handshake, and a verdict within a bounded time.
int probe(const cli::Options& options) {
  constexpr auto limit = std::chrono::seconds(2);
  const std::string where = options.host + ":" + std::to_string(options.port);
  client::Client client({.connectTimeout = limit, .handshakeTimeout = limit});
  if (const client::Result result = client.connect(options.host, options.port); result != client::Result::Ok) {
    std::printf("not ready: %s: %s\n", where.c_str(), client::toString(result));
    return 1;
  }
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd watched{client.tcpDescriptor(), static_cast<short>(POLLIN | (client.wantsToWrite() ? POLLOUT : 0)), 0};
    ::poll(&watched, 1, 50);
    for (const client::Event& event : client.poll()) {
      if (const auto* connected = std::get_if<client::Connected>(&event)) {
        std::printf("ready: %s admitted this probe as peer %u (%s)\n", where.c_str(), client::number(connected->peerId),
                    cli::printable(connected->banner).c_str());
        client.disconnect();
        return 0;
      }
      if (const auto* refused = std::get_if<client::ConnectRefused>(&event)) {
        std::printf("not ready: %s refused the handshake: %s\n", where.c_str(),
                    cli::printable(refused->reason).c_str());
        return 1;
      }
      if (const auto* end = std::get_if<client::Disconnected>(&event)) {
        std::printf("not ready: %s: %s\n", where.c_str(), end->text());
        return 1;
      }
    }
  }
  std::printf("not ready: %s: no answer within %lld s\n", where.c_str(), static_cast<long long>(limit.count()));
  return 1;
}

int run(const cli::Options& options) {
  const bool color = options.color.value_or(::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr);
  cli::Screen screen(stdout, color);
  // With --reconnect the library takes a lost session back by itself (or starts a new one).
  client::Client client({.reconnect = options.reconnect});
  if (client.connect(options.host, options.port) != client::Result::Ok) {
    screen.print(screen.paint(cli::Tone::Error, "! cannot resolve " + options.host));
    return 1;
  }
  cli::Chat chat(client, screen, options);
  chat.start();

  // On a terminal, a line editor keeps the typed text below what is printed; piped input is
  // read as lines, as it comes.
  std::optional<cli::LineEditor> editor;
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    editor.emplace("> ");
    screen.beforePrint = [&] { editor->hide(); };
    screen.afterPrint = [&] { editor->show(); };
  }
  Input input;
  const auto inputEnded = [&] { return editor ? editor->ended() : input.ended; };
  const auto hasLine = [&] { return editor ? editor->hasLine() : input.hasLine(); };
  bool finishing = false;
  Clock::time_point finishDeadline{};
  std::string line;
  while (!chat.ended()) {
    // The editor reads keys whenever they come; piped lines are read only when they can be used.
    const bool wantInput = !inputEnded() && !finishing && (editor || (chat.readyForInput() && !hasLine()));
    pollfd watched[2] = {
        {wantInput ? STDIN_FILENO : -1, POLLIN, 0},
        {client.tcpDescriptor(), static_cast<short>(POLLIN | (client.wantsToWrite() ? POLLOUT : 0)), 0}};
    auto due = std::min<std::chrono::milliseconds>(client.timeUntilDue(), std::chrono::milliseconds(500));
    if (chat.waitingToRetry()) {
      due = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(chat.retryAt() - Clock::now()),
                       std::chrono::milliseconds(0), due);
    }
    ::poll(watched, 2, static_cast<int>(due.count()));
    if (watched[0].revents != 0)
      editor ? editor->read() : input.read();
    if (chat.waitingToRetry() && Clock::now() >= chat.retryAt())
      chat.retry();

    for (const client::Event& event : client.poll())
      chat.handle(event);
    while (chat.readyForInput() && !chat.quitRequested() &&
           (editor ? editor->nextLine(line) : input.nextLine(line, screen))) {
      chat.type(line);
    }
    client.flush();

    const bool inputDone =
        chat.quitRequested() || (inputEnded() && !hasLine() && (chat.readyForInput() || chat.reconnecting()));
    if (!finishing && !chat.ended() && inputDone) {
      if (chat.waitingToRetry() || client.state() == client::ClientState::Idle)
        break;
      finishing = client.finish() == client::Result::Ok;
      finishDeadline = Clock::now() + finishTimeout;
      if (!finishing)
        break;
    }
    if (finishing && Clock::now() > finishDeadline) {
      screen.print(screen.paint(cli::Tone::Error, "! the server did not take the last messages in time"));
      client.disconnect();
      return 1;
    }
  }
  if (editor)
    std::fputs("\n", stdout);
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
  if (options->probe)
    return probe(*options);
  return run(*options);
}
