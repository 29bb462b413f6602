#pragma once
// The client's UDP path: a socket sent from the TCP connection's address (the server accepts
// datagrams from nowhere else), the registration that binds it to the peer, resent until the
// server's reply or the last attempt, and the datagrams sent once it is registered.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostavin/Descriptor.h"
#include "ostavin/Protocol.h"

namespace ostavin::client {

class UdpRegistration {
public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t {
    Off,          // no socket: never asked for, or the connection ended
    Registering,  // registrations go out every retry interval until the reply
    Registered,   // the server replied: datagrams go out
    Unavailable,  // no reply after the last attempt; nothing more on this connection
  };

  State state() const { return state_; }
  bool registered() const { return state_ == State::Registered; }
  bool wanted() const { return state_ == State::Registering || state_ == State::Registered; }
  int descriptor() const { return socket_.fd; }
  // When the next registration is due, while registering.
  std::optional<Clock::time_point> due() const;

  // Opens the socket beside the TCP connection `tcp` and sends the first registration:
  // [0x70][peer u16], under revision 4 the session key, then a token of the client's own.
  bool start(int tcp, PeerId peer, const SessionKey* key, int attempts, std::chrono::milliseconds retryInterval,
             Clock::time_point now);

  // Sends the registration again when it is due; true when the last attempt has passed unanswered
  // (the state is then Unavailable and the socket closed).
  bool retry(Clock::time_point now);

  // A registration reply: is it this registration's, and the first?
  enum class Reply : std::uint8_t { First, Again, NotOurs };
  Reply takeReply(ByteView datagram);

  // One datagram of the two parts, at once; false when the system did not take it whole.
  bool send(ByteView head, ByteView data);

  void close();

private:
  static constexpr std::size_t tokenSize = 4;
  static constexpr std::size_t longest = wire::keyedRegistrationMinimum + tokenSize;

  void sendRegistration(Clock::time_point now);

  Descriptor socket_;  // connected to the server's UDP port
  State state_ = State::Off;
  std::array<std::uint8_t, longest> registration_{};
  std::size_t size_ = 0;
  int attemptsLeft_ = 0;
  std::chrono::milliseconds retryInterval_{};
  Clock::time_point retryDue_;
};

}  // namespace ostavin::client
