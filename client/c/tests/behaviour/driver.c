/* The C interface's driver for the behaviour table (client/behaviour): reads one command a line on
 * standard input and answers each with exactly one line on standard output. Each player is one
 * client with reconnection on; `next` polls every player and queues each one's events as lines. */
#define _GNU_SOURCE /* strsep */
#include <ostavin/ostavin.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* MAX_PLAYERS bounds the static players array; a connect for a new name beyond it answers "error
   system-error". MAX_LINE sizes an input line, a built event line and the channel-size fill
   buffer. */
#define MAX_PLAYERS 32
#define MAX_LINE 70000
#define MAX_NAMES 256

/* A ring buffer of heap strings that it owns: head indexes the oldest line, count says how many
   lines are held, and queue item i sits in lines[(head + i) % capacity]. */
typedef struct line_queue {
  char** lines;
  size_t head, count, capacity;
} line_queue;

/* A name as it stood before a poll's events, moved along event by event, so that a message is
 * named by who sent it even when the sender left later in the same poll. */
typedef struct known_name {
  int channel;   /* the channel's own name when peer is -1 */
  int peer;
  /* set_known cuts names to 255 bytes, so the terminating NUL always fits. */
  char name[256];
} known_name;

/* A player is found by the name given on the command line. Its names table is the snapshot that
   remember rebuilds at the start of each poll, and describe updates it as events come in. */
typedef struct player {
  char name[64];
  ostavin_client* client;
  line_queue events;
  known_name names[MAX_NAMES];
  size_t name_count;
} player;

static player players[MAX_PLAYERS];
static size_t player_count;

/* When the queue is full, capacity doubles (starting at 16) and the held lines are unrolled into
   the new array in order, so head goes back to 0. For example, capacity 16 with head 10 and count
   16 becomes capacity 32 with slots 0 to 15 holding old slots 10 to 15 and then 0 to 9. If either
   allocation fails, the line is dropped without notice. */
static void push_line(line_queue* queue, const char* text) {
  if (queue->count == queue->capacity) {
    const size_t capacity = queue->capacity ? queue->capacity * 2 : 16;
    char** lines = malloc(capacity * sizeof *lines);
    if (lines == NULL)
      return;
    /* The modulo must use the old capacity, which is why queue->capacity is updated only after the
       copy. */
    for (size_t i = 0; i < queue->count; ++i)
      lines[i] = queue->lines[(queue->head + i) % queue->capacity];
    free(queue->lines);
    queue->lines = lines;
    queue->head = 0;
    queue->capacity = capacity;
  }
  char* copy = malloc(strlen(text) + 1);
  if (copy == NULL)
    return;
  strcpy(copy, text);
  /* The new line goes right after the newest one held, wrapping past the end of the array. */
  queue->lines[(queue->head + queue->count++) % queue->capacity] = copy;
}

/* Returns the oldest line, or NULL when the queue is empty; the caller then owns the string and
   frees it. */
static char* pop_line(line_queue* queue) {
  if (queue->count == 0)
    return NULL;
  char* line = queue->lines[queue->head];
  queue->head = (queue->head + 1) % queue->capacity;
  --queue->count;
  return line;
}

static player* find_player(const char* name) {
  for (size_t i = 0; i < player_count; ++i)
    if (strcmp(players[i].name, name) == 0)
      return &players[i];
  return NULL;
}

/* Any code not listed, OK included, reads as "system-error", which is why answer tests for OK
   before calling this. */
static const char* result_word(ostavin_result result) {
  switch (result) {
  case OSTAVIN_NOT_CONNECTED: return "not-connected";
  case OSTAVIN_ALREADY_CONNECTED: return "already-connected";
  case OSTAVIN_FINISHING: return "finishing";
  case OSTAVIN_TOO_LARGE: return "too-large";
  case OSTAVIN_QUEUE_FULL: return "queue-full";
  case OSTAVIN_UDP_NOT_REGISTERED: return "udp-not-registered";
  case OSTAVIN_NOT_IN_CHANNEL: return "not-in-channel";
  case OSTAVIN_RECONNECTING: return "reconnecting";
  case OSTAVIN_UNKNOWN_HOST: return "unknown-host";
  default: return "system-error";
  }
}

/* Gives the word for "event disconnected"; any reason not listed reads as "connect-failed". */
static const char* reason_word(int reason) {
  switch (reason) {
  case OSTAVIN_DISCONNECT_FINISHED: return "finished";
  case OSTAVIN_DISCONNECT_DISCONNECTED: return "disconnected";
  case OSTAVIN_DISCONNECT_REFUSED: return "refused";
  case OSTAVIN_DISCONNECT_CLOSED_BY_SERVER: return "server-closed";
  case OSTAVIN_DISCONNECT_SERVER_SILENT: return "server-silent";
  case OSTAVIN_DISCONNECT_PROTOCOL_ERROR: return "protocol-error";
  case OSTAVIN_DISCONNECT_SOCKET_ERROR: return "socket-error";
  default: return "connect-failed";
  }
}

static void answer(ostavin_result result) {
  if (result == OSTAVIN_OK)
    printf("ok\n");
  else
    printf("error %s\n", result_word(result));
}

/* The ID of the channel called `name` in the player's room model; 0 when it is not in one. */
static int channel_id(const player* p, const char* name, ostavin_channel_id* id) {
  /* Only the first 64 channels are looked at. Names are compared by length and bytes, so the
     library's text need not be NUL-terminated. */
  ostavin_channel_id ids[64];
  size_t count = 0;
  /* When listing the channels fails, the channel counts as not found. */
  if (ostavin_channels(p->client, ids, 64, &count) != OSTAVIN_OK)
    return 0;
  /* The loop also stops at 64, so it stays inside ids whatever count reports. */
  for (size_t i = 0; i < count && i < 64; ++i) {
    ostavin_text text;
    if (ostavin_channel_name(p->client, ids[i], &text) == OSTAVIN_OK && text.length == strlen(name) &&
        memcmp(text.data, name, text.length) == 0) {
      *id = ids[i];
      return 1;
    }
  }
  return 0;
}

/* Overwrites the entry for the same channel and peer, or else appends one. Once all MAX_NAMES
   slots are taken, a new pair is dropped, and known then falls back on the room model. */
static void set_known(player* p, int channel, int peer, const char* data, size_t length) {
  known_name* slot = NULL;
  for (size_t i = 0; i < p->name_count && slot == NULL; ++i)
    if (p->names[i].channel == channel && p->names[i].peer == peer)
      slot = &p->names[i];
  if (slot == NULL) {
    if (p->name_count == MAX_NAMES)
      return;
    slot = &p->names[p->name_count++];
  }
  slot->channel = channel;
  slot->peer = peer;
  if (length > 255)
    length = 255;
  memcpy(slot->name, data, length);
  slot->name[length] = '\0';
}

/* Rebuilds the snapshot from the room model as it stands before this poll. Each channel's name is
   stored under peer -1 and each member's name under its peer ID, up to 64 channels of 128 members
   each. Results of the listing calls are ignored; a failed call leaves its count at 0. */
static void remember(player* p) {
  p->name_count = 0;
  ostavin_channel_id ids[64];
  size_t count = 0;
  ostavin_channels(p->client, ids, 64, &count);
  for (size_t i = 0; i < count && i < 64; ++i) {
    ostavin_text text;
    if (ostavin_channel_name(p->client, ids[i], &text) == OSTAVIN_OK)
      set_known(p, ids[i], -1, text.data, text.length);
    ostavin_member members[128];
    size_t member_count = 0;
    ostavin_channel_members(p->client, ids[i], members, 128, &member_count);
    for (size_t m = 0; m < member_count && m < 128; ++m)
      set_known(p, ids[i], members[m].peer_id, members[m].name.data, members[m].name.length);
  }
}

/* The name known for a channel (peer -1) or member: before the poll's events, then the room
 * model as it is now, then "#ID". */
static const char* known(player* p, int channel, int peer) {
  /* The answer is written into one of two static buffers, used in turn, so a single add call can
     take both a channel name and a member name without the second overwriting the first. A pointer
     into names stays valid until the next remember. */
  static char text[2][256];
  static int turn;
  char* out = text[turn++ % 2];
  /* The snapshot is checked first, so a member who left during this poll still has a name. */
  for (size_t i = 0; i < p->name_count; ++i)
    if (p->names[i].channel == channel && p->names[i].peer == peer)
      return p->names[i].name;
  if (peer < 0) {
    ostavin_text name;
    if (ostavin_channel_name(p->client, (ostavin_channel_id)channel, &name) == OSTAVIN_OK) {
      snprintf(out, 256, "%.*s", (int)name.length, name.data);
      return out;
    }
    /* A channel with no name anywhere prints as its ID, e.g. channel 7 gives "#7"; a member falls
       back the same way below. */
    snprintf(out, 256, "#%d", channel);
    return out;
  }
  ostavin_member members[128];
  size_t count = 0;
  ostavin_channel_members(p->client, (ostavin_channel_id)channel, members, 128, &count);
  for (size_t m = 0; m < count && m < 128; ++m)
    if (members[m].peer_id == peer) {
      snprintf(out, 256, "%.*s", (int)members[m].name.length, members[m].name.data);
      return out;
    }
  snprintf(out, 256, "#%d", peer);
  return out;
}

/* A shared buffer for building one event line; push_line copies it, so it is free again for the
   next event. */
static char event_line[MAX_LINE];

static void add(player* p, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  /* vsnprintf stops at MAX_LINE, so an overlong payload is cut short in the queued line. */
  int used = snprintf(event_line, sizeof event_line, "event ");
  vsnprintf(event_line + used, sizeof event_line - (size_t)used, format, arguments);
  va_end(arguments);
  push_line(&p->events, event_line);
}

/* Turns one library event into at most one queued line. CHANNEL_JOINED, CHANNEL_STATE and
   MEMBER_UPDATE record their names first, so later events in the same poll can name the new
   channel or member. CHANNEL_STATE records names but queues no line. */
static void describe(player* p, const ostavin_event* e) {
  switch (e->kind) {
  case OSTAVIN_EVENT_CONNECTED: add(p, "connected"); break;
  case OSTAVIN_EVENT_RESUMED: add(p, "resumed"); break;
  case OSTAVIN_EVENT_SESSION_LOST: add(p, "session-lost"); break;
  case OSTAVIN_EVENT_RECONNECTING: add(p, "reconnecting"); break;
  case OSTAVIN_EVENT_UDP_REGISTERED: add(p, "udp-ready"); break;
  case OSTAVIN_EVENT_NAME_SET:
    add(p, "name-set %.*s", (int)e->name_set.name.length, e->name_set.name.data);
    break;
  case OSTAVIN_EVENT_REQUEST_REFUSED:
    /* Any refused request other than setting the name is printed as join-refused. */
    add(p, "%s %.*s %.*s", e->request_refused.request == OSTAVIN_REQUEST_SET_NAME ? "name-refused" : "join-refused",
        (int)e->request_refused.subject.length, e->request_refused.subject.data,
        (int)e->request_refused.error.length, e->request_refused.error.data);
    break;
  case OSTAVIN_EVENT_CHANNEL_JOINED: {
    const ostavin_channel_joined_event* joined = &e->channel_joined;
    set_known(p, joined->channel_id, -1, joined->channel_name.data, joined->channel_name.length);
    for (size_t i = 0; i < joined->member_count; ++i)
      set_known(p, joined->channel_id, joined->members[i].peer_id, joined->members[i].name.data,
                joined->members[i].name.length);
    add(p, "joined %.*s", (int)joined->channel_name.length, joined->channel_name.data);
    break;
  }
  case OSTAVIN_EVENT_CHANNEL_STATE: {
    const ostavin_channel_state_event* state = &e->channel_state;
    set_known(p, state->channel_id, -1, state->channel_name.data, state->channel_name.length);
    for (size_t i = 0; i < state->member_count; ++i)
      set_known(p, state->channel_id, state->members[i].peer_id, state->members[i].name.data,
                state->members[i].name.length);
    break;
  }
  case OSTAVIN_EVENT_CHANNEL_LEFT: {
    const ostavin_channel_left_event* left = &e->channel_left;
    const char* word = left->closed ? "channel-closed" : "left";
    /* When the event carries no name, the known name is used, from the snapshot taken before the
       poll or else "#ID". */
    if (left->channel_name.length > 0)
      add(p, "%s %.*s", word, (int)left->channel_name.length, left->channel_name.data);
    else
      add(p, "%s %s", word, known(p, left->channel_id, -1));
    break;
  }
  case OSTAVIN_EVENT_MEMBER_UPDATE: {
    const ostavin_member_update_event* update = &e->member_update;
    /* The new name is stored before the line is built, so later events in this poll use it. */
    set_known(p, update->channel_id, update->peer_id, update->name.data, update->name.length);
    add(p, "%s %s %.*s", update->joined ? "member-joined" : "member-renamed", known(p, update->channel_id, -1),
        (int)update->name.length, update->name.data);
    break;
  }
  case OSTAVIN_EVENT_MEMBER_LEFT: {
    const ostavin_member_left_event* gone = &e->member_left;
    /* When the event carries no name, the member is named from the snapshot, which still holds it
       even though it has left. */
    if (gone->name.length > 0)
      add(p, "member-left %s %.*s", known(p, gone->channel_id, -1), (int)gone->name.length, gone->name.data);
    else
      add(p, "member-left %s %s", known(p, gone->channel_id, -1), known(p, gone->channel_id, gone->peer_id));
    break;
  }
  case OSTAVIN_EVENT_MASTER_CHANGED: {
    const ostavin_master_changed_event* changed = &e->master_changed;
    add(p, "master-changed %s %s", known(p, changed->channel_id, -1), known(p, changed->channel_id, changed->peer_id));
    break;
  }
  case OSTAVIN_EVENT_CHANNEL_MESSAGE:
  case OSTAVIN_EVENT_PEER_MESSAGE: {
    const ostavin_message_event* m = &e->message;
    /* This gives lines such as "event channel-message lobby alice 5 tcp hello". The payload is
       printed as text up to its length, and the sender is named from the snapshot. */
    add(p, "%s %s %s %u %s %.*s", e->kind == OSTAVIN_EVENT_CHANNEL_MESSAGE ? "channel-message" : "peer-message",
        known(p, m->channel_id, -1), known(p, m->channel_id, m->sender_id), (unsigned)m->tag,
        m->transport == OSTAVIN_UDP ? "udp" : "tcp", (int)m->data.length, (const char*)m->data.data);
    break;
  }
  case OSTAVIN_EVENT_CHANNEL_LIST: {
    /* This line is built in place rather than through add: each channel appends " NAME:COUNT",
       e.g. "event channel-list lobby:2 arena:0", while used is still inside the buffer. */
    int used = snprintf(event_line, sizeof event_line, "event channel-list");
    for (size_t i = 0; i < e->channel_list.channel_count && used < (int)sizeof event_line; ++i) {
      const ostavin_channel_summary* channel = &e->channel_list.channels[i];
      used += snprintf(event_line + used, sizeof event_line - (size_t)used, " %.*s:%u", (int)channel->name.length,
                       channel->name.data, (unsigned)channel->member_count);
    }
    push_line(&p->events, event_line);
    break;
  }
  case OSTAVIN_EVENT_DISCONNECTED: add(p, "disconnected %s", reason_word(e->disconnected.reason)); break;
  default: break; /* heartbeats, unknown messages, kinds the table does not list */
  }
}

/* Takes the name snapshot, then reads events in batches of 64. A full batch means more may be
   waiting, so it polls again, and a shorter batch ends the loop. A failed poll stops reading for
   this player. */
static void poll_player(player* p) {
  remember(p);
  ostavin_event events[64];
  size_t count = 0;
  do {
    if (ostavin_poll(p->client, events, 64, &count) != OSTAVIN_OK)
      return;
    for (size_t i = 0; i < count; ++i)
      describe(p, &events[i]);
  } while (count == 64); /* the rest of the library's batch, before it is polled again */
}

/* Uses the monotonic clock, so a change of the wall clock cannot move next's deadline. */
static double now_ms(void) {
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  return (double)at.tv_sec * 1000.0 + (double)at.tv_nsec / 1e6;
}

/* Every player is polled on each pass, not only p, so all clients keep up their traffic while one
   is being waited on. It prints p's oldest queued line, or "none" once wait_ms has passed; a wait
   of 0 still polls once. An unknown player (p NULL) always ends in "none". Passes are 2 ms apart. */
static void next(player* p, long wait_ms) {
  const double end = now_ms() + (double)wait_ms;
  for (;;) {
    for (size_t i = 0; i < player_count; ++i)
      poll_player(&players[i]);
    char* line = p != NULL ? pop_line(&p->events) : NULL;
    if (line != NULL) {
      printf("%s\n", line);
      free(line);
      return;
    }
    if (now_ms() >= end) {
      printf("none\n");
      return;
    }
    nanosleep(&(struct timespec){0, 2 * 1000 * 1000}, NULL);
  }
}

/* Always prints exactly one line: "members" and then each name, with "*" after the master, e.g.
   "members alice* bob". An unknown player or channel gives a bare "members". */
static void members(player* p, const char* channel_name) {
  ostavin_channel_id id;
  printf("members");
  if (p != NULL && channel_id(p, channel_name, &id)) {
    ostavin_member list[128];
    size_t count = 0;
    ostavin_channel_members(p->client, id, list, 128, &count);
    for (size_t i = 0; i < count && i < 128; ++i)
      printf(" %.*s%s", (int)list[i].name.length, list[i].name.data, list[i].master ? "*" : "");
  }
  printf("\n");
}

/* channel P CHANNEL tcp|udp TAG TEXT, peer P CHANNEL TARGET tcp|udp TAG TEXT,
 * channel-size P CHANNEL tcp BYTES; `rest` is what follows P. */
static void send_message(player* p, const char* command, char* rest) {
  /* strsep splits on single spaces. Missing fields fall back to an empty transport (sent over
     TCP), tag "0" and empty text. The text is the whole rest of the line, so it keeps its inner
     spaces. */
  char* cursor = rest;
  const char* channel_name = strsep(&cursor, " ");
  const char* target_name = strcmp(command, "peer") == 0 ? strsep(&cursor, " ") : NULL;
  const char* transport = cursor != NULL ? strsep(&cursor, " ") : "";
  const char* number = cursor != NULL ? strsep(&cursor, " ") : "0";
  const char* text = cursor != NULL ? cursor : "";
  const int udp = strcmp(transport, "udp") == 0;
  static char filled[MAX_LINE];
  size_t length = strlen(text);
  unsigned tag = (unsigned)strtoul(number, NULL, 10);
  /* For channel-size, the number field is a byte count, not a tag: "channel-size a lobby tcp 1000"
     sends 1000 'x' bytes with tag 0, at most MAX_LINE bytes. */
  if (strcmp(command, "channel-size") == 0) {
    length = (size_t)strtoul(number, NULL, 10);
    if (length > sizeof filled)
      length = sizeof filled;
    memset(filled, 'x', length);
    text = filled;
    tag = 0;
  }
  ostavin_channel_id channel;
  if (!channel_id(p, channel_name, &channel)) {
    printf("error not-in-channel\n");
    return;
  }
  if (target_name != NULL) {
    ostavin_member list[128];
    size_t count = 0;
    int found = -1;
    ostavin_channel_members(p->client, channel, list, 128, &count);
    /* The target is matched by name among the channel's members; if two share a name, the last one
       listed is used. */
    for (size_t i = 0; i < count && i < 128; ++i)
      if (list[i].name.length == strlen(target_name) && memcmp(list[i].name.data, target_name, list[i].name.length) == 0)
        found = list[i].peer_id;
    if (found < 0) {
      printf("error no-such-member\n");
      return;
    }
    /* Only the low byte of the tag is sent, e.g. 300 becomes 44. */
    answer(udp ? ostavin_send_peer_datagram(p->client, channel, (ostavin_peer_id)found, (uint8_t)tag, text, length)
               : ostavin_send_peer_message(p->client, channel, (ostavin_peer_id)found, (uint8_t)tag, text, length));
    return;
  }
  answer(udp ? ostavin_send_channel_datagram(p->client, channel, (uint8_t)tag, text, length)
             : ostavin_send_channel_message(p->client, channel, (uint8_t)tag, text, length));
}

/* Parses "COMMAND PLAYER ARGS" and prints exactly one line for each command. Only connect creates
   a player. members and next accept an unknown player, while the other commands answer "error
   not-connected" for one. A recognised command on a known player ends with a flush, so the request
   is sent now. */
static void run(char* line) {
  char* cursor = line;
  const char* command = strsep(&cursor, " ");
  /* quit only answers here; main notices it and destroys the clients. */
  if (strcmp(command, "quit") == 0) {
    printf("ok\n");
    return;
  }
  const char* who = cursor != NULL ? strsep(&cursor, " ") : "";
  player* p = find_player(who);
  if (strcmp(command, "connect") == 0) {
    const char* host = cursor != NULL ? strsep(&cursor, " ") : "";
    const unsigned port = cursor != NULL ? (unsigned)strtoul(cursor, NULL, 10) : 0;
    /* A client is created only for a name not seen before, with reconnection on. A second connect
       for the same name reuses its client. Once MAX_PLAYERS names are in use, a new name gets
       "error system-error". */
    if (p == NULL && player_count < MAX_PLAYERS) {
      ostavin_settings settings;
      ostavin_settings_default(&settings, sizeof settings);
      settings.reconnect = 1;
      p = &players[player_count];
      if (ostavin_client_create(&settings, &p->client) != OSTAVIN_OK) {
        printf("error system-error\n");
        return;
      }
      /* The name is stored, cut to 63 bytes, and the slot counted only after create succeeds, so a
         failed create leaves the slot free. */
      snprintf(p->name, sizeof p->name, "%s", who);
      ++player_count;
    }
    if (p == NULL) {
      printf("error system-error\n");
      return;
    }
    answer(ostavin_connect(p->client, host, (uint16_t)port));
    return;
  }
  if (strcmp(command, "members") == 0) {
    members(p, cursor != NULL ? cursor : "");
    return;
  }
  if (strcmp(command, "next") == 0) {
    next(p, cursor != NULL ? strtol(cursor, NULL, 10) : 0);
    return;
  }
  if (p == NULL) {
    printf("error not-connected\n");
    return;
  }
  const char* argument = cursor != NULL ? cursor : "";
  if (strcmp(command, "name") == 0) {
    answer(ostavin_set_name(p->client, argument, strlen(argument)));
  } else if (strcmp(command, "join") == 0) {
    const char* channel = strsep(&cursor, " ");
    uint32_t flags = 0;
    /* Flag words after the channel may come in any order, and unknown words are ignored, e.g.
       "join alice arena hidden closed-on-leave". */
    for (const char* flag; cursor != NULL && (flag = strsep(&cursor, " ")) != NULL;) {
      if (strcmp(flag, "hidden") == 0)
        flags |= OSTAVIN_CHANNEL_HIDDEN;
      else if (strcmp(flag, "closed-on-leave") == 0)
        flags |= OSTAVIN_CHANNEL_CLOSED_ON_LEAVE;
    }
    /* With no channel word, strsep leaves channel NULL and a name of length 0 is passed. */
    answer(ostavin_join_channel(p->client, channel, channel != NULL ? strlen(channel) : 0, flags));
  } else if (strcmp(command, "leave") == 0) {
    ostavin_channel_id id;
    if (channel_id(p, argument, &id))
      answer(ostavin_leave_channel(p->client, id));
    else
      printf("error not-in-channel\n");
  } else if (strcmp(command, "udp") == 0) {
    answer(ostavin_register_udp(p->client));
  } else if (strcmp(command, "list") == 0) {
    answer(ostavin_request_channel_list(p->client));
  } else if (strcmp(command, "disconnect") == 0) {
    /* disconnect always answers ok, whatever the client's state. */
    ostavin_disconnect(p->client);
    printf("ok\n");
  } else if (strcmp(command, "channel") == 0 || strcmp(command, "peer") == 0 || strcmp(command, "channel-size") == 0) {
    send_message(p, command, cursor != NULL ? cursor : (char*)"");
  } else {
    /* An unknown command returns before the flush. */
    printf("error unknown-command\n");
    return;
  }
  ostavin_flush(p->client);
}

int main(void) {
  static char line[MAX_LINE];
  /* fgets reads at most MAX_LINE - 1 bytes; trailing CR and LF are stripped, so lines ending in
     CRLF work too. */
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
      line[--length] = '\0';
    /* The test for quit is made before run, because strsep in run writes NULs over the spaces in
       the line. */
    const int quit = strcmp(line, "quit") == 0;
    run(line);
    /* Each answer is flushed at once, so the process reading stdout gets it without waiting for a
       buffer to fill. */
    fflush(stdout);
    if (quit)
      break;
  }
  /* On quit or at the end of input, every client created is destroyed. */
  for (size_t i = 0; i < player_count; ++i)
    ostavin_client_destroy(players[i].client);
  return 0;
}
