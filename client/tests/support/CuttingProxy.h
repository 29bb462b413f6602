#pragma once
// A relay between clients and a server on loopback, TCP and UDP, that a test can cut as a network
// does: every connection through it ends with a reset on both sides at once, and the next
// connection goes through again. It runs on a thread of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ostavin::client::test {

class CuttingProxy {
public:
  explicit CuttingProxy(std::uint16_t serverPort);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;

  // The port clients connect to, TCP and UDP.
  std::uint16_t port() const { return port_; }
  // Resets every connection open through it, both ways.
  void cut();

private:
  struct Pair {
    int client;
    int server;
  };
  void run();

  std::uint16_t serverPort;
  std::uint16_t port_ = 0;
  int listener = -1;
  int udp = -1;          // the clients' side
  int udpToServer = -1;  // the server's side: its source port is the proxy's
  std::uint32_t udpClientAddress = 0;
  std::uint16_t udpClientPort = 0;  // the last client that sent a datagram
  std::vector<Pair> pairs;
  std::mutex guard;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace ostavin::client::test
