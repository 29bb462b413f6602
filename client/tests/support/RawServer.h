#pragma once
// A stand-in server on a loopback port that sends exactly the bytes a test gives it: for
// checking what the client sends and how it copes with what no real server would send.

#include <chrono>
#include <cstdint>
#include <string>

namespace ostavin::client::test {

class RawServer {
public:
  RawServer();  // listens on 127.0.0.1, on a free port
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts one connection, waiting at most `timeout`. False when none came.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // False when the connection failed (a reset, say) before every byte went out.
  bool send(const std::string& bytes);

  // Reads until `count` bytes have come, the connection closes, or `timeout` passes.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // True when the client has closed its sending side (read returns end of stream).
  bool clientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  void closeConnection();
  // Closes with a reset, as a server does that closes with the client's bytes unread.
  void resetConnection();

  // UDP on the same port number, as the server has it: the next datagram (empty when none came
  // in `timeout`), and an answer to the address it came from.
  std::string receiveDatagram(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  void answerDatagram(const std::string& bytes);

private:
  int listener_ = -1;
  int connection_ = -1;
  int udp_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t lastSenderAddress_ = 0;  // of the last datagram, network order
  std::uint16_t lastSenderPort_ = 0;
};

}  // namespace ostavin::client::test
