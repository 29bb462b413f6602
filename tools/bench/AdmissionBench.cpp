// ostavin-admission-bench: do clients that send their handshake at once still get in while
// others hold the pending slots with silent connections and churn through them with connections
// that close at once? One thread, non-blocking sockets and epoll, no SFML.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostavin/Wire.h>

#include "Clock.h"

using bench::monotonicNanoseconds;
using bench::nanosecondsPerMillisecond;
using bench::nanosecondsPerSecond;
namespace wire = ostavin::wire;

namespace {

constexpr std::uint64_t answerWait = nanosecondsPerSecond;         // a prompt client's patience
constexpr std::uint64_t churnConnectWait = nanosecondsPerSecond;   // then a churn connect is given up
constexpr std::uint64_t setupWait = 2 * nanosecondsPerSecond;      // for the silent connections
constexpr std::uint64_t warmUp = 200 * nanosecondsPerMillisecond;  // churn runs before the first prompt client
constexpr std::uint64_t sweepEvery = 10 * nanosecondsPerMillisecond;
constexpr std::uint64_t iterationLimit = 50'000'000;  // the loop is bounded by time; this is a backstop
constexpr std::size_t burstLimit = 256;               // connects started per pass, so events get their turn
constexpr std::size_t answerBuffer = 1024;            // the Connect answer is a header, 4 bytes and a banner
constexpr int eventBatch = 1024;
constexpr double goalPercent = 90.0;

struct Options {
  std::string host = "127.0.0.1";
  int port = ostavin::wire::port;
  int silent = 15;
  double rate = 5000;
  int prompt = 200;
  double duration = 3.0;
  int inFlight = 512;
  bool reset = false;
  bool reopen = true;
  bool json = false;
};

const char* usage = "usage: ostavin-admission-bench [options]\n"
                    "  --host ADDRESS    server IPv4 address (127.0.0.1)\n"
                    "  --port PORT       server port (6123)\n"
                    "  --silent N        connections that never send their handshake, held open (15)\n"
                    "  --rate R          churn: connections a second that close as soon as they are up (5000)\n"
                    "  --prompt M        clients that send the handshake at once, spread over the run (200)\n"
                    "  --duration S      seconds of churn; 1 s more for the last answers (3)\n"
                    "  --in-flight K     churn connects under way at most (512)\n"
                    "  --reset           churn connections close with a reset instead of a FIN\n"
                    "  --no-reopen       do not replace silent connections that the server closes\n"
                    "  --json            print the summary as one JSON object\n";

template <typename Number>
bool parseNumber(std::string_view text, Number& out) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && at == end;
}

// The options, or an error message in `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--json") {
      options.json = true;
      continue;
    }
    if (name == "--reset") {
      options.reset = true;
      continue;
    }
    if (name == "--no-reopen") {
      options.reopen = false;
      continue;
    }
    if (i + 1 >= argc) {
      error = "unknown option or missing value: " + std::string(name);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--host")
      options.host = std::string(value);
    else if (name == "--port")
      ok = parseNumber(value, options.port) && options.port > 0 && options.port < 65536;
    else if (name == "--silent")
      ok = parseNumber(value, options.silent) && options.silent >= 0 && options.silent <= 1000;
    else if (name == "--rate")
      ok = parseNumber(value, options.rate) && options.rate >= 0 && options.rate <= 200000;
    else if (name == "--prompt")
      ok = parseNumber(value, options.prompt) && options.prompt >= 1 && options.prompt <= 10000;
    else if (name == "--duration")
      ok = parseNumber(value, options.duration) && options.duration >= 0.5 && options.duration <= 60;
    else if (name == "--in-flight")
      ok = parseNumber(value, options.inFlight) && options.inFlight >= 1 && options.inFlight <= 20000;
    else {
      error = "unknown option: " + std::string(name);
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + std::string(name) + ": " + std::string(value);
      return std::nullopt;
    }
  }
  return options;
}

std::uint64_t tagOf(std::uint32_t kind, std::uint32_t index) { return (std::uint64_t{kind} << 32) | index; }
constexpr std::uint32_t churnKind = 1, promptKind = 2, silentKind = 3;

// Starts a non-blocking connect. Returns the socket, -1 with errno on failure; `up` says whether
// the connection is already established (loopback connects often are).
int startConnect(const sockaddr_in& address, bool& up) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    up = true;
    return fd;
  }
  if (errno == EINPROGRESS) {
    up = false;
    return fd;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

int socketError(int fd) {
  int status = 0;
  socklen_t length = sizeof status;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0)
    return errno;
  return status;
}

// A reset skips TIME_WAIT on our side, for runs that would otherwise run out of ports.
void closeWithReset(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

enum class Outcome { Pending, Admitted, Refused, Closed, TimedOut, ConnectFailed, Unexpected };

struct Prompt {
  int fd = -1;
  std::uint64_t startAt = 0;  // scheduled start, from the run's start
  std::uint64_t started = 0;  // when connect was called
  bool connecting = false;
  std::size_t handshakeSent = 0;
  std::size_t received = 0;
  std::uint8_t answer[answerBuffer];
  Outcome outcome = Outcome::Pending;
  std::uint64_t admittedAfter = 0;
};

struct ChurnSlot {
  int fd = -1;
  std::uint64_t started = 0;
};

struct Counts {
  std::uint64_t churnStarted = 0, churnCompleted = 0, churnFailed = 0, churnTimedOut = 0, churnSkipped = 0;
  std::string churnFirstError;
  std::uint64_t silentDropped = 0, silentReopenFailed = 0;
};

class AdmissionRun {
public:
  AdmissionRun(const Options& options, const sockaddr_in& address, int epoll)
      : options(options), address(address), epoll(epoll), churn(static_cast<std::size_t>(options.inFlight)),
        prompts(static_cast<std::size_t>(options.prompt)) {
    for (std::size_t i = churn.size(); i > 0; --i)
      freeChurn.push_back(static_cast<std::uint32_t>(i - 1));
  }

  ~AdmissionRun() {
    for (int fd : silent)
      if (fd >= 0)
        close(fd);
    for (ChurnSlot& slot : churn)
      if (slot.fd >= 0)
        close(slot.fd);
    for (Prompt& prompt : prompts)
      if (prompt.fd >= 0)
        close(prompt.fd);
  }

  // Opens the silent connections and waits until all are up; an error message on failure.
  std::string openSilent() {
    silent.assign(static_cast<std::size_t>(options.silent), -1);
    for (std::size_t i = 0; i < silent.size(); ++i) {
      bool up = false;
      silent[i] = startConnect(address, up);
      if (silent[i] < 0)
        return std::string("connect: ") + std::strerror(errno);
      if (!watch(silent[i], tagOf(silentKind, static_cast<std::uint32_t>(i)), EPOLLOUT))
        return "epoll_ctl failed";
    }
    std::size_t waiting = silent.size();
    std::vector<bool> done(silent.size(), false);
    const std::uint64_t deadline = monotonicNanoseconds() + setupWait;
    epoll_event events[eventBatch];
    while (waiting > 0) {
      const std::uint64_t now = monotonicNanoseconds();
      if (now >= deadline)
        return "the silent connections did not come up within 2 s";
      const int ready =
          epoll_wait(epoll, events, eventBatch, static_cast<int>((deadline - now) / nanosecondsPerMillisecond) + 1);
      for (int e = 0; e < ready; ++e) {
        const std::uint32_t index = static_cast<std::uint32_t>(events[e].data.u64);
        if (done[index])
          continue;
        if (const int status = socketError(silent[index]); status != 0)
          return "connect to " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(status);
        done[index] = true;
        --waiting;
        // From now on only the server's closing matters.
        rewatch(silent[index], tagOf(silentKind, index), EPOLLIN | EPOLLRDHUP);
      }
    }
    return {};
  }

  void run() {
    const std::uint64_t spread = std::max<std::uint64_t>(duration() > warmUp ? duration() - warmUp : 0, 1);
    for (std::size_t i = 0; i < prompts.size(); ++i)
      prompts[i].startAt = std::min(warmUp, duration() / 2) + spread * i / prompts.size();
    start = monotonicNanoseconds();
    const std::uint64_t churnEnd = start + duration();
    const std::uint64_t hardEnd = churnEnd + answerWait + 100 * nanosecondsPerMillisecond;
    std::uint64_t lastSweep = start;
    std::size_t nextPrompt = 0;
    epoll_event events[eventBatch];
    for (std::uint64_t iteration = 0; iteration < iterationLimit; ++iteration) {
      const std::uint64_t now = monotonicNanoseconds();
      if (now >= hardEnd)
        break;
      bool behind = false;
      if (now < churnEnd)
        behind = startDueChurn(now);
      for (std::size_t burst = 0; nextPrompt < prompts.size() && burst < burstLimit; ++burst) {
        if (start + prompts[nextPrompt].startAt > now)
          break;
        startPrompt(nextPrompt++, now);
      }
      if (now - lastSweep >= sweepEvery) {
        sweep(now);
        lastSweep = now;
      }
      if (now >= churnEnd && nextPrompt == prompts.size() && promptsOpen == 0)
        break;
      const int ready = epoll_wait(epoll, events, eventBatch, behind ? 0 : 1);
      for (int e = 0; e < ready; ++e)
        handle(events[e]);
    }
    // Whoever is still waiting has had its time; churn connects still under way just close.
    sweepPrompts(monotonicNanoseconds() + answerWait);
  }

  void report() const {
    std::vector<std::uint64_t> times;
    std::uint64_t admitted = 0, refused = 0, closed = 0, timedOut = 0, connectFailed = 0, unexpected = 0, notRun = 0;
    for (const Prompt& prompt : prompts) {
      switch (prompt.outcome) {
      case Outcome::Admitted:
        ++admitted;
        times.push_back(prompt.admittedAfter);
        break;
      case Outcome::Refused:
        ++refused;
        break;
      case Outcome::Closed:
        ++closed;
        break;
      case Outcome::TimedOut:
        ++timedOut;
        break;
      case Outcome::ConnectFailed:
        ++connectFailed;
        break;
      case Outcome::Unexpected:
        ++unexpected;
        break;
      case Outcome::Pending:
        ++notRun;
        break;
      }
    }
    std::sort(times.begin(), times.end());
    auto percentileMs = [&](double q) {
      const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(times.size())));
      return static_cast<double>(times[std::min(times.size() - 1, rank > 0 ? rank - 1 : 0)]) / 1e6;
    };
    const double seconds = static_cast<double>(duration()) / 1e9;
    const double churnRate = static_cast<double>(counts.churnCompleted) / seconds;
    const double percent = 100.0 * static_cast<double>(admitted) / static_cast<double>(prompts.size());
    const std::size_t silentOpen =
        static_cast<std::size_t>(std::count_if(silent.begin(), silent.end(), [](int fd) { return fd >= 0; }));
    if (options.json) {
      std::printf(
          "{\"host\":\"%s\",\"port\":%d,\"duration_s\":%.3f,\"silent\":%d,\"silent_open_at_end\":%zu,"
          "\"silent_closed_by_server\":%llu,\"silent_reopen\":%s,\"churn_target_rate\":%.0f,\"churn_rate\":%.1f,"
          "\"churn_connections\":%llu,\"churn_failed\":%llu,\"churn_timed_out\":%llu,\"churn_skipped\":%llu,"
          "\"prompt_clients\":%zu,\"admitted_within_1s\":%llu,\"admitted_percent\":%.2f,"
          "\"refused\":%llu,\"closed_or_reset\":%llu,\"timed_out\":%llu,\"connect_failed\":%llu,"
          "\"unexpected_answer\":%llu,",
          options.host.c_str(), options.port, seconds, options.silent, silentOpen, ull(counts.silentDropped),
          options.reopen ? "true" : "false", options.rate, churnRate, ull(counts.churnCompleted),
          ull(counts.churnFailed), ull(counts.churnTimedOut), ull(counts.churnSkipped), prompts.size(), ull(admitted),
          percent, ull(refused), ull(closed), ull(timedOut + notRun), ull(connectFailed), ull(unexpected));
      if (times.empty())
        std::printf("\"p50_admission_ms\":null,\"p99_admission_ms\":null}\n");
      else
        std::printf("\"p50_admission_ms\":%.3f,\"p99_admission_ms\":%.3f}\n", percentileMs(0.50), percentileMs(0.99));
      return;
    }
    std::printf("ostavin-admission-bench against %s:%d, %.1f s of churn\n", options.host.c_str(), options.port,
                seconds);
    std::printf("  silent connections  %d; the server closed %llu (%.0f/s, %s), %zu open at the end\n", options.silent,
                ull(counts.silentDropped), static_cast<double>(counts.silentDropped) / seconds,
                options.reopen ? "each reopened at once" : "not reopened", silentOpen);
    std::printf("  churn               %.0f/s achieved of %.0f/s (%llu connections; %llu failed, %llu timed out, %llu "
                "skipped)\n",
                churnRate, options.rate, ull(counts.churnCompleted), ull(counts.churnFailed), ull(counts.churnTimedOut),
                ull(counts.churnSkipped));
    if (!counts.churnFirstError.empty())
      std::printf("  first churn error   %s\n", counts.churnFirstError.c_str());
    std::printf("  prompt clients      %zu\n", prompts.size());
    std::printf("  admitted within 1 s %llu (%.1f%%; the goal is %.0f%%)\n", ull(admitted), percent, goalPercent);
    std::printf("  refused             %llu\n", ull(refused));
    std::printf("  closed or reset     %llu\n", ull(closed));
    std::printf("  timed out           %llu\n", ull(timedOut + notRun));
    std::printf("  connect failed      %llu\n", ull(connectFailed));
    if (unexpected > 0)
      std::printf("  unexpected answer   %llu\n", ull(unexpected));
    if (times.empty())
      std::printf("  admission time      none admitted\n");
    else
      std::printf("  admission time      p50 %.3f ms  p99 %.3f ms\n", percentileMs(0.50), percentileMs(0.99));
  }

private:
  static unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }
  std::uint64_t duration() const { return static_cast<std::uint64_t>(options.duration * 1e9); }

  bool watch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void rewatch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
  }

  void noteChurnError(int error) {
    ++counts.churnFailed;
    if (counts.churnFirstError.empty())
      counts.churnFirstError = std::strerror(error);
  }

  void endChurn(int fd) {
    if (options.reset)
      closeWithReset(fd);
    else
      close(fd);
  }

  // Starts the churn connects that are due by now; true when still behind.
  bool startDueChurn(std::uint64_t now) {
    const auto due = static_cast<std::uint64_t>(options.rate * static_cast<double>(now - start) / 1e9);
    // Owing more than 100 ms worth is not made up in one burst: the rest is dropped and counted.
    const auto slack = static_cast<std::uint64_t>(options.rate / 10) + 1;
    if (due > counts.churnStarted + counts.churnSkipped + slack) {
      counts.churnSkipped = due - slack - counts.churnStarted;
    }
    for (std::size_t burst = 0; burst < burstLimit; ++burst) {
      if (counts.churnStarted + counts.churnSkipped >= due || freeChurn.empty())
        break;
      ++counts.churnStarted;
      bool up = false;
      const int fd = startConnect(address, up);
      if (fd < 0) {
        noteChurnError(errno);
        continue;
      }
      if (up) {
        ++counts.churnCompleted;
        endChurn(fd);
        continue;
      }
      const std::uint32_t index = freeChurn.back();
      if (!watch(fd, tagOf(churnKind, index), EPOLLOUT)) {
        noteChurnError(errno);
        close(fd);
        continue;
      }
      freeChurn.pop_back();
      churn[index] = {fd, now};
    }
    return counts.churnStarted + counts.churnSkipped < due && !freeChurn.empty();
  }

  void finishChurn(std::uint32_t index) {
    ChurnSlot& slot = churn[index];
    if (slot.fd < 0)
      return;
    if (const int status = socketError(slot.fd); status != 0) {
      noteChurnError(status);
      close(slot.fd);
    } else {
      ++counts.churnCompleted;
      endChurn(slot.fd);
    }
    slot.fd = -1;
    freeChurn.push_back(index);
  }

  void startPrompt(std::size_t index, std::uint64_t now) {
    Prompt& prompt = prompts[index];
    prompt.started = now;
    bool up = false;
    prompt.fd = startConnect(address, up);
    if (prompt.fd < 0) {
      prompt.outcome = Outcome::ConnectFailed;
      return;
    }
    ++promptsOpen;
    prompt.connecting = !up;
    if (!watch(prompt.fd, tagOf(promptKind, static_cast<std::uint32_t>(index)), up ? EPOLLIN | EPOLLRDHUP : EPOLLOUT)) {
      endPrompt(prompt, Outcome::ConnectFailed);
      return;
    }
    if (up)
      sendHandshake(prompt, static_cast<std::uint32_t>(index));
  }

  void endPrompt(Prompt& prompt, Outcome outcome) {
    prompt.outcome = outcome;
    if (prompt.fd >= 0) {
      close(prompt.fd);  // an admitted client gives its peer ID back
      --promptsOpen;
    }
    prompt.fd = -1;
  }

  void sendHandshake(Prompt& prompt, std::uint32_t index) {
    while (prompt.handshakeSent < wire::handshakeSize) {
      const ssize_t sent = send(prompt.fd, wire::handshake.data() + prompt.handshakeSent,
                                wire::handshakeSize - prompt.handshakeSent, MSG_NOSIGNAL);
      if (sent > 0) {
        prompt.handshakeSent += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        rewatch(prompt.fd, tagOf(promptKind, index), EPOLLOUT | EPOLLIN | EPOLLRDHUP);
        return;
      }
      endPrompt(prompt, Outcome::Closed);
      return;
    }
    rewatch(prompt.fd, tagOf(promptKind, index), EPOLLIN | EPOLLRDHUP);
  }

  void readAnswer(Prompt& prompt, std::uint64_t now) {
    for (int reads = 0; reads < 4 && prompt.fd >= 0; ++reads) {
      const std::size_t room = answerBuffer - prompt.received;
      const ssize_t got = recv(prompt.fd, prompt.answer + prompt.received, room, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
      if (got <= 0) {
        endPrompt(prompt, Outcome::Closed);
        return;
      }
      prompt.received += static_cast<std::size_t>(got);
      const std::optional<wire::Header> header = wire::readHeader(prompt.answer, prompt.received);
      if (!header)
        continue;
      // The whole answer, or as much as the buffer holds of an oddly long banner.
      const std::uint64_t needed = std::min<std::uint64_t>(header->framedLength(), answerBuffer);
      if (prompt.received < needed || prompt.received < header->length + 2u)
        continue;
      const std::uint8_t* payload = prompt.answer + header->length;
      const bool connectAnswer =
          header->type == wire::type::response && payload[0] == static_cast<std::uint8_t>(wire::RequestCode::Connect);
      if (!connectAnswer)
        endPrompt(prompt, Outcome::Unexpected);
      else if (payload[1] == static_cast<std::uint8_t>(wire::Status::Done)) {
        prompt.admittedAfter = now - prompt.started;
        endPrompt(prompt, Outcome::Admitted);
      } else
        endPrompt(prompt, Outcome::Refused);
      return;
    }
  }

  void handlePrompt(std::uint32_t index, std::uint32_t events, std::uint64_t now) {
    Prompt& prompt = prompts[index];
    if (prompt.fd < 0)
      return;
    if (now - prompt.started >= answerWait) {
      endPrompt(prompt, Outcome::TimedOut);
      return;
    }
    if (prompt.connecting) {
      if (const int status = socketError(prompt.fd); status != 0) {
        endPrompt(prompt, Outcome::ConnectFailed);
        return;
      }
      prompt.connecting = false;
    }
    if (prompt.handshakeSent < wire::handshakeSize) {
      sendHandshake(prompt, index);
      if (prompt.fd < 0)
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
      readAnswer(prompt, now);
  }

  void handleSilent(std::uint32_t index) {
    int& fd = silent[index];
    if (fd < 0)
      return;
    std::uint8_t scratch[256];
    const ssize_t got = recv(fd, scratch, sizeof scratch, 0);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
      return;  // still open
    // The server let it go: an adversary would open another at once.
    ++counts.silentDropped;
    close(fd);
    fd = -1;
    if (!options.reopen)
      return;
    bool up = false;
    fd = startConnect(address, up);
    if (fd < 0) {
      ++counts.silentReopenFailed;
      return;
    }
    if (!watch(fd, tagOf(silentKind, index), EPOLLIN | EPOLLRDHUP)) {
      close(fd);
      fd = -1;
      ++counts.silentReopenFailed;
    }
  }

  void handle(const epoll_event& event) {
    const auto kind = static_cast<std::uint32_t>(event.data.u64 >> 32);
    const auto index = static_cast<std::uint32_t>(event.data.u64);
    if (kind == churnKind)
      finishChurn(index);
    else if (kind == promptKind)
      handlePrompt(index, event.events, monotonicNanoseconds());
    else if (kind == silentKind)
      handleSilent(index);
  }

  // Gives up on churn connects and prompt clients that have waited their time.
  void sweep(std::uint64_t now) {
    sweepChurn(now);
    sweepPrompts(now);
  }

  void sweepChurn(std::uint64_t now) {
    for (std::uint32_t i = 0; i < churn.size(); ++i) {
      ChurnSlot& slot = churn[i];
      if (slot.fd < 0 || now - slot.started < churnConnectWait)
        continue;
      ++counts.churnTimedOut;
      close(slot.fd);
      slot.fd = -1;
      freeChurn.push_back(i);
    }
  }

  void sweepPrompts(std::uint64_t now) {
    for (Prompt& prompt : prompts)
      if (prompt.fd >= 0 && now - prompt.started >= answerWait)
        endPrompt(prompt, Outcome::TimedOut);
  }

  const Options& options;
  const sockaddr_in address;
  const int epoll;
  std::vector<int> silent;
  std::vector<ChurnSlot> churn;
  std::vector<std::uint32_t> freeChurn;
  std::vector<Prompt> prompts;
  std::size_t promptsOpen = 0;
  Counts counts;
  std::uint64_t start = 0;
};

// Every socket the run may hold at once must fit under the descriptor limit.
void raiseDescriptorLimit(Options& options) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto others = static_cast<rlim_t>(options.silent + options.prompt + 32);
  if (limit.rlim_cur > others && static_cast<rlim_t>(options.inFlight) > limit.rlim_cur - others) {
    options.inFlight = static_cast<int>(limit.rlim_cur - others);
    std::fprintf(stderr, "ostavin-admission-bench: at most %d churn connects under way (descriptor limit)\n",
                 options.inFlight);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  std::string error;
  std::optional<Options> parsed = parseOptions(argc, argv, error);
  if (!parsed) {
    std::fprintf(stderr, "ostavin-admission-bench: %s\n%s", error.c_str(), usage);
    return 2;
  }
  Options options = *parsed;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "ostavin-admission-bench: not an IPv4 address: %s\n", options.host.c_str());
    return 2;
  }
  raiseDescriptorLimit(options);
  if (options.inFlight < 1) {
    std::fprintf(stderr, "ostavin-admission-bench: setup failed: too few file descriptors\n");
    return 1;
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    std::fprintf(stderr, "ostavin-admission-bench: setup failed: epoll_create1: %s\n", std::strerror(errno));
    return 1;
  }
  int status = 0;
  {
    AdmissionRun run(options, address, epoll);
    if (const std::string setup = run.openSilent(); !setup.empty()) {
      std::fprintf(stderr, "ostavin-admission-bench: setup failed: %s\n", setup.c_str());
      status = 1;
    } else {
      run.run();
      run.report();
    }
  }
  close(epoll);
  return status;
}
