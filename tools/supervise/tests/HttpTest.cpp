/*
 * Checks the HTTP helpers against literal bytes. request and response must build whole messages
 * with Content-Length and Connection: close, responseStatus must read the code from a response's
 * first line, and requestHead must parse a request once its head is complete.
 */
#include <gtest/gtest.h>

#include "Http.h"

namespace ostavin::supervise::http {
namespace {

// Content-Length 13 is the byte count of the body {"count":"3"}.
TEST(Http, RequestIsWholeWithItsLengthAndAsksToClose) {
  EXPECT_EQ(request("PATCH", "/v1beta1/counters/players", "{\"count\":\"3\"}"),
            "PATCH /v1beta1/counters/players HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 13\r\nConnection: close\r\n\r\n{\"count\":\"3\"}");
}

// nullopt means the status line's CRLF has not arrived yet. 0 means a whole line that is not
// HTTP/1.x followed by a three-digit code of at least 100.
TEST(Http, ResponseStatusOnceTheStatusLineIsWhole) {
  const struct {
    const char* received;
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
      {"HTTP/1.1 204\r\n", 204},  // the reason may be left out
      {"HTTP/1.1 200 OK", std::nullopt}, {"", std::nullopt},
      {"HTTP/2 200 OK\r\n", 0},          {"HTTP/1.1 20 OK\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n", 0},       {"HTTP/1.1 abc OK\r\n", 0},
      {"SSH-2.0-OpenSSH\r\n", 0},        {"HTTP/1.1 099 Early\r\n", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(responseStatus(c.received), c.status) << c.received;
}

// requestHead gives nullopt until the blank line arrives. A whole head whose request line is not a
// well-formed HTTP/1 line gives an empty method.
TEST(Http, RequestHeadOnceTheBlankLineHasArrived) {
  const struct {
    const char* received;
    bool whole;
    const char* method;  // "": not a request line
    const char* target;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", true, "GET", "/metrics"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", true, "GET", "/metrics?name[]=x"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "POST", "/metrics"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", false, "", ""},
      {"GET /metrics HTTP/1.1\r\n\r", false, "", ""},
      {"GET /metrics\r\n\r\n", true, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", true, "", ""},
      {"GET /metrics HTTP/2\r\n\r\n", true, "", ""},
      {"GET /a b HTTP/1.1\r\n\r\n", true, "", ""},
      {"\r\n\r\n", true, "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<RequestHead> head = requestHead(c.received);
    ASSERT_EQ(head.has_value(), c.whole) << c.received;
    if (head) {
      EXPECT_EQ(head->method, c.method) << c.received;
      // The target is compared only when a request line was parsed; otherwise it must be empty.
      EXPECT_EQ(head->target, head->method.empty() ? "" : c.target) << c.received;
    }
  }
}

TEST(Http, ResponseCarriesItsLengthAndType) {
  EXPECT_EQ(response(404, "Not Found", "text/plain", "no\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno\n");
}

}  // namespace
}  // namespace ostavin::supervise::http
