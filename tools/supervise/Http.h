#pragma once
// The little of HTTP/1.1 the supervisor speaks: a request to the Agones SDK and the status of its
// answer; the head of a scrape's request and the answer to it. Every exchange is one request on
// its own connection (Connection: close), so no framing beyond that is needed.

#include <optional>
#include <string>
#include <string_view>

namespace ostavin::supervise::http {

// A request with a JSON body, whole, ready to send.
std::string request(std::string_view method, std::string_view path, std::string_view body);

// The status code of a response, once its status line has arrived whole; 0 for one that is not
// an HTTP/1.x status line.
std::optional<int> responseStatus(std::string_view received);

struct RequestHead {
  std::string method;  // empty: not an HTTP/1.x request line
  std::string target;
};

// The request line of a request, once its head (up to the blank line) has arrived whole.
std::optional<RequestHead> requestHead(std::string_view received);

// An answer with a body, whole, ready to send.
std::string response(int status, std::string_view reason, std::string_view contentType, std::string_view body);

}  // namespace ostavin::supervise::http
