#pragma once
// Which connections still sending their request must make room for a new one. A request under
// way holds a connection slot while the browser takes its time; without a limit, one address that
// opens connections and never finishes a request (or sends nothing at all) holds every slot, and
// the players' browsers are turned away. Two limits, both met by closing the oldest such
// connection rather than refusing the new one: the new one may be an honest browser, and a
// request that is under way for long is the one least likely to be.
//
// - At most requestsPerAddress from one address (an IPv6 /64, which one host is given whole). A
//   browser opens at most six connections to a host, so an address past eight is either many
//   browsers behind one NAT, whose oldest idle spare loses nothing, or a flood.
// - At most a quarter of the connection slots for all of them together, so that a flood from many
//   addresses leaves three quarters to WebSockets (twice the server's 128 peers fit in 256).

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace ostavin::gateway {

// An address as the limits count it: IPv4 whole, IPv6 to its /64.
using AddressKey = std::array<unsigned char, 16>;
AddressKey addressKeyOf(const boost::asio::ip::address& address);

struct RequestLimits {
  std::size_t perAddress = 8;
  std::size_t total = 64;
};

// `waiting` are the addresses of the connections still sending their request, oldest first. The
// index of the one to close before a connection from `address` is let in, or none.
std::optional<std::size_t> makeRoomFor(std::span<const AddressKey> waiting, const AddressKey& address,
                                       const RequestLimits& limits);

}  // namespace ostavin::gateway
