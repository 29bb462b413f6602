/* The C interface against a real server: each case starts its own (ostavin-test-server).
 *   ostavin-c-tests [CASE]    one case, or all of them */

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ostavin/ostavin.h"
#include "support/check.h"
#include "support/script.h"
#include "support/server.h"

/* Exercises the C client interface from outside, as a table of named cases that main hands to
   run_cases, so the command line can pick one case or run all of them. Most cases start a real
   server with start_server and connect clients with make_client or connect_as. They then drain the
   replies as events with next_event or wait_for, checking both the result codes of calls and the
   fields of each event. The reconnection case plays the server's side byte by byte through a
   scripted server, so it can drop the link and send chosen answers. Every case that starts a
   server destroys its clients before stopping it. */
#define LOBBY "lobby", 5

static void settings_defaults_and_sizes(void) {
  ostavin_settings settings;
  /* Filling with 0xAB first means any field the defaults leave untouched would show up as 0xAB, so
     the checks on reserved and reserved_too also prove every byte was written. */
  memset(&settings, 0xAB, sizeof settings);
  ostavin_settings_default(&settings, sizeof settings);
  CHECK_EQ(settings.size, sizeof settings);
  CHECK_EQ(settings.keep_alive_interval_ms, 2000);
  CHECK_EQ(settings.connect_timeout_ms, 5000);
  CHECK_EQ(settings.handshake_timeout_ms, 5000);
  CHECK_EQ(settings.server_silence_timeout_ms, 10000);
  CHECK_EQ(settings.udp_retry_interval_ms, 250);
  CHECK_EQ(settings.udp_attempts, 20);
  CHECK_EQ(settings.reserved, 0);
  CHECK_EQ(settings.max_queued_bytes, 1 << 20);
  CHECK_EQ(settings.revision, 4);
  CHECK_EQ(settings.reconnect, 0);
  CHECK_EQ(settings.reconnect_attempts, 10);
  CHECK_EQ(settings.reconnect_delay_ms, 1000);
  CHECK_EQ(settings.acknowledged, 1);
  CHECK_EQ(settings.reserved_too, 0);

  /* A caller that knows less of the struct gets no more bytes written than it said. */
  unsigned char shorter[sizeof settings + 8];
  memset(shorter, 0xAB, sizeof shorter);
  /* Only 12 bytes are claimed, so the library may write at most bytes 0 to 11; byte 12 must still
     hold the 0xAB fill. */
  ostavin_settings_default((ostavin_settings*)shorter, 12);
  uint32_t written_size;
  /* The size field is read through memcpy because the byte array need not be aligned for a
     uint32_t. */
  memcpy(&written_size, shorter, sizeof written_size);
  CHECK_EQ(written_size, 12);
  CHECK_EQ(shorter[12], 0xAB);
  /* A caller that knows more (a newer header) gets what this library knows, and says so. */
  unsigned char longer[sizeof settings + 8];
  memset(longer, 0xAB, sizeof longer);
  /* Here the caller claims 8 bytes more than the library's struct; the size written back is the
     library's own size, and the first byte past it stays 0xAB. */
  ostavin_settings_default((ostavin_settings*)longer, sizeof longer);
  memcpy(&written_size, longer, sizeof written_size);
  CHECK_EQ(written_size, sizeof settings);
  CHECK_EQ(longer[sizeof settings], 0xAB);

  /* The out pointer starts non-NULL, so the check on the next lines proves a failed create stores
     NULL into it rather than leaving it alone. */
  ostavin_client* client = (ostavin_client*)&settings; /* must be overwritten */
  settings.size = 32;                                  /* older than the first version: no such caller */
  /* Size 32 is below any size the library accepts, so create refuses with INVALID_ARGUMENT. */
  CHECK_EQ(ostavin_client_create(&settings, &client), OSTAVIN_INVALID_ARGUMENT);
  CHECK(client == NULL);
  /* The defaults the library wrote into `longer` are reused, with the size raised to the larger
     caller's size, and create still succeeds. */
  memcpy(&settings, longer, sizeof settings);
  settings.size = (uint32_t)sizeof longer; /* a newer caller's fields past ours are not read */
  CHECK_EQ(ostavin_client_create(&settings, &client), OSTAVIN_OK);
  ostavin_client_destroy(client);
  /* A NULL settings pointer is accepted, while a NULL out pointer is not. */
  CHECK_EQ(ostavin_client_create(NULL, &client), OSTAVIN_OK);
  ostavin_client_destroy(client);
  CHECK_EQ(ostavin_client_create(NULL, NULL), OSTAVIN_INVALID_ARGUMENT);
}

static void names_of_results_reasons_and_kinds(void) {
  /* Each row gives one integer and the name each of the four name functions must return for it.
     Values past an enum's range fall back to that enum's "unknown" text: 11 is already past the
     results, so it reads "unknown result", while 100 and 101 are results only. Event kind 0 and 22
     both read "unknown event", and -1 is unknown for all four. */
  static const struct {
    int value;
    const char* result;
    const char* reason;
    const char* kind;
    const char* server_reason;
  } names[] = {
      {0, "ok", "connection refused", "unknown event", "none"},
      {1, "not connected", "connection failed", "connected", "timed out"},
      {2, "already connected", "connection timed out", "connect refused", "server full"},
      {3, "finishing", "handshake timed out", "name set", "slow receiver"},
      {4, "too large", "refused by the server", "channel joined", "message too large"},
      {5, "queue full", "server silent", "channel left", "protocol error"},
      {6, "UDP not registered", "closed by the server", "channel list", "taken over"},
      {7, "unknown host", "protocol error", "request refused", "shutting down"},
      {8, "system error", "socket error", "member update", "no such session"},
      {9, "reconnecting", "disconnected by the client", "member left", "goodbye"},
      {10, "not in channel", "finished", "channel message", "unknown reason"},
      {11, "unknown result", "unknown reason", "peer message", "unknown reason"},
      {12, "unknown result", "unknown reason", "heartbeat", "unknown reason"},
      {13, "unknown result", "unknown reason", "UDP registered", "unknown reason"},
      {14, "unknown result", "unknown reason", "UDP unavailable", "unknown reason"},
      {15, "unknown result", "unknown reason", "unknown message", "unknown reason"},
      {16, "unknown result", "unknown reason", "disconnected", "unknown reason"},
      {17, "unknown result", "unknown reason", "reconnecting", "unknown reason"},
      {18, "unknown result", "unknown reason", "resumed", "unknown reason"},
      {19, "unknown result", "unknown reason", "session lost", "unknown reason"},
      {20, "unknown result", "unknown reason", "channel state", "unknown reason"},
      {21, "unknown result", "unknown reason", "master changed", "unknown reason"},
      {22, "unknown result", "unknown reason", "unknown event", "unknown reason"},
      {100, "invalid argument", "unknown reason", "unknown event", "unknown reason"},
      {101, "out of memory", "unknown reason", "unknown event", "unknown reason"},
      {102, "unknown result", "unknown reason", "unknown event", "unknown reason"},
      {-1, "unknown result", "unknown reason", "unknown event", "unknown reason"},
  };
  /* The same value is cast to each of the four enum types, so one table row checks four functions
     at once. */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    const char* result = ostavin_result_name((ostavin_result)names[i].value);
    const char* reason = ostavin_disconnect_reason_name((ostavin_disconnect_reason)names[i].value);
    const char* kind = ostavin_event_kind_name((ostavin_event_kind)names[i].value);
    const char* server_reason = ostavin_server_reason_name((ostavin_server_reason)names[i].value);
    if (strcmp(result, names[i].result) != 0 || strcmp(reason, names[i].reason) != 0 ||
        strcmp(kind, names[i].kind) != 0 || strcmp(server_reason, names[i].server_reason) != 0) {
      /* On a mismatch all four names actually returned are printed before the failure is recorded,
         so a single run shows every wrong entry. */
      fprintf(stderr, "%d: \"%s\", \"%s\", \"%s\", \"%s\"\n", names[i].value, result, reason, kind, server_reason);
      check_failed(__FILE__, __LINE__, "names");
    }
  }
  /* The version packs major, minor and patch into one integer, eight bits apart; for example 1.2.3
     gives 0x010203. */
  CHECK_EQ(ostavin_version(), (OSTAVIN_VERSION_MAJOR << 16) | (OSTAVIN_VERSION_MINOR << 8) | OSTAVIN_VERSION_PATCH);
  /* The event struct must keep the fixed size the header announces. */
  CHECK_EQ(sizeof(ostavin_event), OSTAVIN_EVENT_SIZE);
}

/* What a caller can get wrong is answered with OSTAVIN_INVALID_ARGUMENT, never a crash. */
static void misuse_is_an_invalid_argument(void) {
  /* Every call below passes NULL for the client or for a required pointer. */
  ostavin_event event;
  /* The count starts at 99 so the check after the NULL-client poll proves poll sets it to 0 even
     when it fails. */
  size_t count = 99;
  CHECK_EQ(ostavin_connect(NULL, "127.0.0.1", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_finish(NULL), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_set_name(NULL, "a", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_join_channel(NULL, LOBBY, 0), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_leave_channel(NULL, 0), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_request_channel_list(NULL), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_channel_message(NULL, 0, 0, "a", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_peer_message(NULL, 0, 0, 0, "a", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_keep_alive(NULL), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_register_udp(NULL), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_channel_datagram(NULL, 0, 0, "a", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_peer_datagram(NULL, 0, 0, 0, "a", 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_poll(NULL, &event, 1, &count), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(count, 0);
  /* These functions return nothing; the test only needs them to return normally on NULL. */
  ostavin_disconnect(NULL);
  ostavin_flush(NULL);
  ostavin_keep_alive(NULL);
  ostavin_client_destroy(NULL);
  /* Queries on NULL answer with neutral values: the idle state, 0 for ids and flags, and -1 for
     descriptors and the due time. */
  CHECK_EQ(ostavin_client_state(NULL), OSTAVIN_STATE_IDLE);
  CHECK_EQ(ostavin_client_peer_id(NULL), 0);
  CHECK_EQ(ostavin_client_revision(NULL), 0);
  CHECK_EQ(ostavin_tcp_descriptor(NULL), -1);
  CHECK_EQ(ostavin_udp_descriptor(NULL), -1);
  CHECK_EQ(ostavin_wants_to_write(NULL), 0);
  CHECK_EQ(ostavin_udp_registered(NULL), 0);
  CHECK_EQ(ostavin_time_until_due_ms(NULL), -1);
  CHECK_EQ(ostavin_queued_bytes(NULL), 0);

  ostavin_client* client = make_client(NULL);
  /* The client here is not connected, yet these calls give INVALID_ARGUMENT rather than
     NOT_CONNECTED, so argument checks come before the state check. */
  CHECK_EQ(ostavin_connect(client, NULL, 1), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_set_name(client, NULL, 3), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_join_channel(client, NULL, 3, 0), OSTAVIN_INVALID_ARGUMENT);
  /* Flag value 4 is refused as unknown. */
  CHECK_EQ(ostavin_join_channel(client, LOBBY, 4), OSTAVIN_INVALID_ARGUMENT); /* no such flag yet */
  CHECK_EQ(ostavin_send_channel_message(client, 0, 0, NULL, 3), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_send_peer_datagram(client, 0, 0, 0, NULL, 3), OSTAVIN_INVALID_ARGUMENT);
  /* Poll refuses a zero-capacity array, a NULL array and a NULL count. */
  CHECK_EQ(ostavin_poll(client, &event, 0, &count), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_poll(client, NULL, 1, &count), OSTAVIN_INVALID_ARGUMENT);
  CHECK_EQ(ostavin_poll(client, &event, 1, NULL), OSTAVIN_INVALID_ARGUMENT);
  /* Empty texts may come without a pointer. */
  CHECK_EQ(ostavin_set_name(client, NULL, 0), OSTAVIN_NOT_CONNECTED);
  ostavin_client_destroy(client);
}

/* A fresh client that has never connected refuses sends and requests with NOT_CONNECTED, yet
   polling it is allowed and yields no events. */
static void a_client_without_connection(void) {
  ostavin_client* client = make_client(NULL);
  ostavin_event event;
  size_t count = 99;
  CHECK_EQ(ostavin_client_state(client), OSTAVIN_STATE_IDLE);
  CHECK_EQ(ostavin_set_name(client, "ann", 3), OSTAVIN_NOT_CONNECTED);
  CHECK_EQ(ostavin_send_channel_message(client, 0, 0, "hi", 2), OSTAVIN_NOT_CONNECTED);
  CHECK_EQ(ostavin_send_channel_datagram(client, 0, 0, "hi", 2), OSTAVIN_NOT_CONNECTED);
  CHECK_EQ(ostavin_register_udp(client), OSTAVIN_NOT_CONNECTED);
  CHECK_EQ(ostavin_finish(client), OSTAVIN_NOT_CONNECTED);
  /* Poll on an idle client succeeds with zero events. */
  CHECK_EQ(ostavin_poll(client, &event, 1, &count), OSTAVIN_OK);
  CHECK_EQ(count, 0);
  /* -1 here means nothing is due, since no connection has been made. */
  CHECK_EQ(ostavin_time_until_due_ms(client), -1);
  /* An empty host name fails during the connect call itself, not later as an event. */
  CHECK_EQ(ostavin_connect(client, "", 1), OSTAVIN_UNKNOWN_HOST);
  ostavin_client_destroy(client);
}

/* Connecting returns OK at once; the refusal arrives later as a DISCONNECTED event carrying
   ECONNREFUSED, after which the client is idle again. */
static void connect_refused(void) {
  ostavin_client* client = make_client(NULL);
  ostavin_event event;
  /* closed_port supplies a port on which the test expects no listener. */
  CHECK_EQ(ostavin_connect(client, "127.0.0.1", closed_port()), OSTAVIN_OK);
  REQUIRE(next_event(client, &event, 3000));
  CHECK_EQ(event.kind, OSTAVIN_EVENT_DISCONNECTED);
  CHECK_EQ(event.disconnected.reason, OSTAVIN_DISCONNECT_CONNECTION_REFUSED);
  CHECK_EQ(event.disconnected.system_error, ECONNREFUSED);
  CHECK_EQ(ostavin_client_state(client), OSTAVIN_STATE_IDLE);
  ostavin_client_destroy(client);
}

/* The server is started with 1 and the test expects a second client to be refused with "Server is
   full". */
static void server_full(void) {
  test_server server = start_server(1);
  REQUIRE(server.port != 0);
  ostavin_client* ann = connect_as(server.port, NULL, NULL);
  ostavin_client* bob = make_client(NULL);
  ostavin_event event;
  CHECK_EQ(ostavin_connect(bob, "127.0.0.1", server.port), OSTAVIN_OK);
  /* The refusal event is checked only if some event arrives, but a DISCONNECTED with reason
     REFUSED must follow in any case. */
  if (next_event(bob, &event, 3000)) {
    CHECK_EQ(event.kind, OSTAVIN_EVENT_CONNECT_REFUSED);
    CHECK_TEXT(event.connect_refused.reason, "Server is full");
  }
  CHECK(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_DISCONNECTED &&
        event.disconnected.reason == OSTAVIN_DISCONNECT_REFUSED);
  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* The server is paused before the client connects, so the handshake gets no reply and the client's
   handshake timer ends the attempt. */
static void handshake_timeout(void) {
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  REQUIRE(server_command(&server, "pause"));
  /* quick_settings supplies the settings this case uses, so the time-out is expected within the
     5000 ms wait below. */
  const ostavin_settings quick = quick_settings();
  ostavin_client* client = make_client(&quick);
  ostavin_event event;
  CHECK_EQ(ostavin_connect(client, "127.0.0.1", server.port), OSTAVIN_OK);
  if (next_event(client, &event, 5000)) {
    CHECK_EQ(event.kind, OSTAVIN_EVENT_DISCONNECTED);
    CHECK_EQ(event.disconnected.reason, OSTAVIN_DISCONNECT_HANDSHAKE_TIMED_OUT);
  } else {
    check_failed(__FILE__, __LINE__, "no DISCONNECTED after the handshake time-out");
  }
  /* The server is resumed before it is stopped. */
  CHECK(server_command(&server, "resume"));
  ostavin_client_destroy(client);
  stop_server(&server);
}

/* Requests made right after connect are queued and answered in the order they were made, after
   CONNECTED. */
static void requests_and_their_answers(void) {
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  ostavin_client* ann = make_client(NULL);
  ostavin_event event;
  CHECK_EQ(ostavin_connect(ann, "127.0.0.1", server.port), OSTAVIN_OK);
  /* A second connect while the first is under way is refused with ALREADY_CONNECTED. */
  CHECK_EQ(ostavin_connect(ann, "127.0.0.1", server.port), OSTAVIN_ALREADY_CONNECTED);
  CHECK_EQ(ostavin_set_name(ann, "ann", 3), OSTAVIN_OK); /* queued behind the handshake */
  CHECK_EQ(ostavin_join_channel(ann, LOBBY, 0), OSTAVIN_OK);
  /* The events come in request order: CONNECTED first, then NAME_SET for the queued rename, then
     CHANNEL_JOINED for the queued join. */
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_CONNECTED);
  CHECK_EQ(event.connected.peer_id, 0);
  CHECK_TEXT(event.connected.banner, "Ostavin server build 7 (Linux/ARMv6)");
  CHECK_EQ(ostavin_client_state(ann), OSTAVIN_STATE_CONNECTED);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_NAME_SET);
  CHECK_TEXT(event.name_set.name, "ann");
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_JOINED);
  /* ann creates the lobby, so it gets id 0, created is 1 and there are no other members yet. */
  CHECK_EQ(event.channel_joined.channel_id, 0);
  CHECK_EQ(event.channel_joined.created, 1);
  CHECK_TEXT(event.channel_joined.channel_name, "lobby");
  CHECK_EQ(event.channel_joined.member_count, 0);
  /* A second channel, this one hidden, gets the next id, 1. */
  CHECK_EQ(ostavin_join_channel(ann, "quiz", 4, OSTAVIN_CHANNEL_HIDDEN), OSTAVIN_OK);
  REQUIRE(wait_for(ann, OSTAVIN_EVENT_CHANNEL_JOINED, &event, 3000));
  CHECK_EQ(event.channel_joined.channel_id, 1);

  /* connect_as also sets bob's name and joins him to lobby, so ann sees him arrive as a
     MEMBER_UPDATE with joined set. */
  ostavin_client* bob = connect_as(server.port, "bob", "lobby");
  CHECK_EQ(ostavin_client_peer_id(bob), 1);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_MEMBER_UPDATE);
  CHECK_EQ(event.member_update.channel_id, 0);
  CHECK_EQ(event.member_update.peer_id, 1);
  CHECK_EQ(event.member_update.master, 0);
  CHECK_EQ(event.member_update.joined, 1);
  CHECK_TEXT(event.member_update.name, "bob");

  /* The hidden channel is left out of the list. */
  CHECK_EQ(ostavin_request_channel_list(bob), OSTAVIN_OK);
  /* Only lobby is listed, with both ann and bob as members. */
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_LIST);
  REQUIRE(event.channel_list.channel_count == 1);
  CHECK_TEXT(event.channel_list.channels[0].name, "lobby");
  CHECK_EQ(event.channel_list.channels[0].member_count, 2);

  /* Names are unique within a channel: taken, by a rename and by a join. */
  CHECK_EQ(ostavin_set_name(bob, "ann", 3), OSTAVIN_OK);
  /* The refusal names the request kind and its subject text alongside the server's error. */
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_REQUEST_REFUSED);
  CHECK_EQ(event.request_refused.request, OSTAVIN_REQUEST_SET_NAME);
  CHECK_TEXT(event.request_refused.subject, "ann");
  CHECK_TEXT(event.request_refused.error, "Name already taken in channel lobby");
  /* other_bob connects without joining anything, so his name is accepted; the conflict appears
     only when he joins lobby, where bob already is. */
  ostavin_client* other_bob = connect_as(server.port, "bob", NULL);
  CHECK_EQ(ostavin_join_channel(other_bob, LOBBY, 0), OSTAVIN_OK);
  REQUIRE(next_event(other_bob, &event, 3000) && event.kind == OSTAVIN_EVENT_REQUEST_REFUSED);
  CHECK_EQ(event.request_refused.request, OSTAVIN_REQUEST_JOIN_CHANNEL);
  CHECK_TEXT(event.request_refused.subject, "lobby");
  CHECK_TEXT(event.request_refused.error, "Name already taken");

  /* bob's leave is answered to bob as CHANNEL_LEFT and reported to ann as MEMBER_LEFT for peer 1. */
  CHECK_EQ(ostavin_leave_channel(bob, 0), OSTAVIN_OK);
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_LEFT);
  CHECK_EQ(event.channel_left.channel_id, 0);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_MEMBER_LEFT);
  CHECK_EQ(event.member_left.channel_id, 0);
  CHECK_EQ(event.member_left.peer_id, 1);

  /* Every connection ends with one DISCONNECTED that says why. */
  CHECK_EQ(ostavin_finish(ann), OSTAVIN_OK);
  /* After finish the client stays in FINISHING until the server closes, and new sends are refused
     with FINISHING. */
  CHECK_EQ(ostavin_client_state(ann), OSTAVIN_STATE_FINISHING);
  CHECK_EQ(ostavin_send_channel_message(ann, 0, 0, "late", 4), OSTAVIN_FINISHING);
  /* wait_for skips any other events until DISCONNECTED comes, with reason FINISHED, and the state
     is idle again. */
  REQUIRE(wait_for(ann, OSTAVIN_EVENT_DISCONNECTED, &event, 3000));
  CHECK_EQ(event.disconnected.reason, OSTAVIN_DISCONNECT_FINISHED);
  CHECK_EQ(ostavin_client_state(ann), OSTAVIN_STATE_IDLE);
  /* A client-side disconnect yields exactly one DISCONNECTED; nothing else may follow within 100
     ms. */
  ostavin_disconnect(bob);
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_DISCONNECTED);
  CHECK_EQ(event.disconnected.reason, OSTAVIN_DISCONNECT_DISCONNECTED);
  CHECK(!anything_within(bob, 100));

  ostavin_client_destroy(other_bob);
  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* The receiver's next event while the sender keeps sending what waits in its queue. */
static int next_event_while_sending(ostavin_client* receiver, ostavin_client* sender, ostavin_event* event) {
  /* Each round flushes the sender once and then waits up to 10 ms for the receiver, so 300 rounds
     give about 3 seconds. One flush may not empty a large queue, which is why the flushing
     repeats. */
  for (int rounds = 0; rounds < 300; ++rounds) {
    ostavin_flush(sender);
    if (next_event(receiver, event, 10))
      return 1;
  }
  return 0;
}

static void messages_over_tcp(void) {
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  ostavin_client* ann = connect_as(server.port, "ann", "lobby");
  ostavin_client* bob = connect_as(server.port, "bob", "lobby");
  ostavin_event event;
  /* ann must first see bob arrive, so bob is in lobby before the message is sent. */
  CHECK(wait_for(ann, OSTAVIN_EVENT_MEMBER_UPDATE, &event, 3000));

  CHECK_EQ(ostavin_send_channel_message(ann, 0, 7, "hello bob", 9), OSTAVIN_OK);
  ostavin_flush(ann); /* sends wait in the queue until then, or until ann's next poll */
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
  /* A message sent with send_channel_message arrives marked as TCP, with ann's tag 7 and her peer
     id 0 as sender. */
  CHECK_EQ(event.message.transport, OSTAVIN_TCP);
  CHECK_EQ(event.message.tag, 7);
  CHECK_EQ(event.message.low_bits, 0);
  CHECK_EQ(event.message.channel_id, 0);
  CHECK_EQ(event.message.sender_id, 0);
  CHECK_TEXT(event.message.data, "hello bob");

  /* The payload holds zero bytes and 0xFF, so the check on the next lines shows binary data is
     passed whole, not as text ending at a zero. */
  static const uint8_t binary[] = {0, 1, 0xFF, 0, 'x'};
  CHECK_EQ(ostavin_send_peer_message(bob, 0, 0, 3, binary, sizeof binary), OSTAVIN_OK);
  ostavin_flush(bob);
  /* The peer message reaches ann with bob's tag 3 and bob's id 1 as sender. */
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_PEER_MESSAGE);
  CHECK_EQ(event.message.tag, 3);
  CHECK_EQ(event.message.sender_id, 1);
  CHECK(event.message.data.length == sizeof binary && memcmp(event.message.data.data, binary, sizeof binary) == 0);
  /* A NULL pointer with length 0 sends an empty message, which arrives with length 0. */
  CHECK_EQ(ostavin_send_channel_message(bob, 0, 0, NULL, 0), OSTAVIN_OK);
  ostavin_flush(bob);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
  CHECK_EQ(event.message.data.length, 0);

  /* The largest message the server takes goes through whole; one byte more is refused here. */
  uint8_t* big = malloc(OSTAVIN_MAX_CHANNEL_MESSAGE + 1);
  REQUIRE(big != NULL);
  /* Each byte is i*7 cut to 8 bits, so a lost, doubled or moved byte would change the comparison
     below. */
  for (size_t i = 0; i <= OSTAVIN_MAX_CHANNEL_MESSAGE; ++i)
    big[i] = (uint8_t)(i * 7);
  CHECK_EQ(ostavin_send_channel_message(ann, 0, 0, big, OSTAVIN_MAX_CHANNEL_MESSAGE + 1), OSTAVIN_TOO_LARGE);
  CHECK_EQ(ostavin_send_peer_message(ann, 0, 1, 0, big, OSTAVIN_MAX_PEER_MESSAGE + 1), OSTAVIN_TOO_LARGE);
  /* The refused sends left nothing in the queue. */
  CHECK_EQ(ostavin_queued_bytes(ann), 0);
  CHECK_EQ(ostavin_send_channel_message(ann, 0, 0, big, OSTAVIN_MAX_CHANNEL_MESSAGE), OSTAVIN_OK);
  CHECK_EQ(ostavin_send_peer_message(ann, 0, 1, 0, big, OSTAVIN_MAX_PEER_MESSAGE), OSTAVIN_OK);
  /* Two maximum-size messages together exceed the channel limit, so the queue is not empty and the
     client wants to write. */
  CHECK(ostavin_queued_bytes(ann) > OSTAVIN_MAX_CHANNEL_MESSAGE);
  CHECK(ostavin_wants_to_write(ann));
  /* Both large messages arrive in the order they were sent, channel message first and then peer
     message. */
  REQUIRE(next_event_while_sending(bob, ann, &event) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
  CHECK(event.message.data.length == OSTAVIN_MAX_CHANNEL_MESSAGE &&
        memcmp(event.message.data.data, big, OSTAVIN_MAX_CHANNEL_MESSAGE) == 0);
  REQUIRE(next_event_while_sending(bob, ann, &event) && event.kind == OSTAVIN_EVENT_PEER_MESSAGE);
  CHECK_EQ(event.message.data.length, OSTAVIN_MAX_PEER_MESSAGE);
  free(big);

  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* The queue limit is lowered to 100 bytes so that two 50-byte names overflow it. */
static void queue_limit(void) {
  ostavin_settings small;
  ostavin_settings_default(&small, sizeof small);
  small.max_queued_bytes = 100;
  ostavin_client* client = make_client(&small);
  char data[120] = {0};
  /* Nothing listens, but the handshake and what follows queue up until the connection fails. */
  CHECK_EQ(ostavin_connect(client, "127.0.0.1", closed_port()), OSTAVIN_OK);
  /* The first 50-byte name fits beside the queued handshake, but the second would take the queue
     past 100 bytes and is refused with QUEUE_FULL. */
  CHECK_EQ(ostavin_set_name(client, data, 50), OSTAVIN_OK);
  CHECK_EQ(ostavin_set_name(client, data, 50), OSTAVIN_QUEUE_FULL);
  ostavin_client_destroy(client);
}

/* UDP sends need a completed registration; then channel and peer datagrams arrive marked as UDP,
   with no flush between send and receipt. */
static void udp(void) {
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  ostavin_client* ann = connect_as(server.port, "ann", "lobby");
  ostavin_client* bob = connect_as(server.port, "bob", "lobby");
  ostavin_event event;
  CHECK(wait_for(ann, OSTAVIN_EVENT_MEMBER_UPDATE, &event, 3000));

  /* Datagrams wait for the registration's reply. */
  CHECK_EQ(ostavin_send_channel_datagram(ann, 0, 0, "early", 5), OSTAVIN_UDP_NOT_REGISTERED);
  CHECK_EQ(ostavin_send_peer_datagram(ann, 0, 1, 0, "early", 5), OSTAVIN_UDP_NOT_REGISTERED);
  CHECK_EQ(ostavin_udp_descriptor(ann), -1);
  /* Registering opens the UDP descriptor at once, but datagrams are still refused until the
     UDP_REGISTERED event has been polled. */
  CHECK_EQ(ostavin_register_udp(ann), OSTAVIN_OK);
  CHECK_EQ(ostavin_register_udp(bob), OSTAVIN_OK);
  CHECK(ostavin_udp_descriptor(ann) >= 0);
  CHECK_EQ(ostavin_send_channel_datagram(ann, 0, 0, "early", 5), OSTAVIN_UDP_NOT_REGISTERED);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_UDP_REGISTERED);
  CHECK_EQ(event.udp_registered.peer_id, 0);
  /* The test expects a 4-byte token in the registration event. */
  CHECK_EQ(event.udp_registered.token.length, 4);
  CHECK(ostavin_udp_registered(ann));
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_UDP_REGISTERED);
  CHECK_EQ(event.udp_registered.peer_id, 1);

  CHECK_EQ(ostavin_send_channel_datagram(ann, 0, 5, "at 1,2", 6), OSTAVIN_OK);
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
  CHECK_EQ(event.message.transport, OSTAVIN_UDP);
  CHECK_EQ(event.message.tag, 5);
  CHECK_EQ(event.message.channel_id, 0);
  CHECK_EQ(event.message.sender_id, 0);
  CHECK_TEXT(event.message.data, "at 1,2");
  CHECK_EQ(ostavin_send_peer_datagram(bob, 0, 0, 9, "psst", 4), OSTAVIN_OK);
  REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_PEER_MESSAGE);
  CHECK_EQ(event.message.transport, OSTAVIN_UDP);
  CHECK_EQ(event.message.sender_id, 1);
  CHECK_TEXT(event.message.data, "psst");

  /* The largest datagram IPv4 carries goes through; one byte more is refused here. */
  uint8_t* big = calloc(OSTAVIN_MAX_CHANNEL_DATAGRAM + 1, 1);
  REQUIRE(big != NULL);
  big[OSTAVIN_MAX_CHANNEL_DATAGRAM - 1] = 0x5A;
  CHECK_EQ(ostavin_send_channel_datagram(ann, 0, 0, big, OSTAVIN_MAX_CHANNEL_DATAGRAM + 1), OSTAVIN_TOO_LARGE);
  CHECK_EQ(ostavin_send_peer_datagram(ann, 0, 1, 0, big, OSTAVIN_MAX_PEER_DATAGRAM + 1), OSTAVIN_TOO_LARGE);
  CHECK_EQ(ostavin_send_channel_datagram(ann, 0, 0, big, OSTAVIN_MAX_CHANNEL_DATAGRAM), OSTAVIN_OK);
  REQUIRE(next_event(bob, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
  CHECK_EQ(event.message.data.length, OSTAVIN_MAX_CHANNEL_DATAGRAM);
  CHECK_EQ(event.message.data.data[OSTAVIN_MAX_CHANNEL_DATAGRAM - 1], 0x5A);
  free(big);

  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* Events of one poll of the library go out over as many calls as the caller's array needs, in
 * order; the member and channel arrays of several events in one call stay apart. */
static void events_in_small_and_large_arrays(void) {
  /* Two clients share lobby and ann also joins quiz, so carol will later find members in both
     channels. */
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  ostavin_client* ann = connect_as(server.port, "ann", "lobby");
  ostavin_client* bob = connect_as(server.port, "bob", "lobby");
  ostavin_event event;
  CHECK(wait_for(ann, OSTAVIN_EVENT_MEMBER_UPDATE, &event, 3000));
  CHECK_EQ(ostavin_join_channel(ann, "quiz", 4, 0), OSTAVIN_OK);
  REQUIRE(wait_for(ann, OSTAVIN_EVENT_CHANNEL_JOINED, &event, 3000));

  /* Forty messages are queued by bob and sent with one flush; ann must receive them in order with
     matching texts. */
  enum { burst = 40 };
  char text[16];
  for (int i = 0; i < burst; ++i) {
    snprintf(text, sizeof text, "m%d", i);
    CHECK_EQ(ostavin_send_channel_message(bob, 0, 0, text, strlen(text)), OSTAVIN_OK);
  }
  ostavin_flush(bob);
  for (int i = 0; i < burst; ++i) {
    snprintf(text, sizeof text, "m%d", i);
    /* next_event takes events one at a time, so one poll's events are handed out across many
       calls. */
    REQUIRE(next_event(ann, &event, 3000) && event.kind == OSTAVIN_EVENT_CHANNEL_MESSAGE);
    CHECK_TEXT(event.message.data, text);
  }

  /* carol's two joins and her list request are answered in one go. */
  ostavin_client* carol = connect_as(server.port, "carol", NULL);
  CHECK_EQ(ostavin_join_channel(carol, LOBBY, 0), OSTAVIN_OK);
  CHECK_EQ(ostavin_join_channel(carol, "quiz", 4, 0), OSTAVIN_OK);
  CHECK_EQ(ostavin_request_channel_list(carol), OSTAVIN_OK);
  ostavin_flush(carol);
  /* Waits until all three answers are in the socket (27 + 19 + 19 bytes), so that one call
   * reads them all. */
  const int tcp = ostavin_tcp_descriptor(carol);
  uint8_t peeked[512];
  ssize_t waiting = 0;
  /* The loop stops once at least 65 bytes are waiting or after about 3000 rounds. recv with
     MSG_DONTWAIT returns -1 while nothing is waiting, which is below 65, so the loop keeps going. */
  for (int rounds = 0; rounds < 3000 && waiting < 65; ++rounds) {
    /* poll with a negative descriptor ignores it and just waits, here for 1 ms. */
    struct pollfd none = {-1, 0, 0};
    poll(&none, 1, 1); /* readable as soon as the first answer is in: look again each millisecond */
    waiting = recv(tcp, peeked, sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
  }
  ostavin_event events[16];
  size_t count = 0;
  /* One poll with room for 16 events takes all three answers together. */
  REQUIRE(ostavin_poll(carol, events, 16, &count) == OSTAVIN_OK);
  const ostavin_event* joined[2] = {NULL, NULL};
  const ostavin_event* list = NULL;
  /* The first CHANNEL_JOINED found goes to joined[0] and the second to joined[1]; any other event
     kinds are skipped. */
  for (size_t i = 0; i < count; ++i) {
    if (events[i].kind == OSTAVIN_EVENT_CHANNEL_JOINED)
      joined[joined[0] == NULL ? 0 : 1] = &events[i];
    else if (events[i].kind == OSTAVIN_EVENT_CHANNEL_LIST)
      list = &events[i];
  }
  REQUIRE(joined[0] != NULL && joined[1] != NULL && list != NULL);
  CHECK_TEXT(joined[0]->channel_joined.channel_name, "lobby");
  /* The join answer lists the members already in lobby, ann as master and bob, but not carol
     herself. */
  REQUIRE(joined[0]->channel_joined.member_count == 2);
  CHECK_TEXT(joined[0]->channel_joined.members[0].name, "ann");
  CHECK_EQ(joined[0]->channel_joined.members[0].master, 1);
  CHECK_TEXT(joined[0]->channel_joined.members[1].name, "bob");
  CHECK_EQ(joined[0]->channel_joined.members[1].peer_id, 1);
  CHECK_TEXT(joined[1]->channel_joined.channel_name, "quiz");
  REQUIRE(joined[1]->channel_joined.member_count == 1);
  CHECK_TEXT(joined[1]->channel_joined.members[0].name, "ann");
  /* The channel list counts carol too: lobby holds 3 members and quiz 2. */
  REQUIRE(list->channel_list.channel_count == 2);
  CHECK_TEXT(list->channel_list.channels[0].name, "lobby");
  CHECK_EQ(list->channel_list.channels[0].member_count, 3);
  CHECK_TEXT(list->channel_list.channels[1].name, "quiz");
  CHECK_EQ(list->channel_list.channels[1].member_count, 2);

  ostavin_client_destroy(carol);
  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* Reads the client's opening (handshake and Connect request) on the stand-in server's next
 * connection, polling the client meanwhile; the key it presents goes to `key` (16 bytes). */
static int read_opening(script_server* server, ostavin_client* client, uint8_t* key) {
  /* The opening read here is 33 bytes: the 17 bytes compared with head, then the 16-byte key. */
  uint8_t opening[33];
  if (!script_accept(server, 2000))
    return 0;
  /* Polling the client for up to 30 ms lets it write its opening to the socket. */
  anything_within(client, 30); /* the client sends its opening */
  if (!script_read(server, opening, sizeof opening, 2000))
    return 0;
  static const uint8_t head[] = {0, 0, 0x0B, 0, 'r', 'e', 'v', 'i', 's', 'i', 'o', 'n', ' ', '4', 0x00, 0x11, 0x00};
  /* The key is copied before the comparison, so `key` is filled even when the opening does not
     match. */
  memcpy(key, opening + sizeof head, 16);
  return memcmp(opening, head, sizeof head) == 0;
}

/* The session key the scripted server hands out; the test later expects the client to report it on
   CONNECTED and present it on reconnect. */
static const uint8_t session_key[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

/* The Connect answer of revision 4: status 1 (a new session) or 2 (taken back). */
static void send_answer(script_server* server, uint8_t status, uint8_t peer) {
  /* The answer is 24 bytes: status at byte 3 and peer id at byte 4, the session key at bytes 6 to
     21, and the banner "b4" at bytes 22 and 23. */
  uint8_t answer[2 + 4 + 16 + 2] = {0x00, 22, 0, status, peer, 0};
  memcpy(answer + 6, session_key, 16);
  memcpy(answer + 22, "b4", 2);
  script_send(server, answer, sizeof answer);
}

/* Automatic reconnection through this interface, against a stand-in server: the session key of
 * CONNECTED, the events of a session taken back, of one lost, and the server's reason on
 * DISCONNECTED. */
static void reconnection(void) {
  /* The scripted server listens on its own port and is driven step by step with script_accept,
     script_read and script_send. */
  script_server server = script_listen();
  REQUIRE(server.port != 0);
  ostavin_settings settings = quick_settings();
  /* With reconnect set, a lost link leads to new attempts rather than straight to DISCONNECTED. */
  settings.acknowledged = 0; /* the 17-byte Connect form this script plays */
  settings.reconnect = 1;
  ostavin_client* client = make_client(&settings);
  ostavin_event event;
  uint8_t key[16];
  CHECK_EQ(ostavin_connect(client, "127.0.0.1", server.port), OSTAVIN_OK);
  REQUIRE(read_opening(&server, client, key));
  static const uint8_t no_key[16] = {0};
  CHECK(memcmp(key, no_key, 16) == 0);
  send_answer(&server, 1, 2);
  /* The answer's peer id 2, its banner and its session key all show up in the CONNECTED event. */
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_CONNECTED);
  CHECK_EQ(event.connected.peer_id, 2);
  CHECK_TEXT(event.connected.banner, "b4");
  CHECK(event.connected.session_key.length == 16 && memcmp(event.connected.session_key.data, session_key, 16) == 0);
  CHECK_EQ(ostavin_client_revision(client), 4);
  static const uint8_t created[] = {0x00, 11, 2, 1, 1, 5, 'l', 'o', 'b', 'b', 'y', 4, 0};
  /* The client reports these bytes as CHANNEL_JOINED. */
  script_send(&server, created, sizeof created);
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_CHANNEL_JOINED);

  /* The link drops: the session is taken back, and the server restates lobby. */
  script_close_connection(&server);
  /* The first retry is attempt 1, and its cause is the server closing the link without a reason of
     its own. */
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_RECONNECTING);
  CHECK_EQ(event.reconnecting.attempt, 1);
  CHECK_EQ(event.reconnecting.cause.reason, OSTAVIN_DISCONNECT_CLOSED_BY_SERVER);
  CHECK_EQ(event.reconnecting.cause.server_reason, OSTAVIN_SERVER_REASON_NONE);
  CHECK_EQ(ostavin_client_state(client), OSTAVIN_STATE_RECONNECTING);
  /* While reconnecting, requests are refused with RECONNECTING instead of being queued. */
  CHECK_EQ(ostavin_set_name(client, "x", 1), OSTAVIN_RECONNECTING);
  REQUIRE(read_opening(&server, client, key));
  /* The new opening presents the session key received on CONNECTED. */
  CHECK(memcmp(key, session_key, 16) == 0);
  /* Status 2 takes the session back under the same peer id 2. */
  send_answer(&server, 2, 2);
  static const uint8_t lobby[] = {0x00, 17, 2, 3, 5, 'l', 'o', 'b', 'b', 'y', 4, 0, 2, 0, 1, 3, 'a', 'n', 'n'};
  script_send(&server, lobby, sizeof lobby);
  /* The restated channel comes as CHANNEL_STATE with id 4, ann as its one member and master, and
     only then RESUMED follows, carrying peer id 2 and the name ann. */
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_CHANNEL_STATE);
  CHECK_EQ(event.channel_state.channel_id, 4);
  CHECK_TEXT(event.channel_state.channel_name, "lobby");
  REQUIRE(event.channel_state.member_count == 1);
  CHECK_TEXT(event.channel_state.members[0].name, "ann");
  CHECK_EQ(event.channel_state.members[0].peer_id, 2);
  CHECK_EQ(event.channel_state.members[0].master, 1);
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_RESUMED);
  CHECK_EQ(event.resumed.peer_id, 2);
  CHECK_TEXT(event.resumed.name, "ann");
  CHECK_EQ(ostavin_client_state(client), OSTAVIN_STATE_CONNECTED);

  /* The server shuts down: its sessions go with it, and the client starts a new one. */
  static const uint8_t shutting_down[] = {0xC0, 14, 7, 'S', 'h', 'u', 't', 't', 'i', 'n', 'g', ' ', 'd', 'o', 'w', 'n'};
  script_send(&server, shutting_down, sizeof shutting_down);
  /* The server's reason and its text travel in the RECONNECTING event's cause. */
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_RECONNECTING);
  CHECK_EQ(event.reconnecting.cause.server_reason, OSTAVIN_SERVER_REASON_SHUTTING_DOWN);
  CHECK_TEXT(event.reconnecting.cause.server_text, "Shutting down");
  REQUIRE(read_opening(&server, client, key));
  CHECK(memcmp(key, no_key, 16) == 0);
  /* Status 1 on this attempt gives a new session, so SESSION_LOST with the earlier shutdown reason
     comes before CONNECTED with the new peer id 3. */
  send_answer(&server, 1, 3);
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_SESSION_LOST);
  CHECK_EQ(event.session_lost.reason, OSTAVIN_SERVER_REASON_SHUTTING_DOWN);
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_CONNECTED);
  CHECK_EQ(event.connected.peer_id, 3);

  /* Taken over: nothing to try again; DISCONNECTED carries the server's reason. */
  static const uint8_t taken_over[] = {0xC0, 11, 6, 'T', 'a', 'k', 'e', 'n', ' ', 'o', 'v', 'e', 'r'};
  script_send(&server, taken_over, sizeof taken_over);
  /* This reason ends the connection with no retry: DISCONNECTED carries the server's reason and
     text, and the client goes idle. */
  REQUIRE(next_event(client, &event, 2000) && event.kind == OSTAVIN_EVENT_DISCONNECTED);
  CHECK_EQ(event.disconnected.reason, OSTAVIN_DISCONNECT_CLOSED_BY_SERVER);
  CHECK_EQ(event.disconnected.server_reason, OSTAVIN_SERVER_REASON_TAKEN_OVER);
  CHECK_TEXT(event.disconnected.server_text, "Taken over");
  CHECK_EQ(ostavin_client_state(client), OSTAVIN_STATE_IDLE);
  /* No further connection attempt may arrive within 50 ms. */
  CHECK(!script_accept(&server, 50));
  ostavin_client_destroy(client);
  script_stop(&server);
}

/* "name*" for each member of the channel in `client`'s room model, in join order; "" when not in it. */
static const char* room_text(const ostavin_client* client, ostavin_channel_id channel) {
  /* The text is a static buffer, so each call overwrites the last result; callers compare it at
     once. */
  static char text[256];
  ostavin_member members[8];
  size_t count = 0;
  text[0] = '\0';
  /* A failed members query, for example for a channel the client is not in, leaves the empty text. */
  if (ostavin_channel_members(client, channel, members, 8, &count) != OSTAVIN_OK)
    return text;
  /* At most 8 members are read and printed. Member names are not zero-terminated, so %.*s prints
     them by length. A space goes before every name after the first and a star after the master, so
     ann as master with bob and cy reads "ann* bob cy". snprintf cuts the text at 256 bytes. */
  for (size_t i = 0; i < count && i < 8; ++i) {
    const size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "%s%.*s%s", i > 0 ? " " : "", (int)members[i].name.length,
             members[i].name.data, members[i].master ? "*" : "");
  }
  return text;
}

/* The room model: members in join order and the master, the master's succession, a closed-on-leave
 * channel closed under a member, and sends refused for a channel the client is not in. */
static void rooms(void) {
  /* Three clients join lobby in the order ann, bob, cy, so ann is master and cy's model lists all
     three in join order. */
  test_server server = start_server(0);
  REQUIRE(server.port != 0);
  ostavin_event event;
  ostavin_client* ann = connect_as(server.port, "ann", "lobby");
  ostavin_client* bob = connect_as(server.port, "bob", "lobby");
  ostavin_client* cy = connect_as(server.port, "cy", "lobby");
  REQUIRE(ann != NULL && bob != NULL && cy != NULL);
  CHECK(strcmp(room_text(cy, 0), "ann* bob cy") == 0);
  ostavin_channel_id ids[4];
  size_t count = 0;
  /* cy is in lobby only, so exactly one id comes back, 0. */
  CHECK_EQ(ostavin_channels(cy, ids, 4, &count), OSTAVIN_OK);
  CHECK_EQ(count, 1);
  CHECK_EQ(ids[0], 0);
  ostavin_text name = {NULL, 0};
  CHECK_EQ(ostavin_channel_name(cy, 0, &name), OSTAVIN_OK);
  CHECK_TEXT(name, "lobby");

  CHECK_EQ(ostavin_leave_channel(ann, 0), OSTAVIN_OK);
  ostavin_flush(ann);
  /* When the master leaves, the other members first see MEMBER_LEFT and then MASTER_CHANGED to the
     next member in join order, bob with id 1. */
  REQUIRE(wait_for(cy, OSTAVIN_EVENT_MEMBER_LEFT, &event, 3000));
  CHECK_TEXT(event.member_left.name, "ann");
  REQUIRE(next_event(cy, &event, 3000) && event.kind == OSTAVIN_EVENT_MASTER_CHANGED);
  CHECK_EQ(event.master_changed.channel_id, 0);
  CHECK_EQ(event.master_changed.peer_id, 1);
  CHECK_TEXT(event.master_changed.name, "bob");
  CHECK(strcmp(room_text(cy, 0), "bob* cy") == 0);
  ostavin_peer_id master = 99;
  CHECK_EQ(ostavin_channel_master(cy, 0, &master), OSTAVIN_OK);
  CHECK_EQ(master, 1);
  /* An ordinary leave reports closed 0 to the leaver. */
  REQUIRE(wait_for(ann, OSTAVIN_EVENT_CHANNEL_LEFT, &event, 3000));
  CHECK_TEXT(event.channel_left.channel_name, "lobby");
  CHECK_EQ(event.channel_left.closed, 0);
  /* Once out of the channel, ann's sends and member queries are refused with NOT_IN_CHANNEL. */
  CHECK_EQ(ostavin_send_channel_message(ann, 0, 0, "x", 1), OSTAVIN_NOT_IN_CHANNEL);
  CHECK_EQ(ostavin_channel_members(ann, 0, NULL, 0, &count), OSTAVIN_NOT_IN_CHANNEL);

  /* bob creates quiz with the closed-on-leave flag, so when he leaves, the channel closes under
     cy. */
  CHECK_EQ(ostavin_join_channel(bob, "quiz", 4, OSTAVIN_CHANNEL_CLOSED_ON_LEAVE), OSTAVIN_OK);
  REQUIRE(wait_for(bob, OSTAVIN_EVENT_CHANNEL_JOINED, &event, 3000));
  const ostavin_channel_id quiz = event.channel_joined.channel_id;
  CHECK_EQ(ostavin_join_channel(cy, "quiz", 4, 0), OSTAVIN_OK);
  REQUIRE(wait_for(cy, OSTAVIN_EVENT_CHANNEL_JOINED, &event, 3000));
  CHECK(strcmp(room_text(cy, quiz), "bob* cy") == 0);
  CHECK_EQ(ostavin_leave_channel(bob, quiz), OSTAVIN_OK);
  ostavin_flush(bob);
  /* cy gets CHANNEL_LEFT for quiz with closed 1 even though cy did not leave; afterwards its sends
     and leave for quiz are refused, while its lobby model is unchanged. */
  REQUIRE(wait_for(cy, OSTAVIN_EVENT_CHANNEL_LEFT, &event, 3000));
  CHECK_EQ(event.channel_left.channel_id, quiz);
  CHECK_EQ(event.channel_left.closed, 1);
  CHECK_TEXT(event.channel_left.channel_name, "quiz");
  CHECK_EQ(ostavin_send_channel_message(cy, quiz, 0, "x", 1), OSTAVIN_NOT_IN_CHANNEL);
  CHECK_EQ(ostavin_leave_channel(cy, quiz), OSTAVIN_NOT_IN_CHANNEL);
  CHECK(strcmp(room_text(cy, 0), "bob* cy") == 0);

  ostavin_client_destroy(cy);
  ostavin_client_destroy(bob);
  ostavin_client_destroy(ann);
  stop_server(&server);
}

/* run_cases picks cases from the table by name through argc and argv. */
int main(int argc, char** argv) {
  static const test_case cases[] = {
      {"settings", settings_defaults_and_sizes},
      {"names", names_of_results_reasons_and_kinds},
      {"misuse", misuse_is_an_invalid_argument},
      {"unconnected", a_client_without_connection},
      {"connect_refused", connect_refused},
      {"server_full", server_full},
      {"handshake_timeout", handshake_timeout},
      {"requests", requests_and_their_answers},
      {"messages", messages_over_tcp},
      {"queue_limit", queue_limit},
      {"udp", udp},
      {"arrays", events_in_small_and_large_arrays},
      {"reconnection", reconnection},
      {"rooms", rooms},
  };
  return run_cases(cases, sizeof cases / sizeof cases[0], argc, argv);
}
