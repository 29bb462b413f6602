/* resume PORT NAME: a player whose link is cut under it. It connects with reconnection on, takes
 * NAME, joins "lobby", registers for UDP and prints "ready"; the test then cuts the link. It must
 * take its session back (the same peer ID and name, then its channel restated, UDP registered again),
 * then it says so in lobby over TCP, sends a datagram and finishes. It prints each step and ends
 * with status 0 when the connection finished cleanly, within 20 seconds. */
#define _POSIX_C_SOURCE 200809L
#include <ostavin/ostavin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: resume PORT NAME\n");
    return 2;
  }
  const char* name = argv[2];
  ostavin_settings settings;
  ostavin_settings_default(&settings, sizeof settings);
  settings.reconnect = 1;
  settings.reconnect_delay_ms = 200;
  ostavin_client* client = NULL;
  if (ostavin_client_create(&settings, &client) != OSTAVIN_OK)
    return 1;
  ostavin_connect(client, "127.0.0.1", (uint16_t)atoi(argv[1]));
  ostavin_set_name(client, name, strlen(name));
  ostavin_join_channel(client, "lobby", 5, 0);

  ostavin_peer_id peer = 0;
  ostavin_channel_id lobby = 0;
  int resumed = 0;
  for (int frame = 1; frame <= 1000; ++frame) { /* 50 frames a second, 20 seconds at most */
    ostavin_event events[32];
    size_t count = 0;
    ostavin_poll(client, events, 32, &count);
    for (size_t i = 0; i < count; ++i) {
      const ostavin_event* event = &events[i];
      switch (event->kind) {
      case OSTAVIN_EVENT_CONNECTED:
        peer = event->connected.peer_id;
        printf("connected\n");
        break;
      case OSTAVIN_EVENT_CHANNEL_JOINED:
        lobby = event->channel_joined.channel_id;
        printf("joined lobby\n");
        ostavin_register_udp(client);
        break;
      case OSTAVIN_EVENT_UDP_REGISTERED:
        printf("udp registered\n");
        if (!resumed) {
          printf("ready\n");
        } else {
          static const char back[] = "back";
          ostavin_send_channel_message(client, lobby, 0, back, 4);
          ostavin_send_channel_datagram(client, lobby, 0, back, 4);
          ostavin_finish(client);
        }
        break;
      case OSTAVIN_EVENT_RECONNECTING:
        printf("reconnecting: %s\n", ostavin_disconnect_reason_name(event->reconnecting.cause.reason));
        break;
      case OSTAVIN_EVENT_CHANNEL_STATE:
        printf("channel state %.*s, %s\n", (int)event->channel_state.channel_name.length,
               event->channel_state.channel_name.data,
               event->channel_state.channel_id == lobby ? "the same channel" : "another channel");
        break;
      case OSTAVIN_EVENT_RESUMED:
        resumed = 1;
        printf("resumed as %.*s, %s\n", (int)event->resumed.name.length, event->resumed.name.data,
               event->resumed.peer_id == peer ? "the same peer" : "another peer");
        break;
      case OSTAVIN_EVENT_DISCONNECTED: {
        const int finished = event->disconnected.reason == OSTAVIN_DISCONNECT_FINISHED;
        printf("disconnected: %s\n", ostavin_disconnect_reason_name(event->disconnected.reason));
        ostavin_client_destroy(client);
        return finished && resumed ? 0 : 1;
      }
      case OSTAVIN_EVENT_SESSION_LOST:
        printf("session lost\n");
        break;
      default:
        break;
      }
      fflush(stdout);
    }
    ostavin_flush(client);
    nanosleep(&(struct timespec){0, 20 * 1000 * 1000}, NULL);
  }
  ostavin_client_destroy(client);
  return 1;
}
