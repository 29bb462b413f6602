#pragma once
// Which pages may open a WebSocket through the gateway. A browser names the page's origin in
// every WebSocket request and cannot be made to lie about it, so the allow-list keeps other
// sites' pages from using their visitors' browsers to reach the server. A request without an
// Origin comes from a program, not a page, and could say anything: it is let through.

#include <string>
#include <string_view>
#include <vector>

namespace ostavin::gateway {

// `allowed` is the --origin list: exact origins ("https://game.example:8443") or "*". Empty:
// only the gateway's own pages, whose origin is http:// or https:// and the request's Host.
bool originAllowed(const std::vector<std::string>& allowed, std::string_view origin, std::string_view host);

}  // namespace ostavin::gateway

namespace ostavin::gateway {

// Whether a request's Host names the gateway as configured: an IP address (a page served from an
// address is the gateway's own or the same machine's), "localhost" and its subdomains (browsers
// keep those on loopback), the --listen host, or one of `names` (--host). Any port. A missing
// Host comes from a program and is let through, as a missing Origin is. Anything else is a name
// that some DNS resolved to the gateway: a page of another site rebinding its name.
bool hostAllowed(const std::vector<std::string>& names, std::string_view listenHost, std::string_view host);

// Whether browsers can reach a gateway listening on this host only from the machine itself.
bool listensOnLoopbackOnly(std::string_view listenHost);

}  // namespace ostavin::gateway
