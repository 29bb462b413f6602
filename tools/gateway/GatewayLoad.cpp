// ostavin-gateway-load: what the gateway adds. Clients in channels send a channel message at a
// fixed rate, either straight to the server over TCP or over WebSockets through the gateway, and
// every receiver measures each message's latency (the send time travels in the data; senders and
// receivers share this process's clock). The histogram is the load generator's (tools/bench);
// everything else is here, so that ostavin-bench stays as it is. One thread, Boost.Asio.
//
//   ostavin-gateway-load --mode tcp --port 6123 --clients 120 --group 8 --rate 20 --seconds 20
//   ostavin-gateway-load --mode ws --port 6180 --clients 120 --group 8 --rate 20 --seconds 20 --pid GATEWAY_PID

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostavin/Wire.h>
#include <unistd.h>

#include "LatencyHistogram.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

// Senders and receivers in this process subtract two of these readings, so the steady clock's
// epoch cancels out.
std::uint64_t nowNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Clock ticks of user and system time of a process, from /proc.
double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may hold spaces, so splitting starts after the last ')' and
  // its space; the state field is then index 0.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos)
      break;
    at = space + 1;
  }
  // Fields 14 and 15 of the whole line are utime and stime; here they are 11 and 12 from 0.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Bytes framed(std::uint8_t type, const Bytes& payload) {
  // Room for the longest header is taken first, then cut to the header writeHeader actually wrote
  // plus the payload.
  Bytes out(ostavin::wire::maxHeaderLength + payload.size());
  const std::size_t header = ostavin::wire::writeHeader(out.data(), type, static_cast<std::uint32_t>(payload.size()));
  std::memcpy(out.data() + header, payload.data(), payload.size());
  out.resize(header + payload.size());
  return out;
}

// Players index / groupSize share a channel.
int groupSize = 8;

struct Run;

// One simulated player: a TCP socket or a WebSocket, a queue of messages to write, and the
// stream it reads cut into messages.
class Player {
public:
  Player(Run& run, int index, bool webSocket);
  void start(const tcp::endpoint& where, const std::string& host);
  void send(Bytes message);
  int index;
  bool joined = false;
  std::uint16_t channel = 0;

private:
  void read();
  void onBytes(const std::uint8_t* data, std::size_t size);
  void write();

  Run& run_;
  bool webSocket_;
  tcp::socket tcp_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer frames_;
  // Used only by the TCP path as the target of each read; its bytes are copied into stream_ at
  // once.
  std::array<std::uint8_t, 65536> chunk_{};
  // Received bytes not yet cut into whole messages; a partial message stays here until the rest
  // arrives.
  Bytes stream_;
  // std::deque keeps a reference to its front valid while send pushes more behind it, so the
  // buffer of the write in flight stays put.
  std::deque<Bytes> outbox_;
  bool writing_ = false;
};

struct Run {
  asio::io_context io{1};
  std::vector<std::unique_ptr<Player>> players;
  bench::LatencyHistogram latency;
  std::uint64_t deliveries = 0;
  std::uint64_t sent = 0;
  int joined = 0;
  // Set by main only after setup, so the name and join answers never enter the histogram.
  bool measuring = false;
  int failures = 0;
};

Player::Player(Run& run, int index, bool webSocket)
    : index(index), run_(run), webSocket_(webSocket), tcp_(run.io), ws_(run.io) {}

void Player::start(const tcp::endpoint& where, const std::string& host) {
  tcp::socket& socket = webSocket_ ? ws_.next_layer() : tcp_;
  // connect and handshake are the throwing overloads: a failure ends the program with an exception
  // before any async work starts.
  socket.connect(where);
  socket.set_option(tcp::no_delay(true));
  if (webSocket_) {
    ws_.handshake(host, "/");
    ws_.binary(true);
  }
  // The handshake and a name; the join follows the name's answer.
  send(Bytes(ostavin::wire::handshake.begin(), ostavin::wire::handshake.end()));
  // The name message is a byte 1 followed by "load-N" for player N.
  Bytes setName{1};
  const std::string playerName = "load-" + std::to_string(index);
  setName.insert(setName.end(), playerName.begin(), playerName.end());
  send(framed(0, setName));
  read();
}

void Player::send(Bytes message) {
  outbox_.push_back(std::move(message));
  write();
}

void Player::write() {
  // One write at a time per stream: the rest wait in outbox_, and done starts the next.
  if (writing_ || outbox_.empty())
    return;
  writing_ = true;
  auto done = [this](error_code error, std::size_t) {
    writing_ = false;
    // The finished message is popped even on error; after an error the chain stops, and a later
    // send restarts it.
    outbox_.pop_front();
    if (error) {
      ++run_.failures;
      return;
    }
    write();
  };
  if (webSocket_)
    ws_.async_write(asio::buffer(outbox_.front()), done);
  else
    asio::async_write(tcp_, asio::buffer(outbox_.front()), done);
}

void Player::read() {
  if (webSocket_) {
    ws_.async_read(frames_, [this](error_code error, std::size_t) {
      if (error) {
        ++run_.failures;
        return;
      }
      const auto data = frames_.data();
      onBytes(static_cast<const std::uint8_t*>(data.data()), data.size());
      // Each WebSocket message is handed over whole and the buffer emptied; message boundaries do
      // not matter, since onBytes cuts the stream itself.
      frames_.consume(frames_.size());
      read();
    });
  } else {
    tcp_.async_read_some(asio::buffer(chunk_), [this](error_code error, std::size_t count) {
      if (error) {
        ++run_.failures;
        return;
      }
      onBytes(chunk_.data(), count);
      read();
    });
  }
}

void Player::onBytes(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t now = nowNanoseconds();  // one receive time for what this read brought
  stream_.insert(stream_.end(), data, data + size);
  std::size_t at = 0;
  while (true) {
    // Whole messages are taken from the front; when readHeader gives nothing or the message is not
    // all here yet, the loop stops and the rest waits for the next read.
    const auto header = ostavin::wire::readHeader(stream_.data() + at, stream_.size() - at);
    if (!header || header->framedLength() > stream_.size() - at)
      break;
    const std::uint8_t* payload = stream_.data() + at + header->length;
    // Answers are told apart by type and first two payload bytes; the name's answer starts the
    // join of "group-" plus index / groupSize, so with groups of 8, players 0 to 7 share
    // "group-0".
    if (header->type == 0 && header->payloadSize >= 2 && payload[0] == 1 && payload[1] == 1) {
      // Named: join the group's channel.
      Bytes join{2, 0};
      const std::string channelName = "group-" + std::to_string(index / groupSize);
      join.insert(join.end(), channelName.begin(), channelName.end());
      send(framed(0, join));
    } else if (header->type == 0 && header->payloadSize >= 4 && payload[0] == 2 && payload[1] == 1) {
      // The channel number is the 16-bit value after a run of payload[3] bytes that begins at
      // offset 4.
      channel = ostavin::wire::readU16(payload + 4 + payload[3]);
      joined = true;
      ++run_.joined;
    } else if ((header->type & 0xF0) == 0x20 && header->payloadSize >= 5 + 8 && run_.measuring) {
      std::uint64_t sentAt = 0;
      // The send time is the 8 bytes at payload offset 5, in this machine's byte order, the same
      // order the sender copied it in.
      std::memcpy(&sentAt, payload + 5, 8);
      run_.latency.record(now - sentAt);
      ++run_.deliveries;
    }
    at += static_cast<std::size_t>(header->framedLength());
  }
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(at));
}

struct Options {
  std::string mode = "tcp";
  std::string host = "127.0.0.1";
  int port = 6123;
  int clients = 120;
  int group = 8;
  double rate = 20;
  double seconds = 20;
  int pid = 0;
  // The 8-byte send time overwrites the first of these filler bytes, so 32 leaves 24 untouched.
  int size = 32;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options come in pairs; an unpaired last argument is ignored, and std::stoi or std::stod throw
  // on a value that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--mode")
      options.mode = value;
    else if (option == "--host")
      options.host = value;
    else if (option == "--port")
      options.port = std::stoi(value);
    else if (option == "--clients")
      options.clients = std::stoi(value);
    else if (option == "--group")
      options.group = std::stoi(value);
    else if (option == "--rate")
      options.rate = std::stod(value);
    else if (option == "--seconds")
      options.seconds = std::stod(value);
    else if (option == "--pid")
      options.pid = std::stoi(value);
    else if (option == "--size")
      options.size = std::stoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  groupSize = options.group;
  Run run;
  const tcp::endpoint where(asio::ip::make_address(options.host), static_cast<std::uint16_t>(options.port));
  const bool webSocket = options.mode == "ws";
  for (int i = 0; i < options.clients; ++i) {
    run.players.push_back(std::make_unique<Player>(run, i, webSocket));
    run.players.back()->start(where, options.host + ":" + std::to_string(options.port));
  }
  // Setup: until every player is in its channel (bounded).
  const auto setupDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Run in 10 ms slices so the join count is checked between them, for at most 10 s.
  while (run.joined < options.clients && std::chrono::steady_clock::now() < setupDeadline)
    run.io.run_for(std::chrono::milliseconds(10));
  if (run.joined < options.clients) {
    std::fprintf(stderr, "only %d of %d players joined\n", run.joined, options.clients);
    return 1;
  }

  // The measured part: each player sends at the rate, the players spread over the period, and
  // a keep-alive every 2 s.
  run.measuring = true;
  // With --rate 20 the period is 1e9 / 20 = 50,000,000 ns: 50 ms between one player's messages.
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / options.rate));
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  const auto end = start + std::chrono::nanoseconds(static_cast<std::int64_t>(options.seconds * 1e9));
  const double cpuBefore = options.pid ? cpuSeconds(options.pid) : 0;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (auto& player : run.players) {
    auto timer = std::make_unique<asio::steady_timer>(run.io);
    auto* raw = timer.get();
    Player* sender = player.get();
    // Player i first sends at start + period * i / clients: with 120 players at 50 ms, player 60
    // sends 25 ms after start, spreading the sends evenly.
    auto next =
        std::make_shared<std::chrono::steady_clock::time_point>(start + period * sender->index / options.clients);
    auto lastKeepAlive = std::make_shared<std::chrono::steady_clock::time_point>(start);
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [&, raw, sender, next, lastKeepAlive, tick, period, end] {
      raw->expires_at(*next);
      raw->async_wait([&, raw, sender, next, lastKeepAlive, tick, period, end](error_code error) {
        // A player stops once its next send time reaches end: at 20 Hz for 20 s it sends at 0 to
        // 399 periods past its first time, 400 messages.
        if (error || *next >= end)
          return;
        // The payload is a zero byte, the channel as 16 bits, then the send time over the first 8
        // filler bytes.
        Bytes payload(static_cast<std::size_t>(3 + options.size), 0x55);
        payload[0] = 0;
        ostavin::wire::writeU16(payload.data() + 1, sender->channel);
        const std::uint64_t now = nowNanoseconds();
        std::memcpy(payload.data() + 3, &now, 8);
        sender->send(framed(0x20, payload));
        ++run.sent;
        // Paced by scheduled send times rather than the clock, so the keep-alive goes with the
        // first send at least 2 s after the last one.
        if (*next - *lastKeepAlive >= std::chrono::seconds(2)) {
          sender->send(framed(0x90, {}));
          *lastKeepAlive = *next;
        }
        *next += period;
        (*tick)();
      });
    };
    (*tick)();
    timers.push_back(std::move(timer));
  }
  run.io.run_until(end + std::chrono::seconds(1));  // and a second for what is on its way
  const double cpuAfter = options.pid ? cpuSeconds(options.pid) : 0;
  // Each message is counted once per other group member: 120 players sending 400 each make 48,000
  // sent and 336,000 expected in groups of 8.
  const std::uint64_t expected = run.sent * static_cast<std::uint64_t>(options.group - 1);
  std::printf("mode %s: %d clients in groups of %d at %.0f Hz for %.0f s\n", options.mode.c_str(), options.clients,
              options.group, options.rate, options.seconds);
  std::printf("sent %llu, deliveries %llu of %llu, failures %d\n", static_cast<unsigned long long>(run.sent),
              static_cast<unsigned long long>(run.deliveries), static_cast<unsigned long long>(expected), run.failures);
  std::printf("latency p50 %.1f us, p99 %.1f us, max %.1f us\n", run.latency.percentile(0.5) / 1e3,
              run.latency.percentile(0.99) / 1e3, run.latency.max() / 1e3);
  if (options.pid) {
    const double cpu = cpuAfter - cpuBefore;
    std::printf("process %d: %.2f s CPU, %.2f us per delivery\n", options.pid, cpu,
                run.deliveries ? cpu * 1e6 / static_cast<double>(run.deliveries) : 0.0);
  }
  // 0 only when every expected delivery arrived and nothing failed; 1 and 2 come from setup and
  // options.
  return run.deliveries == expected && run.failures == 0 ? 0 : 3;
}
