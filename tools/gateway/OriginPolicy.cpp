#include "OriginPolicy.h"

#include <algorithm>
#include <cctype>

namespace ostavin::gateway {

namespace {

// Host names are case-insensitive; browsers send origins in lower case already.
bool sameText(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin, std::string_view host) {
  if (origin.empty())
    return true;
  if (!allowed.empty()) {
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

}  // namespace ostavin::gateway
