/*
 * Builds and reads the few HTTP/1.1 texts the supervisor exchanges: request and response return a
 * whole message in one string, with Content-Length and Connection: close. The readers look only at
 * the first line of what has arrived so far. They return nullopt while the part they need is
 * incomplete, and a failure mark (status 0, empty method) once it is whole but malformed, so a
 * caller can tell reading on from giving up.
 */
#include "Http.h"

#include <charconv>

namespace ostavin::supervise::http {

std::string request(std::string_view method, std::string_view path, std::string_view body) {
  std::string text;
  text += method;
  text += " ";
  text += path;
  text += " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

std::optional<int> responseStatus(std::string_view received) {
  const std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos)
    return std::nullopt;
  const std::string_view line = received.substr(0, end);
  // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or the end.
  constexpr std::string_view version = "HTTP/1.";
  int status = 0;
  // The shortest accepted line is 12 characters, as in "HTTP/1.1 200": the version takes offsets
  // 0-7, the space sits at 8 and the digits at 9-11.
  if (line.size() < 12 || !line.starts_with(version) || line[8] != ' ')
    return 0;
  const auto [stop, failure] = std::from_chars(line.data() + 9, line.data() + 12, status);
  // "HTTP/1.1 2x4" stops from_chars before offset 12, "HTTP/1.1 099" parses 99 but is below 100,
  // and "HTTP/1.1 2000" has a digit at 12 instead of a space: all give 0.
  if (failure != std::errc() || stop != line.data() + 12 || (line.size() > 12 && line[12] != ' ') || status < 100)
    return 0;
  return status;
}

std::optional<RequestHead> requestHead(std::string_view received) {
  if (received.find("\r\n\r\n") == std::string_view::npos)
    return std::nullopt;
  const std::string_view line = received.substr(0, received.find("\r\n"));
  // "GET /metrics HTTP/1.1": three words, one space apart.
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  RequestHead head;
  // Each of these gives a head with an empty method: a leading space (first == 0), two spaces in a
  // row, a fourth word, or a third word not starting with HTTP/1.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
      !line.substr(second + 1).starts_with("HTTP/1.") || first == 0 || second == first + 1)
    return head;
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, second - first - 1));
  return head;
}

std::string response(int status, std::string_view reason, std::string_view contentType, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason;
  text += "\r\nContent-Type: ";
  text += contentType;
  text += "\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\nConnection: close\r\n\r\n";
  text += body;
  return text;
}

}  // namespace ostavin::supervise::http
