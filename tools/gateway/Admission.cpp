/*
 * Turns addresses into 16-byte keys and picks which waiting connection to close: the oldest with
 * the new key once its per-address limit is met, otherwise the oldest of all once the total is
 * met.
 */
#include "Admission.h"

#include <algorithm>

namespace ostavin::gateway {

AddressKey addressKeyOf(const boost::asio::ip::address& address) {
  AddressKey key{};
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return addressKeyOf(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  // Only the /64 prefix is kept.
  std::copy(bytes.begin(), bytes.begin() + 8, key.begin());
  key[15] = 6;  // never equal to an IPv4 key, whose last bytes are zero
  return key;
}

std::optional<std::size_t> makeRoomFor(std::span<const AddressKey> waiting, const AddressKey& address,
                                       const RequestLimits& limits) {
  const auto sameAddress = [&](const AddressKey& key) { return key == address; };
  // With perAddress 8 and eight waiting under this key, the first one found, the oldest, is
  // returned.
  if (static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), sameAddress)) >= limits.perAddress)
    return static_cast<std::size_t>(std::find_if(waiting.begin(), waiting.end(), sameAddress) - waiting.begin());
  // The empty check stops a total of zero from returning index 0 of an empty span.
  if (!waiting.empty() && waiting.size() >= limits.total)
    return 0;
  return std::nullopt;
}

}  // namespace ostavin::gateway
