/* A program written for the first version of the C interface and built against that version's
 * header (abi/1), never against the current one: it must keep running on every later library of
 * the same SONAME. It starts a server (ostavin-test-server, the path given), then two clients
 * take names, join a channel, chat over TCP and UDP, meet a refusal and finish, and it checks
 * every field it reads. Leave it as it is: it stands for the programs already out there.
 *   ostavin-abi-first-version SERVER_PROGRAM */

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "ostavin/ostavin.h"

static int failures = 0;

#define EXPECT(condition)                                                                                              \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);                                                  \
      ++failures;                                                                                                      \
    }                                                                                                                  \
  } while (0)

static int same(ostavin_text text, const char* expected) {
  return text.length == strlen(expected) && memcmp(text.data, expected, text.length) == 0;
}

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* What was polled from one client and not looked at yet, in an array as large as this version
 * knows it. */
typedef struct polled {
  ostavin_client* client;
  ostavin_event events[8];
  size_t count;
  size_t used;
} polled;

static polled clients[2];

/* The next event of `kind` (others are skipped); NULL after three seconds. */
static const ostavin_event* next(ostavin_client* client, ostavin_event_kind kind) {
  polled* own = clients[0].client == client ? &clients[0] : &clients[1];
  const long long deadline = now_ms() + 3000;
  while (now_ms() < deadline) {
    while (own->used < own->count) {
      const ostavin_event* event = &own->events[own->used++];
      if (event->kind == (int32_t)kind)
        return event;
    }
    own->used = 0;
    if (ostavin_poll(client, own->events, 8, &own->count) != OSTAVIN_OK)
      return NULL;
    if (own->count == 0) {
      struct pollfd none = {-1, 0, 0};
      poll(&none, 1, 2);
    }
  }
  return NULL;
}

static ostavin_client* connect_as(uint16_t port, const char* name) {
  ostavin_settings settings;
  ostavin_settings_default(&settings, sizeof settings);
  settings.handshake_timeout_ms = 2000;
  ostavin_client* client = NULL;
  EXPECT(ostavin_client_create(&settings, &client) == OSTAVIN_OK);
  clients[clients[0].client == NULL ? 0 : 1].client = client;
  EXPECT(ostavin_connect(client, "127.0.0.1", port) == OSTAVIN_OK);
  EXPECT(ostavin_set_name(client, name, strlen(name)) == OSTAVIN_OK);
  EXPECT(ostavin_join_channel(client, "lobby", 5, OSTAVIN_CHANNEL_CLOSED_ON_LEAVE) == OSTAVIN_OK);
  const ostavin_event* event = next(client, OSTAVIN_EVENT_CONNECTED);
  EXPECT(event != NULL && same(event->connected.banner, "Ostavin server build 7 (Linux/ARMv6)"));
  event = next(client, OSTAVIN_EVENT_NAME_SET);
  EXPECT(event != NULL && same(event->name_set.name, name));
  EXPECT(next(client, OSTAVIN_EVENT_CHANNEL_JOINED) != NULL);
  EXPECT(ostavin_register_udp(client) == OSTAVIN_OK);
  event = next(client, OSTAVIN_EVENT_UDP_REGISTERED);
  EXPECT(event != NULL && event->udp_registered.peer_id == ostavin_client_peer_id(client));
  return client;
}

static uint16_t start_server(const char* program) {
  int answers[2];
  int commands[2]; /* never written: the server runs until it closes, as this program ends */
  if (pipe(answers) != 0 || pipe(commands) != 0)
    return 0;
  if (fork() == 0) {
    dup2(commands[0], STDIN_FILENO);
    dup2(answers[1], STDOUT_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  char line[32] = {0};
  for (size_t used = 0; used + 1 < sizeof line && read(answers[0], line + used, 1) == 1 && line[used] != '\n';)
    ++used;
  unsigned port = 0;
  return sscanf(line, "port %u", &port) == 1 ? (uint16_t)port : 0;
}

int main(int argc, char** argv) {
  const uint16_t port = argc == 2 ? start_server(argv[1]) : 0;
  if (port == 0) {
    fprintf(stderr, "usage: %s SERVER_PROGRAM (ostavin-test-server)\n", argv[0]);
    return 2;
  }
  ostavin_client* ann = connect_as(port, "ann");
  ostavin_client* bob = connect_as(port, "bob");
  const ostavin_event* event = next(ann, OSTAVIN_EVENT_MEMBER_UPDATE);
  EXPECT(event != NULL && event->member_update.peer_id == 1 && event->member_update.joined == 1 &&
         same(event->member_update.name, "bob"));

  EXPECT(ostavin_send_channel_message(ann, 0, 4, "hi bob", 6) == OSTAVIN_OK);
  ostavin_flush(ann);
  event = next(bob, OSTAVIN_EVENT_CHANNEL_MESSAGE);
  EXPECT(event != NULL && event->message.transport == OSTAVIN_TCP && event->message.tag == 4 &&
         event->message.sender_id == 0 && event->message.data.length == 6 &&
         memcmp(event->message.data.data, "hi bob", 6) == 0);
  EXPECT(ostavin_send_peer_datagram(bob, 0, 0, 9, "at 3,4", 6) == OSTAVIN_OK);
  event = next(ann, OSTAVIN_EVENT_PEER_MESSAGE);
  EXPECT(event != NULL && event->message.transport == OSTAVIN_UDP && event->message.tag == 9 &&
         event->message.sender_id == 1 && event->message.data.length == 6);

  EXPECT(ostavin_set_name(bob, "ann", 3) == OSTAVIN_OK);
  event = next(bob, OSTAVIN_EVENT_REQUEST_REFUSED);
  EXPECT(event != NULL && event->request_refused.request == OSTAVIN_REQUEST_SET_NAME &&
         same(event->request_refused.subject, "ann") &&
         same(event->request_refused.error, "Name already taken in channel lobby"));
  EXPECT(ostavin_send_channel_message(bob, 0, 0, "x", OSTAVIN_MAX_CHANNEL_MESSAGE + 1) == OSTAVIN_TOO_LARGE);
  EXPECT(strcmp(ostavin_result_name(OSTAVIN_TOO_LARGE), "too large") == 0);

  /* ann is master of a channel closed on leave: leaving destroys it under bob. */
  EXPECT(ostavin_leave_channel(ann, 0) == OSTAVIN_OK);
  EXPECT(next(ann, OSTAVIN_EVENT_CHANNEL_LEFT) != NULL);
  event = next(bob, OSTAVIN_EVENT_CHANNEL_LEFT);
  EXPECT(event != NULL && event->channel_left.channel_id == 0);
  EXPECT(ostavin_finish(ann) == OSTAVIN_OK);
  event = next(ann, OSTAVIN_EVENT_DISCONNECTED);
  EXPECT(event != NULL && event->disconnected.reason == OSTAVIN_DISCONNECT_FINISHED);
  ostavin_client_destroy(ann);
  ostavin_client_destroy(bob);
  printf("%s\n", failures == 0 ? "the first version's program ran" : "the first version's program FAILED");
  return failures == 0 ? 0 : 1;
}
