/*
 * Supplies assertion helpers that print file:line and add to the global failure count, a case
 * runner that uses that count to mark each case passed or FAILED, and helpers that drive a client
 * in tests. next_event is the core: it takes one event at a time from ostavin_poll and, when none
 * is waiting, blocks in poll(2) on the client's sockets and its next timer. wait_for,
 * anything_within and connect_as are built on next_event. closed_port yields a loopback port that
 * refuses connections.
 */
#include "check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Failures summed over all cases; run_cases compares it before and after each case to judge that
   case alone. */
int check_failures = 0;

void check_failed(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  ++check_failures;
}

void check_equal_int(const char* file, int line, const char* what, long long actual, long long expected) {
  if (actual == expected)
    return;
  fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", file, line, what, actual, expected);
  ++check_failures;
}

void check_equal_text(const char* file, int line, const char* what, const void* data, size_t length,
                      const char* expected) {
  /* Lengths are compared first; when the length is 0, memcmp is skipped, so data may be NULL for
     empty text. The report shows at most 200 bytes of the actual value. */
  if (length == strlen(expected) && (length == 0 || memcmp(data, expected, length) == 0))
    return;
  fprintf(stderr, "%s:%d: %s is \"%.*s\" (%zu bytes), expected \"%s\"\n", file, line, what,
          (int)(length > 200 ? 200 : length), data != NULL ? (const char*)data : "", length, expected);
  ++check_failures;
}

/* With an argument, only cases whose name equals argv[1] run. The result is 2 when no case ran, 1
   when any check failed (in any case), and otherwise 0. */
int run_cases(const test_case* cases, size_t count, int argc, char** argv) {
  int ran = 0;
  for (size_t i = 0; i < count; ++i) {
    if (argc > 1 && strcmp(argv[1], cases[i].name) != 0)
      continue;
    const int before = check_failures;
    cases[i].run();
    printf("%s: %s\n", cases[i].name, check_failures == before ? "passed" : "FAILED");
    ++ran;
  }
  if (ran == 0) {
    fprintf(stderr, "no case named %s\n", argc > 1 ? argv[1] : "");
    return 2;
  }
  return check_failures == 0 ? 0 : 1;
}

/* Connect and handshake timeouts of 300 ms make tests against a refusing or silent port end
   quickly. */
ostavin_settings quick_settings(void) {
  ostavin_settings settings;
  ostavin_settings_default(&settings, sizeof settings);
  settings.connect_timeout_ms = 300;
  settings.handshake_timeout_ms = 300;
  return settings;
}

ostavin_client* make_client(const ostavin_settings* settings) {
  ostavin_client* client = NULL;
  /* A failed create ends the process with status 1, since no case can go on without a client. */
  if (ostavin_client_create(settings, &client) != OSTAVIN_OK) {
    fprintf(stderr, "ostavin_client_create failed\n");
    exit(1);
  }
  return client;
}

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Waits until one of the client's sockets has something, a timer of the client is due, or
 * `limit_ms` passed. */
static void wait_on(ostavin_client* client, long long limit_ms) {
  struct pollfd watch[2];
  nfds_t watched = 0;
  const int tcp = ostavin_tcp_descriptor(client);
  const int udp = ostavin_udp_descriptor(client);
  if (tcp >= 0)
    watch[watched++] = (struct pollfd){tcp, (short)(POLLIN | (ostavin_wants_to_write(client) ? POLLOUT : 0)), 0};
  if (udp >= 0)
    watch[watched++] = (struct pollfd){udp, POLLIN, 0};
  /* The wait is the smaller of the limit and the client's next due timer; a negative due means no
     timer is pending. A negative limit becomes 0, so poll returns at once. */
  const int64_t due = ostavin_time_until_due_ms(client);
  long long wait = limit_ms < 0 ? 0 : limit_ms;
  if (due >= 0 && due < wait)
    wait = due;
  poll(watch, watched, (int)wait);
}

/* Returns 1 with the first event that is not a heartbeat, or 0 on a poll error or once timeout_ms
   has passed. Heartbeats are dropped and polling goes on without waiting. */
int next_event(ostavin_client* client, ostavin_event* event, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t count = 0;
    if (ostavin_poll(client, event, 1, &count) != OSTAVIN_OK)
      return 0;
    if (count == 1 && event->kind != OSTAVIN_EVENT_HEARTBEAT)
      return 1;
    if (count == 1)
      continue;
    const long long left = deadline - now_ms();
    if (left <= 0)
      return 0;
    wait_on(client, left);
  }
}

int wait_for(ostavin_client* client, ostavin_event_kind kind, ostavin_event* event, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    const long long left = deadline - now_ms();
    /* Events of other kinds are read and discarded; the wait ends with 0 when the deadline passes
       first. */
    if (left <= 0 || !next_event(client, event, (int)left))
      return 0;
    if (event->kind == (int32_t)kind)
      return 1;
  }
}

int anything_within(ostavin_client* client, int duration_ms) {
  ostavin_event event;
  return next_event(client, &event, duration_ms);
}

/* Connect, name and join are all queued before any event is read. Then CONNECTED, NAME_SET and
   CHANNEL_JOINED must come in that order, each within 3 seconds. A failed check is only counted,
   and the client is returned either way. */
ostavin_client* connect_as(uint16_t port, const char* name, const char* channel) {
  ostavin_client* client = make_client(NULL);
  ostavin_event event;
  CHECK_EQ(ostavin_connect(client, "127.0.0.1", port), OSTAVIN_OK);
  if (name != NULL)
    CHECK_EQ(ostavin_set_name(client, name, strlen(name)), OSTAVIN_OK);
  if (channel != NULL)
    CHECK_EQ(ostavin_join_channel(client, channel, strlen(channel), 0), OSTAVIN_OK);
  CHECK(next_event(client, &event, 3000) && event.kind == OSTAVIN_EVENT_CONNECTED);
  if (name != NULL)
    CHECK(next_event(client, &event, 3000) && event.kind == OSTAVIN_EVENT_NAME_SET);
  if (channel != NULL)
    CHECK(next_event(client, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_JOINED);
  return client;
}

/* Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads which one it
   was. */
uint16_t closed_port(void) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in where = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof where;
  bind(probe, (struct sockaddr*)&where, sizeof where);
  getsockname(probe, (struct sockaddr*)&where, &length);
  close(probe); /* bound but never listening, then closed: a connection there is refused */
  return ntohs(where.sin_port);
}
