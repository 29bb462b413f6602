/*
 * Checks the Origin and Host headers of a request against the configured lists, and tells whether
 * the listen host is reachable only from this machine. Every name comparison folds ASCII case
 * through sameText. IP addresses are recognized by Boost.Asio's make_address, and the error_code
 * overload is used so that it never throws. Both header checks let an empty header through.
 */
#include "OriginPolicy.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace ostavin::gateway {

namespace {

// Host names are case-insensitive; browsers send origins in lower case already.
bool sameText(std::string_view a, std::string_view b) {
  // The four-iterator form is false for texts of different lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin, std::string_view host) {
  if (origin.empty())
    return true;
  if (!allowed.empty()) {
    // With a list given, the own-page rule below no longer applies, and "*" matches any non-empty
    // origin.
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& entry) { return entry == "*" || sameText(entry, origin); });
  }
  // Behind a reverse proxy that passes the Host on, the page's https:// origin names it too.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (sameText(origin.substr(0, scheme.size()), scheme) && !host.empty() &&
        sameText(origin.substr(scheme.size()), host))
      return true;
  }
  return false;
}

namespace {

bool isAddress(std::string_view text) {
  boost::system::error_code error;
  boost::asio::ip::make_address(std::string(text), error);
  return !error;
}

bool isLocalhost(std::string_view name) {
  constexpr std::string_view localhost = "localhost";
  // "a.localhost" passes, but ".localhost" does not, because at least one character must come
  // before the dot.
  return sameText(name, localhost) ||
         (name.size() > localhost.size() + 1 && name[name.size() - localhost.size() - 1] == '.' &&
          sameText(name.substr(name.size() - localhost.size()), localhost));
}

}  // namespace

bool hostAllowed(const std::vector<std::string>& names, std::string_view listenHost, std::string_view host) {
  if (host.empty())
    return true;
  std::string_view name = host;
  // "[::1]:6180" passes: "::1" is an address and a colon follows "]". "[::1]x" is refused.
  if (name.front() == '[') {
    // An IPv6 address, with or without a port behind.
    const std::size_t end = name.find(']');
    return end != std::string_view::npos && isAddress(name.substr(1, end - 1)) &&
           (end + 1 == name.size() || name[end + 1] == ':');
  }
  // Unbracketed "::1" leaves ":" after this cut and is refused at the next check.
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
    name = name.substr(0, colon);
  if (!name.empty() && name.back() == '.')
    name.remove_suffix(1);  // "localhost." is the same name
  if (name.empty() || name.find(':') != std::string_view::npos)
    return false;
  if (isAddress(name) || isLocalhost(name) || sameText(name, listenHost))
    return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& allowed) { return sameText(allowed, name); });
}

bool listensOnLoopbackOnly(std::string_view listenHost) {
  if (isLocalhost(listenHost))
    return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(listenHost), error);
  return !error && address.is_loopback();
}

}  // namespace ostavin::gateway
