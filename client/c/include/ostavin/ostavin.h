/* The C interface of the Ostavin client library: for C programs and for the foreign-function
 * interfaces of other languages (Python's ctypes, C#'s P/Invoke...). It wraps the C++ library of
 * <ostavin/Client.h> and behaves as it does: call ostavin_poll() once per frame; nothing blocks
 * (apart from resolving a host name that is not a numeric address), no thread is started.
 *
 * Thread rules: a client is used by one thread at a time; nothing in it is locked. Different
 * clients may be used by different threads at once. The functions that take no client
 * (ostavin_settings_default, ostavin_result_name and the other names, ostavin_version) may be
 * called from any thread at any time.
 *
 * Errors: no C++ exception crosses this interface. Calls that can fail return an ostavin_result;
 * OSTAVIN_INVALID_ARGUMENT means the caller broke a rule written here (a null client, an unknown
 * flag), never something the network did.
 *
 * Lifetimes: texts and data in events (pointer and length, never NUL-terminated) point into the
 * client's buffers. They stay valid until the next ostavin_poll(), ostavin_connect(),
 * ostavin_disconnect() or ostavin_client_destroy() on the same client; copy what must live
 * longer.
 *
 * Keeping the ABI: the shared library's SONAME changes only when a program built against an
 * earlier version of this header could break. Within one SONAME:
 *   - functions are added, never changed or removed;
 *   - ostavin_settings grows only at its end; the caller says how much of it it knows
 *     (the size argument and field), and the library gives every field past that its default;
 *   - ostavin_event keeps its size (OSTAVIN_EVENT_SIZE): new fields of an event take room that is
 *     reserved now (the union is padded to 64 bytes, the smaller structs have spare bytes);
 *   - the enums only grow: a program must skip event kinds it does not know, and name results
 *     and reasons it does not know with the functions below.
 */
#ifndef OSTAVIN_OSTAVIN_H
#define OSTAVIN_OSTAVIN_H

#include <stddef.h>
#include <stdint.h>

/* On Windows a DLL names what it exports, and a program that uses a DLL's functions declares them
 * imported (MSVC needs it; MinGW calls them faster so). A program that links the static library
 * (libostavin.a) defines OSTAVIN_STATIC before this header; the CMake target ostavin::c-static
 * does it. */
#if defined(_WIN32) && defined(OSTAVIN_BUILDING_DLL)
#define OSTAVIN_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(OSTAVIN_STATIC)
#define OSTAVIN_API __declspec(dllimport)
#elif defined(__GNUC__)
#define OSTAVIN_API __attribute__((visibility("default")))
#else
#define OSTAVIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the header; ostavin_version() gives the library's, which may be newer. */
#define OSTAVIN_VERSION_MAJOR 0
#define OSTAVIN_VERSION_MINOR 1
#define OSTAVIN_VERSION_PATCH 0

/* Default TCP port; the server receives UDP on the same port number. */
#define OSTAVIN_DEFAULT_PORT 6123

/* The most data bytes a message may carry: the server cuts messages out of a 65536-byte buffer. */
#define OSTAVIN_MAX_CHANNEL_MESSAGE 65529
#define OSTAVIN_MAX_PEER_MESSAGE 65527
/* The most data bytes a datagram may carry: 65507 (IPv4) minus the 6- or 8-byte head. */
#define OSTAVIN_MAX_CHANNEL_DATAGRAM 65501
#define OSTAVIN_MAX_PEER_DATAGRAM 65499

/* (major << 16) | (minor << 8) | patch of the library that is loaded. */
OSTAVIN_API uint32_t ostavin_version(void);

/* ---- Results ---- */

/* What a call did. Everything but OSTAVIN_OK means nothing was queued or sent. The results below
 * 100 are the client library's own (later versions add more there); from 100 they are this
 * interface's. */
typedef enum ostavin_result {
  OSTAVIN_OK = 0,
  OSTAVIN_NOT_CONNECTED = 1,      /* no connection (never connected, or it has ended) */
  OSTAVIN_ALREADY_CONNECTED = 2,  /* connect while a connection is open: disconnect or finish first */
  OSTAVIN_FINISHING = 3,          /* ostavin_finish() was called: no more sends on this connection */
  OSTAVIN_TOO_LARGE = 4,          /* the server could never receive it whole (see the limits above) */
  OSTAVIN_QUEUE_FULL = 5,         /* max_queued_bytes wait for a server that does not read */
  OSTAVIN_UDP_NOT_REGISTERED = 6, /* datagrams need ostavin_register_udp() and its event first */
  OSTAVIN_UNKNOWN_HOST = 7,       /* the host name could not be resolved to an IPv4 address */
  OSTAVIN_SYSTEM_ERROR = 8,       /* the operating system refused (no socket, a datagram not taken...) */
  OSTAVIN_RECONNECTING = 9,       /* a lost connection is being made again: wait for RESUMED or SESSION_LOST */
  OSTAVIN_NOT_IN_CHANNEL = 10,    /* the client is not in that channel (see "Rooms" below): nothing sent */
  OSTAVIN_INVALID_ARGUMENT = 100, /* the caller broke a rule of this interface */
  OSTAVIN_OUT_OF_MEMORY = 101     /* the library could not allocate */
} ostavin_result;

/* A short English text for each result, e.g. "too large"; "unknown result" for a number that is none. */
OSTAVIN_API const char* ostavin_result_name(ostavin_result result);

/* ---- Settings ---- */

/* How a client behaves. Fill one with ostavin_settings_default(), change what you need, pass it
 * to ostavin_client_create(). Times are in milliseconds; zero turns a time-out off. */
typedef struct ostavin_settings {
  uint32_t size; /* set by ostavin_settings_default(): how much of this struct the caller knows */
  /* The server drops a peer after 6 s without a keep-alive; 2 s leaves room for a slow frame. */
  uint32_t keep_alive_interval_ms;
  /* A port whose SYNs are dropped would otherwise leave the client connecting for ever. */
  uint32_t connect_timeout_ms;
  /* A listener that never answers the handshake would otherwise leave it waiting for ever. */
  uint32_t handshake_timeout_ms;
  /* The server sends a heartbeat every 3 s: this long without a byte means it is gone. */
  uint32_t server_silence_timeout_ms;
  /* UDP registrations may be lost: resend this often, this many times in all. */
  uint32_t udp_retry_interval_ms;
  uint32_t udp_attempts;
  uint32_t reserved; /* zero; keeps max_queued_bytes at the same offset on every platform */
  /* Bytes that may wait for a server that has stopped reading; sends fail past this. */
  uint64_t max_queued_bytes;
  /* ---- Added after the first version: a library that predates a field says so with a smaller
   * size from ostavin_settings_default(), and ignores the field. ---- */
  /* 4: sessions, falling back to revision 3 against a server that speaks only that; 3: revision 3
   * only. See "Revisions" in <ostavin/Client.h>. */
  uint32_t revision;
  /* 1: after a lost connection, connect again and take the session back (RECONNECTING, then
   * RESUMED, or SESSION_LOST and CONNECTED, or DISCONNECTED after the last attempt); 0: every
   * end is a DISCONNECTED. See "Reconnection" in <ostavin/Client.h>. */
  uint32_t reconnect;
  /* Attempts after a loss, and the pause after a failed one: about the server's 10 s grace. */
  uint32_t reconnect_attempts;
  uint32_t reconnect_delay_ms;
  /* 1: revision 4's acknowledged stream (the 25-byte Connect request; on a resume nothing is lost
   * or sent twice, RESUMED says when something may have been); a server from before it is asked
   * again with the 17-byte form. 0: the 17-byte form only. See <ostavin/Client.h>. */
  uint32_t acknowledged;
  uint32_t reserved_too; /* zero; keeps the struct's size a multiple of 8 on every platform */
} ostavin_settings;

/* Fills `settings` with the defaults: 2000, 5000, 5000, 10000, 250, 20, 1 MiB, revision 4,
 * no reconnection, 10 attempts 1000 ms apart, acknowledged. `size` is sizeof(ostavin_settings) as the caller
 * compiled it; the library writes no more than that. */
OSTAVIN_API void ostavin_settings_default(ostavin_settings* settings, size_t size);

/* ---- The client ---- */

typedef struct ostavin_client ostavin_client; /* opaque */

typedef uint16_t ostavin_peer_id;    /* the server's number for a client, below 128 */
typedef uint16_t ostavin_channel_id; /* the server's number for a channel, below 32 */

/* Makes a client with these settings (NULL: the defaults) into *client. A settings struct whose
 * size field is smaller than the first version of this struct is OSTAVIN_INVALID_ARGUMENT. */
OSTAVIN_API ostavin_result ostavin_client_create(const ostavin_settings* settings, ostavin_client** client);

/* Closes the connection at once, without an event, and frees the client. NULL is ignored. */
OSTAVIN_API void ostavin_client_destroy(ostavin_client* client);

typedef enum ostavin_state {
  OSTAVIN_STATE_IDLE = 0,        /* no connection */
  OSTAVIN_STATE_CONNECTING = 1,  /* TCP connection being opened */
  OSTAVIN_STATE_HANDSHAKING = 2, /* handshake sent, waiting for the server's answer */
  OSTAVIN_STATE_CONNECTED = 3,   /* admitted: ostavin_peer_id() is valid */
  OSTAVIN_STATE_FINISHING = 4,   /* ostavin_finish() called: queued bytes drain, then it closes */
  OSTAVIN_STATE_RECONNECTING = 5 /* settings.reconnect: a lost connection is being made again */
} ostavin_state;

OSTAVIN_API ostavin_state ostavin_client_state(const ostavin_client* client);
OSTAVIN_API ostavin_peer_id ostavin_client_peer_id(const ostavin_client* client);
/* The revision the current connection speaks (or the last one spoke, or the next will): 3 or 4;
 * 0 for a null client. */
OSTAVIN_API int ostavin_client_revision(const ostavin_client* client);

/* Starts connecting over IPv4 to `host` (a NUL-terminated name or address); the handshake is
 * queued at once. A connection still open is not replaced (OSTAVIN_ALREADY_CONNECTED). A refused,
 * failed or timed-out connection is reported by ostavin_poll() as a DISCONNECTED event. */
OSTAVIN_API ostavin_result ostavin_connect(ostavin_client* client, const char* host, uint16_t port);

/* Closes at once, dropping queued bytes; the next poll reports DISCONNECTED (reason DISCONNECTED).
 * Also stops reconnecting. */
OSTAVIN_API void ostavin_disconnect(ostavin_client* client);

/* Stops accepting sends, lets queued bytes go out, then closes the sending side; poll reports
 * DISCONNECTED (reason FINISHED) once the server has closed its side. While reconnecting it stops
 * at once: the next poll reports DISCONNECTED (reason FINISHED). */
OSTAVIN_API ostavin_result ostavin_finish(ostavin_client* client);

/* Sends what is queued without waiting; errors are reported by the next poll. */
OSTAVIN_API void ostavin_flush(ostavin_client* client);

/* For loops that cannot poll for a while (loading a level): sends a keep-alive when one is due
 * and flushes; receives nothing. Keep-alives otherwise go out only inside poll and flush, and the
 * server drops a client that sends none for 6 seconds. */
OSTAVIN_API void ostavin_keep_alive(ostavin_client* client);

/* ---- Requests and sends ---- *
 * Requests may be made before the handshake is answered: they go out behind it. While the client
 * reconnects, every request and send is refused with OSTAVIN_RECONNECTING. Names and channel
 * names are raw bytes (no terminator, any byte; the server compares them byte for byte). TCP sends
 * are queued and leave at the next poll or flush. */

#define OSTAVIN_CHANNEL_HIDDEN 0x01u          /* left out of the channel list */
#define OSTAVIN_CHANNEL_CLOSED_ON_LEAVE 0x02u /* destroyed when its master leaves */

OSTAVIN_API ostavin_result ostavin_set_name(ostavin_client* client, const char* name, size_t length);
/* `flags` (OSTAVIN_CHANNEL_...) matter only when the request creates the channel. */
OSTAVIN_API ostavin_result ostavin_join_channel(ostavin_client* client, const char* name, size_t length,
                                                uint32_t flags);
OSTAVIN_API ostavin_result ostavin_leave_channel(ostavin_client* client, ostavin_channel_id channel);
OSTAVIN_API ostavin_result ostavin_request_channel_list(ostavin_client* client);

/* To every other member of `channel`, and to `target` alone (a member of `channel`). `tag` is
 * the sender's byte, relayed with the data. */
OSTAVIN_API ostavin_result ostavin_send_channel_message(ostavin_client* client, ostavin_channel_id channel, uint8_t tag,
                                                        const void* data, size_t length);
OSTAVIN_API ostavin_result ostavin_send_peer_message(ostavin_client* client, ostavin_channel_id channel,
                                                     ostavin_peer_id target, uint8_t tag, const void* data,
                                                     size_t length);
/* Keep-alives go out by themselves; this queues one more. */
OSTAVIN_API ostavin_result ostavin_send_keep_alive(ostavin_client* client);

/* UDP: register once connected, wait for the UDP_REGISTERED event (or UDP_UNAVAILABLE after the
 * last attempt); only then do datagrams go out. They are sent at once, not queued. */
OSTAVIN_API ostavin_result ostavin_register_udp(ostavin_client* client);
OSTAVIN_API int ostavin_udp_registered(const ostavin_client* client); /* 1 or 0 */
OSTAVIN_API ostavin_result ostavin_send_channel_datagram(ostavin_client* client, ostavin_channel_id channel,
                                                         uint8_t tag, const void* data, size_t length);
OSTAVIN_API ostavin_result ostavin_send_peer_datagram(ostavin_client* client, ostavin_channel_id channel,
                                                      ostavin_peer_id target, uint8_t tag, const void* data,
                                                      size_t length);

/* ---- For a program that waits on its own descriptors between frames ---- */

OSTAVIN_API int ostavin_tcp_descriptor(const ostavin_client* client); /* -1 when none */
OSTAVIN_API int ostavin_udp_descriptor(const ostavin_client* client); /* -1 when none */
OSTAVIN_API int ostavin_wants_to_write(const ostavin_client* client); /* 1 or 0 */
/* Milliseconds until a keep-alive, a time-out or a UDP retry is due; -1 when nothing is. */
OSTAVIN_API int64_t ostavin_time_until_due_ms(const ostavin_client* client);
OSTAVIN_API uint64_t ostavin_queued_bytes(const ostavin_client* client);

/* ---- Events ---- */

/* Kinds of event. New kinds may be added at the end: skip kinds you do not know. */
typedef enum ostavin_event_kind {
  OSTAVIN_EVENT_CONNECTED = 1,        /* the server admitted the client: connected */
  OSTAVIN_EVENT_CONNECT_REFUSED = 2,  /* the server refused the handshake: connect_refused; DISCONNECTED follows */
  OSTAVIN_EVENT_NAME_SET = 3,         /* name_set */
  OSTAVIN_EVENT_CHANNEL_JOINED = 4,   /* channel_joined */
  OSTAVIN_EVENT_CHANNEL_LEFT = 5,     /* it left, or the channel was destroyed under it: channel_left */
  OSTAVIN_EVENT_CHANNEL_LIST = 6,     /* the visible channels in creation order: channel_list */
  OSTAVIN_EVENT_REQUEST_REFUSED = 7,  /* a set-name or join request was refused: request_refused */
  OSTAVIN_EVENT_MEMBER_UPDATE = 8,    /* a member joined one of its channels or took a new name */
  OSTAVIN_EVENT_MEMBER_LEFT = 9,      /* a member left one of its channels: member_left */
  OSTAVIN_EVENT_CHANNEL_MESSAGE = 10, /* relayed to the whole channel: message */
  OSTAVIN_EVENT_PEER_MESSAGE = 11,    /* relayed to this client alone: message */
  OSTAVIN_EVENT_HEARTBEAT = 12,       /* the server's sign of life, every 3 seconds; no fields */
  OSTAVIN_EVENT_UDP_REGISTERED = 13,  /* datagrams can now be sent and received: udp_registered */
  OSTAVIN_EVENT_UDP_UNAVAILABLE = 14, /* no registration reply after every attempt; no fields */
  OSTAVIN_EVENT_UNKNOWN_MESSAGE = 15, /* something the client cannot read; never fatal: unknown */
  OSTAVIN_EVENT_DISCONNECTED = 16,    /* the last event of every connection: disconnected */
  /* settings.reconnect: */
  OSTAVIN_EVENT_RECONNECTING = 17, /* the connection was lost; an attempt starts: reconnecting */
  OSTAVIN_EVENT_RESUMED = 18,      /* the server took the session back: same ID, name, channels: resumed */
  OSTAVIN_EVENT_SESSION_LOST = 19, /* the session is gone; CONNECTED (as new) follows: session_lost */
  OSTAVIN_EVENT_CHANNEL_STATE = 20, /* before RESUMED, a channel as it stands now: channel_state */
  /* Added after the reconnection events: */
  OSTAVIN_EVENT_MASTER_CHANGED = 21 /* another member is master now (the master left): master_changed */
} ostavin_event_kind;

/* "connected", "channel message"...; "unknown event" for a number that is none. */
OSTAVIN_API const char* ostavin_event_kind_name(ostavin_event_kind kind);

typedef enum ostavin_transport { OSTAVIN_TCP = 0, OSTAVIN_UDP = 1 } ostavin_transport;

/* The request a REQUEST_REFUSED answers (the protocol's request codes). */
typedef enum ostavin_request { OSTAVIN_REQUEST_SET_NAME = 1, OSTAVIN_REQUEST_JOIN_CHANNEL = 2 } ostavin_request;

typedef enum ostavin_disconnect_reason {
  OSTAVIN_DISCONNECT_CONNECTION_REFUSED = 0,  /* nothing accepts connections on that port */
  OSTAVIN_DISCONNECT_CONNECT_FAILED = 1,      /* the TCP connection could not be opened (no route...) */
  OSTAVIN_DISCONNECT_CONNECT_TIMED_OUT = 2,   /* not established within connect_timeout_ms */
  OSTAVIN_DISCONNECT_HANDSHAKE_TIMED_OUT = 3, /* no answer to the handshake within handshake_timeout_ms */
  OSTAVIN_DISCONNECT_REFUSED = 4,             /* the server refused the handshake (CONNECT_REFUSED says why) */
  OSTAVIN_DISCONNECT_SERVER_SILENT = 5,       /* nothing from the server for server_silence_timeout_ms */
  OSTAVIN_DISCONNECT_CLOSED_BY_SERVER = 6,    /* the server closed or reset the connection */
  OSTAVIN_DISCONNECT_PROTOCOL_ERROR = 7,      /* the server sent what no server of this protocol sends */
  OSTAVIN_DISCONNECT_SOCKET_ERROR = 8,        /* the system reported another error on the connection */
  OSTAVIN_DISCONNECT_DISCONNECTED = 9,        /* the client's own ostavin_disconnect() */
  OSTAVIN_DISCONNECT_FINISHED = 10            /* the client's own ostavin_finish() completed */
} ostavin_disconnect_reason;

/* "connection refused", "handshake timed out"...; "unknown reason" for a number that is none. */
OSTAVIN_API const char* ostavin_disconnect_reason_name(ostavin_disconnect_reason reason);

/* The reason a revision-4 server gives before it closes a connection. A later server may send
 * numbers not listed here; they come as they are. */
typedef enum ostavin_server_reason {
  OSTAVIN_SERVER_REASON_NONE = 0,              /* none given (a revision-3 server, a reset, the client's own end) */
  OSTAVIN_SERVER_REASON_TIMED_OUT = 1,         /* no keep-alive in time; the session waits to be taken back */
  OSTAVIN_SERVER_REASON_SERVER_FULL = 2,       /* with a refused connection */
  OSTAVIN_SERVER_REASON_SLOW_RECEIVER = 3,     /* the client did not read what the server sent it */
  OSTAVIN_SERVER_REASON_MESSAGE_TOO_LARGE = 4, /* the client sent what the server cannot receive whole */
  OSTAVIN_SERVER_REASON_PROTOCOL_ERROR = 5,    /* the client broke the protocol */
  OSTAVIN_SERVER_REASON_TAKEN_OVER = 6,        /* another connection took the session back with its key */
  OSTAVIN_SERVER_REASON_SHUTTING_DOWN = 7,     /* the server is stopping */
  OSTAVIN_SERVER_REASON_NO_SUCH_SESSION = 8,   /* with a refused connection: the key matches no session */
  OSTAVIN_SERVER_REASON_GOODBYE = 9            /* the answer to the client's own goodbye (disconnect, finish) */
} ostavin_server_reason;

/* "slow receiver", "taken over"...; "unknown reason" for a number that is none. */
OSTAVIN_API const char* ostavin_server_reason_name(ostavin_server_reason reason);

typedef struct ostavin_text {
  const char* data; /* not NUL-terminated; NULL only when length is 0 */
  size_t length;
} ostavin_text;

typedef struct ostavin_data {
  const uint8_t* data; /* NULL only when length is 0 */
  size_t length;
} ostavin_data;

/* A member of a channel the client has just joined. */
typedef struct ostavin_member {
  ostavin_text name;
  ostavin_peer_id peer_id;
  uint8_t master; /* 1 when it is the channel's master */
  uint8_t reserved[5];
} ostavin_member;

/* A visible channel of a channel list. */
typedef struct ostavin_channel_summary {
  ostavin_text name;     /* join a listed channel by this name */
  uint16_t member_count; /* every member, the master included */
  uint8_t reserved[6];
} ostavin_channel_summary;

typedef struct ostavin_connected_event {
  ostavin_peer_id peer_id; /* this client's ID, named in every datagram it sends */
  uint8_t reserved[6];
  ostavin_text banner;      /* e.g. "Ostavin server build 7 (Linux/ARMv6)" */
  ostavin_data session_key; /* revision 4: the 16 bytes that take the session back; empty under 3 */
} ostavin_connected_event;

typedef struct ostavin_connect_refused_event {
  ostavin_text reason; /* the server's text, e.g. "Server is full" */
} ostavin_connect_refused_event;

typedef struct ostavin_name_set_event {
  ostavin_text name; /* the name now in force */
} ostavin_name_set_event;

typedef struct ostavin_channel_joined_event {
  ostavin_channel_id channel_id;
  uint8_t created; /* 1: the client created it and is its master and only member */
  uint8_t reserved[5];
  ostavin_text channel_name;
  const ostavin_member* members; /* members before the client, in join order */
  size_t member_count;
} ostavin_channel_joined_event;

/* The client is no longer in the channel. A channel destroyed under the client (it was created
 * closed-on-leave and its master left) comes as CHANNEL_LEFT too, with `closed` set, so that a
 * program written before `closed` existed still learns that it is out. */
typedef struct ostavin_channel_left_event {
  ostavin_channel_id channel_id;
  /* Added after the first version: */
  uint8_t closed; /* 1: destroyed under the client; 0: it asked to leave, or the channel was gone on a resume */
  uint8_t reserved[5];
  ostavin_text channel_name; /* as the client knew it */
} ostavin_channel_left_event;

typedef struct ostavin_channel_list_event {
  const ostavin_channel_summary* channels;
  size_t channel_count;
} ostavin_channel_list_event;

typedef struct ostavin_request_refused_event {
  int32_t request; /* ostavin_request */
  uint8_t reserved[4];
  ostavin_text subject; /* the name or channel name asked for (cut to 255 bytes) */
  ostavin_text error;   /* the server's text, e.g. "Name already taken" */
} ostavin_request_refused_event;

typedef struct ostavin_member_update_event {
  ostavin_channel_id channel_id;
  ostavin_peer_id peer_id;
  uint8_t master; /* 1 when that member is the channel's master */
  uint8_t joined; /* 1: new in the channel; 0: a member the client knew took a new name */
  uint8_t reserved[2];
  ostavin_text name;
} ostavin_member_update_event;

typedef struct ostavin_member_left_event {
  ostavin_channel_id channel_id;
  ostavin_peer_id peer_id;
  uint8_t reserved[4];
  ostavin_text name; /* as the client knew it; added after the first version */
} ostavin_member_left_event;

/* The master left and, by the server's rule, the member that joined earliest took over (or a
 * channel restated after a resume names another master). */
typedef struct ostavin_master_changed_event {
  ostavin_channel_id channel_id;
  ostavin_peer_id peer_id; /* the new master */
  uint8_t reserved[4];
  ostavin_text name; /* its name */
} ostavin_master_changed_event;

/* CHANNEL_MESSAGE and PEER_MESSAGE, over TCP or UDP. */
typedef struct ostavin_message_event {
  uint8_t transport; /* ostavin_transport */
  uint8_t low_bits;  /* low four bits of the type byte, as the sender chose them */
  uint8_t tag;       /* the sender's byte */
  uint8_t reserved;
  ostavin_channel_id channel_id; /* for a peer message: the channel the sender named, which both share */
  ostavin_peer_id sender_id;
  ostavin_data data;
} ostavin_message_event;

typedef struct ostavin_udp_registered_event {
  ostavin_peer_id peer_id; /* as echoed by the server */
  uint8_t reserved[6];
  ostavin_data token; /* the client's token, as echoed */
} ostavin_udp_registered_event;

typedef struct ostavin_unknown_event {
  uint8_t transport; /* ostavin_transport */
  uint8_t type;      /* the type byte */
  uint8_t reserved[6];
  ostavin_data payload; /* for TCP the payload; for UDP the whole datagram */
} ostavin_unknown_event;

typedef struct ostavin_disconnected_event {
  int32_t reason;       /* ostavin_disconnect_reason */
  int32_t system_error; /* errno value when the system reported one (ECONNRESET for a reset), else 0 */
  /* What a revision-4 server said as it closed (reasons CLOSED_BY_SERVER and REFUSED), else NONE. */
  int32_t server_reason; /* ostavin_server_reason */
  uint32_t reserved;
  ostavin_text server_text; /* the server's own words, e.g. "Slow receiver" */
} ostavin_disconnected_event;

typedef struct ostavin_reconnecting_event {
  int32_t attempt; /* 1 for the first attempt after the loss */
  uint32_t reserved;
  ostavin_disconnected_event cause; /* why the lost connection, or the attempt before, ended */
} ostavin_reconnecting_event;

typedef struct ostavin_resumed_event {
  ostavin_peer_id peer_id; /* as before the loss */
  /* 1: something may be lost (the server dropped messages for this client past its bound, the
   * client dropped unacknowledged sends past its own, or the server does not acknowledge); added
   * after the first version. */
  uint8_t may_have_missed;
  uint8_t reserved[5];
  ostavin_text name; /* the name the session kept; empty when it had none */
} ostavin_resumed_event;

typedef struct ostavin_session_lost_event {
  int32_t
      reason; /* ostavin_server_reason: NO_SUCH_SESSION, SHUTTING_DOWN, SLOW_RECEIVER; NONE from a revision-3 server */
} ostavin_session_lost_event;

/* A channel as the server restates it after taking the session back; it replaces what the client
 * knew of that channel. */
typedef struct ostavin_channel_state_event {
  ostavin_channel_id channel_id;
  uint8_t reserved[6];
  ostavin_text channel_name;
  const ostavin_member* members; /* every member in join order, this client included */
  size_t member_count;
} ostavin_channel_state_event;

/* One event: `kind` says which member of the (anonymous, C11) union holds its fields, as in
 * event.message.data. */
typedef struct ostavin_event {
  int32_t kind; /* ostavin_event_kind */
  uint32_t reserved;
  union {
    ostavin_connected_event connected;
    ostavin_connect_refused_event connect_refused;
    ostavin_name_set_event name_set;
    ostavin_channel_joined_event channel_joined;
    ostavin_channel_left_event channel_left;
    ostavin_channel_list_event channel_list;
    ostavin_request_refused_event request_refused;
    ostavin_member_update_event member_update;
    ostavin_member_left_event member_left;
    ostavin_message_event message;
    ostavin_udp_registered_event udp_registered;
    ostavin_unknown_event unknown;
    ostavin_disconnected_event disconnected;
    ostavin_reconnecting_event reconnecting;
    ostavin_resumed_event resumed;
    ostavin_session_lost_event session_lost;
    ostavin_channel_state_event channel_state;
    ostavin_master_changed_event master_changed;
    uint64_t padding[8]; /* the room later fields of an event may take */
  };
} ostavin_event;

/* Size of ostavin_event on every platform; it never changes within one SONAME. */
#define OSTAVIN_EVENT_SIZE 72

/* ---- Rooms ----
 * The client follows every channel it is in from what the server sends (join answers, members
 * joining, renamed and leaving, the master's succession, the channel states after a resume).
 * Texts point into the client and stay valid until the next ostavin_poll(), ostavin_connect(),
 * ostavin_disconnect() or ostavin_client_destroy(). A channel the client is not in gives
 * OSTAVIN_NOT_IN_CHANNEL, and so does every send or leave naming it. */

/* The channels the client is in, in the order it joined them: up to `capacity` IDs into `ids`;
 * *count says how many there are in all (more than `capacity` when the array was too small). */
OSTAVIN_API ostavin_result ostavin_channels(const ostavin_client* client, ostavin_channel_id* ids, size_t capacity,
                                            size_t* count);
/* The channel's name. */
OSTAVIN_API ostavin_result ostavin_channel_name(const ostavin_client* client, ostavin_channel_id channel,
                                                ostavin_text* name);
/* Every member in join order, the client included, `master` set on the master: up to `capacity`
 * into `members`; *count says how many there are in all. */
OSTAVIN_API ostavin_result ostavin_channel_members(const ostavin_client* client, ostavin_channel_id channel,
                                                   ostavin_member* members, size_t capacity, size_t* count);
/* The channel's master; OSTAVIN_NOT_IN_CHANNEL also when the server has named none. */
OSTAVIN_API ostavin_result ostavin_channel_master(const ostavin_client* client, ostavin_channel_id channel,
                                                  ostavin_peer_id* master);

/* Sends what is queued, receives, runs the keep-alive, time-out and UDP timers, and writes up to
 * `capacity` events into `events`; *count says how many. Never blocks. When *count equals
 * `capacity`, more events may be waiting: they come at the next call. OSTAVIN_OUT_OF_MEMORY
 * means events may have been lost: disconnect. */
OSTAVIN_API ostavin_result ostavin_poll(ostavin_client* client, ostavin_event* events, size_t capacity, size_t* count);

#ifdef __cplusplus
}
#endif

#endif /* OSTAVIN_OSTAVIN_H */
