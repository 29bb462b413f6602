/*
 * Tests command-line parsing and the environment handed to the server child. parseOptions reads an
 * optional --metrics ADDRESS:PORT. It treats the first other word, or everything after "--", as
 * the server's command, and leaves any later options to that command. Parse failures return
 * nothing and set an error message. childEnvironment filters the inherited environment and appends
 * the supervisor's own entries.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Options.h"
#include "ServerChild.h"

namespace ostavin::supervise {
namespace {

// argv[0] is prepended because parseOptions expects a program name first. `words` is taken by
// value so that the char* pointers into its strings stay valid through the call.
std::optional<Options> parse(std::vector<std::string> words, std::string& error) {
  words.insert(words.begin(), "ostavin-supervise");
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data(), error);
}

// The address and port as text, to compare.
std::string shown(const ListenAddress& listen) {
  // Formats IPv6 as "[addr]:port" and IPv4 as "addr:port". The port is converted from network byte
  // order, so "[::]:9123" comes back exactly as it was typed.
  char text[INET6_ADDRSTRLEN] = "";
  if (listen.address.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(listen.address);
    ::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(address.sin6_port));
  }
  const auto& address = reinterpret_cast<const sockaddr_in&>(listen.address);
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

TEST(Options, MetricsAddressAndTheServerCommand) {
  const struct {
    std::vector<std::string> words;
    // An empty string stands for "no metrics address given".
    const char* metrics;  // "": none
    std::vector<std::string> server;
  } cases[] = {
      {{}, "", {}},
      {{"--metrics", "0.0.0.0:9123"}, "0.0.0.0:9123", {}},
      {{"--metrics", "127.0.0.1:0", "/usr/bin/ostavin-server"}, "127.0.0.1:0", {"/usr/bin/ostavin-server"}},
      {{"--metrics", "[::]:9123", "--", "ip", "netns", "exec", "a", "ostavin-server"},
       "[::]:9123",
       {"ip", "netns", "exec", "a", "ostavin-server"}},
      {{"--metrics", "[::1]:65535"}, "[::1]:65535", {}},
      // The server's own words are not ours, options or not.
      {{"env", "--metrics", "x"}, "", {"env", "--metrics", "x"}},
      {{"--", "--odd-name"}, "", {"--odd-name"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<Options> options = parse(c.words, error);
    ASSERT_TRUE(options) << error;
    // With no metrics address the shown text is "", matching cases that give none.
    EXPECT_EQ(options->metrics ? shown(*options->metrics) : "", c.metrics);
    EXPECT_EQ(options->server, c.server);
  }
}

// Every rejected address gets the same message with the word quoted back: a bare port, a host
// name, port 65536 (beyond 16 bits), an empty port, and IPv6 without brackets, where "::1:9123"
// cannot be split from its port.
TEST(Options, MistakesSayWhat) {
  const struct {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"--metrics"}, "--metrics needs ADDRESS:PORT"},
      {{"--metrics", "9123"}, "not an address and port to listen on: 9123 (say 0.0.0.0:9123 or [::]:9123)"},
      {{"--metrics", "localhost:9123"},
       "not an address and port to listen on: localhost:9123 (say 0.0.0.0:9123 or [::]:9123)"},
      {{"--metrics", "0.0.0.0:65536"},
       "not an address and port to listen on: 0.0.0.0:65536 (say 0.0.0.0:9123 or [::]:9123)"},
      {{"--metrics", "0.0.0.0:"}, "not an address and port to listen on: 0.0.0.0: (say 0.0.0.0:9123 or [::]:9123)"},
      {{"--metrics", "::1:9123"}, "not an address and port to listen on: ::1:9123 (say 0.0.0.0:9123 or [::]:9123)"},
      {{"--port", "1"}, "unknown option --port"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.words, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ChildEnvironment, WhatAServiceManagerMeantForUsIsReplacedByOurs) {
  // NOTIFY_SOCKETS and AGONES_SDK_HTTP_PORT are here to show that only exact names are removed,
  // not prefixes or similar names.
  std::string entries[] = {"PATH=/usr/bin",
                           "NOTIFY_SOCKET=/run/systemd/notify",
                           "WATCHDOG_USEC=15000000",
                           "WATCHDOG_PID=1",
                           "AGONES_SDK_HTTP_PORT=9358",
                           "NOTIFY_SOCKETS=kept",
                           "JOURNAL_STREAM=8:1234"};
  std::vector<char*> environment;
  for (std::string& entry : entries)
    environment.push_back(entry.data());
  // The list ends in nullptr like the process environment, which is where childEnvironment stops
  // reading.
  environment.push_back(nullptr);
  // In both calls NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are dropped, even when no override
  // names them. The remaining entries keep their order, and the overrides are appended last, in
  // the order given.
  EXPECT_EQ(childEnvironment(environment.data(), {"NOTIFY_SOCKET=@abc", "WATCHDOG_USEC=4000000"}),
            (std::vector<std::string>{"PATH=/usr/bin", "AGONES_SDK_HTTP_PORT=9358", "NOTIFY_SOCKETS=kept",
                                      "JOURNAL_STREAM=8:1234", "NOTIFY_SOCKET=@abc", "WATCHDOG_USEC=4000000"}));
  // The log's pipe named in place of the journal's stream we may have been given.
  EXPECT_EQ(childEnvironment(environment.data(), {"NOTIFY_SOCKET=@abc", "JOURNAL_STREAM=12:99"}),
            (std::vector<std::string>{"PATH=/usr/bin", "AGONES_SDK_HTTP_PORT=9358", "NOTIFY_SOCKETS=kept",
                                      "NOTIFY_SOCKET=@abc", "JOURNAL_STREAM=12:99"}));
}

}  // namespace
}  // namespace ostavin::supervise
