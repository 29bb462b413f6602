/* Prints the size of every type of the C interface's first version and the offset of each of its
 * fields. Built once against the first version's header (abi/1) and once against the current
 * one: the two outputs must be the same, or a program built against the first would read the
 * current library's structs wrongly. */

#include <stddef.h>
#include <stdio.h>

#include "ostavin/ostavin.h"

/* Prints one "name size" line per type, so the builds against the two headers give outputs that a
   plain text comparison can check line by line. */
#define SIZE(type) printf("%s %zu\n", #type, sizeof(type))
/* Prints the member's offset and then its size. The `sizeof` on a member reached through a null
   pointer is never evaluated, so nothing is dereferenced. */
#define FIELD(type, field) printf("%s.%s %zu %zu\n", #type, #field, offsetof(type, field), sizeof(((type*)0)->field))

/* Prints every line in a fixed order and always returns 0. Any difference between the two builds
   shows up only in the printed numbers, not in the exit status. */
int main(void) {
  /* ostavin_settings may grow at its end; its fields stay where they are. */
  FIELD(ostavin_settings, size);
  /* No SIZE line is printed for ostavin_settings, because the current struct is longer. Only the
     offsets of the first fields are compared. */
  FIELD(ostavin_settings, keep_alive_interval_ms);
  FIELD(ostavin_settings, connect_timeout_ms);
  FIELD(ostavin_settings, handshake_timeout_ms);
  FIELD(ostavin_settings, server_silence_timeout_ms);
  FIELD(ostavin_settings, udp_retry_interval_ms);
  FIELD(ostavin_settings, udp_attempts);
  /* Derived from the header: seven uint32_t fields take offsets 0 to 24 and `reserved` takes 28,
     so this line should read offset 32, size 8 on every platform. */
  FIELD(ostavin_settings, max_queued_bytes);

  /* On a 64-bit platform, ostavin_text and ostavin_data are each a pointer and a size_t: data at
     0, length at 8, size 16. */
  SIZE(ostavin_text);
  FIELD(ostavin_text, data);
  FIELD(ostavin_text, length);
  SIZE(ostavin_data);
  FIELD(ostavin_data, data);
  FIELD(ostavin_data, length);
  /* On a 64-bit platform: name 16 bytes at 0, peer_id at 16, master at 18, and five reserved bytes
     up to a size of 24. */
  SIZE(ostavin_member);
  FIELD(ostavin_member, name);
  FIELD(ostavin_member, peer_id);
  FIELD(ostavin_member, master);
  SIZE(ostavin_channel_summary);
  FIELD(ostavin_channel_summary, name);
  FIELD(ostavin_channel_summary, member_count);

  /* Should print OSTAVIN_EVENT_SIZE, 72: kind and reserved take 8 bytes, and the union's
     padding[8] takes 64. */
  SIZE(ostavin_event);
  FIELD(ostavin_event, kind);
  /* Union members start at 8. For connected: peer_id at 8, six reserved bytes, then banner at 16. */
  FIELD(ostavin_event, connected.peer_id);
  FIELD(ostavin_event, connected.banner);
  FIELD(ostavin_event, connect_refused.reason);
  FIELD(ostavin_event, name_set.name);
  FIELD(ostavin_event, channel_joined.channel_id);
  FIELD(ostavin_event, channel_joined.created);
  FIELD(ostavin_event, channel_joined.channel_name);
  FIELD(ostavin_event, channel_joined.members);
  FIELD(ostavin_event, channel_joined.member_count);
  FIELD(ostavin_event, channel_left.channel_id);
  FIELD(ostavin_event, channel_list.channels);
  FIELD(ostavin_event, channel_list.channel_count);
  FIELD(ostavin_event, request_refused.request);
  FIELD(ostavin_event, request_refused.subject);
  FIELD(ostavin_event, request_refused.error);
  FIELD(ostavin_event, member_update.channel_id);
  FIELD(ostavin_event, member_update.peer_id);
  FIELD(ostavin_event, member_update.master);
  FIELD(ostavin_event, member_update.joined);
  FIELD(ostavin_event, member_update.name);
  FIELD(ostavin_event, member_left.channel_id);
  FIELD(ostavin_event, member_left.peer_id);
  /* Offsets for message: transport 8, low_bits 9, tag 10, a reserved byte at 11, channel_id 12,
     sender_id 14, data 16. */
  FIELD(ostavin_event, message.transport);
  FIELD(ostavin_event, message.low_bits);
  FIELD(ostavin_event, message.tag);
  FIELD(ostavin_event, message.channel_id);
  FIELD(ostavin_event, message.sender_id);
  FIELD(ostavin_event, message.data);
  FIELD(ostavin_event, udp_registered.peer_id);
  FIELD(ostavin_event, udp_registered.token);
  FIELD(ostavin_event, unknown.transport);
  FIELD(ostavin_event, unknown.type);
  FIELD(ostavin_event, unknown.payload);
  /* reason is at 8 and system_error at 12, each 4 bytes. */
  FIELD(ostavin_event, disconnected.reason);
  FIELD(ostavin_event, disconnected.system_error);

  /* Enumerators are part of the ABI too: a value once given keeps its meaning. */
#define VALUE(name) printf("%s %d\n", #name, (int)(name))
  /* The cast to int prints each enumerator in decimal, e.g. "OSTAVIN_TOO_LARGE 4". */
  VALUE(OSTAVIN_OK);
  VALUE(OSTAVIN_NOT_CONNECTED);
  VALUE(OSTAVIN_ALREADY_CONNECTED);
  VALUE(OSTAVIN_FINISHING);
  VALUE(OSTAVIN_TOO_LARGE);
  VALUE(OSTAVIN_QUEUE_FULL);
  VALUE(OSTAVIN_UDP_NOT_REGISTERED);
  VALUE(OSTAVIN_UNKNOWN_HOST);
  VALUE(OSTAVIN_SYSTEM_ERROR);
  VALUE(OSTAVIN_INVALID_ARGUMENT);
  VALUE(OSTAVIN_OUT_OF_MEMORY);
  VALUE(OSTAVIN_STATE_IDLE);
  VALUE(OSTAVIN_STATE_CONNECTING);
  VALUE(OSTAVIN_STATE_HANDSHAKING);
  VALUE(OSTAVIN_STATE_CONNECTED);
  VALUE(OSTAVIN_STATE_FINISHING);
  /* These two are macros, not enumerators, and print as 1 and 2 through the same cast. */
  VALUE(OSTAVIN_CHANNEL_HIDDEN);
  VALUE(OSTAVIN_CHANNEL_CLOSED_ON_LEAVE);
  /* The event kinds print as 1 to 16, matching the header's list. */
  VALUE(OSTAVIN_EVENT_CONNECTED);
  VALUE(OSTAVIN_EVENT_CONNECT_REFUSED);
  VALUE(OSTAVIN_EVENT_NAME_SET);
  VALUE(OSTAVIN_EVENT_CHANNEL_JOINED);
  VALUE(OSTAVIN_EVENT_CHANNEL_LEFT);
  VALUE(OSTAVIN_EVENT_CHANNEL_LIST);
  VALUE(OSTAVIN_EVENT_REQUEST_REFUSED);
  VALUE(OSTAVIN_EVENT_MEMBER_UPDATE);
  VALUE(OSTAVIN_EVENT_MEMBER_LEFT);
  VALUE(OSTAVIN_EVENT_CHANNEL_MESSAGE);
  VALUE(OSTAVIN_EVENT_PEER_MESSAGE);
  VALUE(OSTAVIN_EVENT_HEARTBEAT);
  VALUE(OSTAVIN_EVENT_UDP_REGISTERED);
  VALUE(OSTAVIN_EVENT_UDP_UNAVAILABLE);
  VALUE(OSTAVIN_EVENT_UNKNOWN_MESSAGE);
  VALUE(OSTAVIN_EVENT_DISCONNECTED);
  VALUE(OSTAVIN_TCP);
  VALUE(OSTAVIN_UDP);
  VALUE(OSTAVIN_REQUEST_SET_NAME);
  VALUE(OSTAVIN_REQUEST_JOIN_CHANNEL);
  /* The disconnect reasons print as 0 to 10; FINISHED is the last value printed. */
  VALUE(OSTAVIN_DISCONNECT_CONNECTION_REFUSED);
  VALUE(OSTAVIN_DISCONNECT_CONNECT_FAILED);
  VALUE(OSTAVIN_DISCONNECT_CONNECT_TIMED_OUT);
  VALUE(OSTAVIN_DISCONNECT_HANDSHAKE_TIMED_OUT);
  VALUE(OSTAVIN_DISCONNECT_REFUSED);
  VALUE(OSTAVIN_DISCONNECT_SERVER_SILENT);
  VALUE(OSTAVIN_DISCONNECT_CLOSED_BY_SERVER);
  VALUE(OSTAVIN_DISCONNECT_PROTOCOL_ERROR);
  VALUE(OSTAVIN_DISCONNECT_SOCKET_ERROR);
  VALUE(OSTAVIN_DISCONNECT_DISCONNECTED);
  VALUE(OSTAVIN_DISCONNECT_FINISHED);
  return 0;
}
