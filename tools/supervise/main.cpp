// ostavin-supervise: runs the Ostavin server as its child, hears what the server tells a service
// manager (READY, STATUS, WATCHDOG and the figures beside the status, src/net/ServiceNotify.h),
// and passes it on: to the Agones SDK when AGONES_SDK_HTTP_PORT is set, and as Prometheus text on
// --metrics. The server's log goes on as JSON lines when standard output is a pipe or a file (a
// pod's log), ServerLog.h. One thread, one poll loop; it exits with the server's status, and a
// server that failed is not reported as shut down. See Options.cpp.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MetricsEndpoint.h"
#include "MetricsText.h"
#include "Notification.h"
#include "Options.h"
#include "SdkExchange.h"
#include "SdkQueue.h"
#include "ServerChild.h"
#include "ServerEvents.h"
#include "ServerLog.h"
#include "log/Journal.h"

namespace ostavin::supervise {
namespace {

// The watchdog limit the server is given: it pings every half of it, every 2 s, which is within
// the 5 s health period that Agones checks by default and the fleet asks for
// (packaging/agones/fleet.yaml), with room for one late ping.
constexpr std::chrono::microseconds watchdogLimit{4'000'000};

// The signals that end the server: passed on to it, and we end when it has.
constexpr int forwardedSignals[] = {SIGTERM, SIGINT, SIGHUP};

void say(const std::string& line) { std::fprintf(stderr, "ostavin-supervise: %s\n", line.c_str()); }

// The server's program when the command line names none: beside ours (as in the container image
// and an installed package), else the PATH's.
std::vector<std::string> defaultServer() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<std::size_t>(length));
    path = path.substr(0, path.rfind('/') + 1) + "ostavin-server";
    if (::access(path.c_str(), X_OK) == 0)
      return {path};
  }
  return {"ostavin-server"};
}

std::optional<std::uint16_t> sdkPort(std::string& error) {
  const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  unsigned port = 0;
  const std::string_view view = text;
  const auto [end, failure] = std::from_chars(view.data(), view.data() + view.size(), port);
  if (failure != std::errc() || end != view.data() + view.size() || port == 0 || port > 65535)
    error = "AGONES_SDK_HTTP_PORT is not a port: " + std::string(view);
  return static_cast<std::uint16_t>(port);
}

// Whether the server ended as asked or on its own accord: exit status 0, or the signal we passed
// on to it. Anything else (a crash, a kill, an exit with an error) is a failure, which Agones must
// see as one: no /shutdown, and a container that exits with an error, so that the GameServer is
// marked Unhealthy and the fleet replaces it, its events showing why.
bool endedInOrder(int status, int forwarded) {
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == forwarded);
}

std::string howItEnded(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

// Ends this process as the server ended: the same exit code, or the same signal. A process that
// is PID 1 of its namespace is not ended by its own signal; it exits with the shell's code for it.
[[noreturn]] void endAsTheServerDid(int status) {
  if (WIFEXITED(status))
    std::exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  if (std::find(std::begin(forwardedSignals), std::end(forwardedSignals), signal) != std::end(forwardedSignals)) {
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
  }
  std::exit(128 + signal);
}

// Moves the call in progress on, and starts the next ones the queue has, until one is under way
// or none is left for now. A failure is said once, not at every retry.
void tellSdk(SdkQueue& sdk, SdkExchange& exchange, short revents, Clock::time_point now, std::string& lastFailure) {
  std::optional<SdkExchange::Outcome> outcome;
  if (exchange.busy())
    outcome = exchange.step(revents, now);
  for (;;) {
    if (outcome) {
      const SdkRequest& request = exchange.request();
      sdk.finished(request, outcome->succeeded, outcome->status, now);
      const std::string failure =
          outcome->succeeded ? "" : "Agones SDK: " + request.method() + " " + request.path() + ": " + outcome->failure;
      if (!failure.empty() && failure != lastFailure)
        say(failure + "; trying again");
      else if (failure.empty() && !lastFailure.empty())
        say("Agones SDK: answering again");
      lastFailure = failure;
    }
    if (exchange.busy())
      return;
    const std::optional<SdkRequest> request = sdk.take(now);
    if (!request)
      return;
    outcome = exchange.start(*request, now);
  }
}

int run(const Options& options) {
  std::string error;
  const std::optional<std::uint16_t> agones = sdkPort(error);
  if (!error.empty()) {
    say(error);
    return 2;
  }
  // Signals are read from a descriptor in the loop, never in a handler.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : forwardedSignals)
    sigaddset(&handled, signal);
  sigaddset(&handled, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  // A log reader that has gone is seen as EPIPE; the server gets the default back.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<ServerFigures> figures;  // from the server's last status line
  MetricsEndpoint metrics;
  if (options.metrics) {
    if (!metrics.listen(*options.metrics, error)) {
      say("cannot serve the metrics: " + error);
      return 2;
    }
    say("metrics on http://" + metrics.name() + "/metrics");
  }

  // A terminal gets the server's coloured lines, and the journal its own form from the server
  // itself, as without us; a pipe or a file (a container's log) gets JSON lines through us. For
  // Agones the log always comes through us: its lines say which channels the server holds.
  const bool logPipe = agones || (!::isatty(STDOUT_FILENO) && !isJournalStream(STDOUT_FILENO));
  ServerChild server;
  const std::vector<std::string> command = options.server.empty() ? defaultServer() : options.server;
  if (!server.start(command, watchdogLimit, logPipe, error)) {
    say("cannot start the server: " + error);
    return 127;
  }
  ServerLog serverLog(server.logOutput(), logPipe ? STDOUT_FILENO : -1);
  ServerEvents events;
  serverLog.heard = [&](std::string_view line) { events.line(line, Clock::now()); };
  const Clock::time_point started = Clock::now();
  metrics.text = [&](Clock::time_point now) {
    std::optional<LogFigures> fromLog;
    if (logPipe)
      fromLog = LogFigures{events.rooms().size(), events.counts()};
    return metricsText(figures, std::chrono::duration_cast<std::chrono::milliseconds>(now - started), fromLog);
  };

  SdkQueue sdk;
  std::optional<SdkExchange> exchange;
  if (agones) {
    exchange.emplace(*agones);
    say("telling the Agones SDK on port " + std::to_string(*agones));
  }
  std::string lastFailure;  // said once, not at every retry
  std::optional<int> serverStatus;
  int forwarded = 0;  // the last signal passed on to the server

  for (;;) {
    Clock::time_point now = Clock::now();
    if (serverStatus && !endedInOrder(*serverStatus, forwarded)) {
      say("the server " + howItEnded(*serverStatus) + "; not reporting a shutdown, so that it is seen as a failure");
      serverLog.finish(std::chrono::milliseconds(1000));
      endAsTheServerDid(*serverStatus);
    }
    if (serverStatus && (!agones || (sdk.settled(now) && !exchange->busy()))) {
      serverLog.finish(std::chrono::milliseconds(1000));
      endAsTheServerDid(*serverStatus);
    }

    std::vector<pollfd> watches{{signals, POLLIN, 0},
                                {server.notifySocket(), POLLIN, 0},
                                {serverLog.wantsInput() ? serverLog.input() : -1, POLLIN, 0},
                                {serverLog.wantsOutput() ? serverLog.output() : -1, POLLOUT, 0}};
    if (options.metrics)
      metrics.watch(watches);
    const std::size_t exchangeWatch = watches.size();
    std::optional<Clock::time_point> due = options.metrics ? metrics.due() : std::nullopt;
    if (const std::optional<Clock::time_point> settling = events.due())
      due = due ? std::min(*due, *settling) : *settling;
    if (agones && exchange->busy()) {
      watches.push_back(exchange->watch());
      due = due ? std::min(*due, exchange->deadline()) : exchange->deadline();
    } else if (agones) {
      watches.push_back({-1, 0, 0});  // keeps the index; poll passes over a negative descriptor
      if (const std::optional<Clock::time_point> next = sdk.due(now))
        due = due ? std::min(*due, *next) : *next;
    }
    int wait = -1;
    if (due)
      wait = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count(), 0, 60'000));
    if (::poll(watches.data(), watches.size(), wait) < 0 && errno != EINTR) {
      say(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    now = Clock::now();
    if (watches[2].revents != 0)
      serverLog.read(std::chrono::system_clock::now());
    if (watches[3].revents != 0)
      serverLog.write();
    events.settle(now);
    sdk.rooms(events.rooms());

    // What the server said, before how it ended: its last figures count.
    while (std::optional<std::string> datagram = server.receive()) {
      const Notification notification = readNotification(*datagram);
      if (notification.figures) {
        figures = notification.figures;
        sdk.count(figures->peers);
        events.counted(figures->channels);
        sdk.rooms(events.rooms());
      }
      if (notification.ready)
        sdk.ready();
      if (notification.watchdog)
        sdk.health();
    }
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == sizeof info) {
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal != SIGCHLD) {
        if (!serverStatus) {
          ::kill(server.pid(), signal);
          forwarded = signal;
        }
        continue;
      }
      // Reap every child: as PID 1 of a container, orphans of the server come to us too.
      int status = 0;
      pid_t ended = 0;
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == server.pid()) {
          serverStatus = status;
          if (endedInOrder(status, forwarded))
            sdk.shutdown(now);
        }
      }
    }
    if (options.metrics)
      metrics.handle(watches, now);
    if (agones)
      tellSdk(sdk, *exchange, watches[exchangeWatch].revents, now, lastFailure);
  }
}

}  // namespace
}  // namespace ostavin::supervise

int main(int argc, char** argv) {
  using namespace ostavin::supervise;
  std::string error;
  const std::optional<Options> options = parseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "ostavin-supervise: %s\n%s", error.c_str(), usage);
    return 2;
  }
  if (options->help) {
    std::fputs(usage, stdout);
    return 0;
  }
  return run(*options);
}
