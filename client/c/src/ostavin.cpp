// The C interface over ostavin::client::Client. Every entry point catches what the library may
// throw (only allocation failures in practice), so that no exception reaches a C caller.

#include "ostavin/ostavin.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "ostavin/Client.h"

namespace net = ostavin::client;

// The layout promises of the header, checked where the library is built.
static_assert(sizeof(ostavin_event) == OSTAVIN_EVENT_SIZE, "ostavin_event keeps its size");
// These checks fix the C layout: the event union at offset 8, the settings fields at offsets 32,
// 52 and 56, and a 64-byte settings struct. A header change that moves any of them stops the build
// instead of shifting fields that a C program built against the header reads.
static_assert(offsetof(ostavin_event, connected) == 8, "the union starts at the same offset on every platform");
static_assert(offsetof(ostavin_settings, max_queued_bytes) == 32);
static_assert(offsetof(ostavin_settings, reconnect_delay_ms) == 52 && offsetof(ostavin_settings, acknowledged) == 56);
static_assert(sizeof(ostavin_settings) == 64);
static_assert(static_cast<int>(net::ServerReason::Goodbye) == OSTAVIN_SERVER_REASON_GOODBYE);
// The library's results, states and reasons keep their numbers here; its results stay below the
// interface's own, which start at 100.
static_assert(static_cast<int>(net::Result::Reconnecting) == OSTAVIN_RECONNECTING);
// The casts to ostavin_result, ostavin_state and the reason types below are plain static_casts, so
// each is right only while the enumerations keep the C numbers. Comparing one member of each with
// its C constant stops the build for any shift that reaches that member.
static_assert(static_cast<int>(net::Result::NotInChannel) == OSTAVIN_NOT_IN_CHANNEL);
static_assert(static_cast<int>(net::ClientState::Reconnecting) == OSTAVIN_STATE_RECONNECTING);
static_assert(static_cast<int>(net::ServerReason::NoSuchSession) == OSTAVIN_SERVER_REASON_NO_SUCH_SESSION);
static_assert(static_cast<int>(net::DisconnectReason::Finished) == OSTAVIN_DISCONNECT_FINISHED);
static_assert(static_cast<int>(net::RequestCode::JoinChannel) == OSTAVIN_REQUEST_JOIN_CHANNEL);
// The C limit on a channel datagram payload is tied to the library's largest datagram, with 6
// bytes between them, so one cannot change without the other.
static_assert(OSTAVIN_MAX_CHANNEL_DATAGRAM + 6 == net::largestDatagram);

// Created only by ostavin_client_create with new and freed by ostavin_client_destroy. Besides the
// library client, it holds what keeps the pointers in handed-out events valid between calls.
struct ostavin_client {
  net::Client client;
  // The events of the library's last poll and how many of them went out: a caller with a small
  // array gets the rest at its next calls, before the library is polled again, so that the texts
  // of every event handed out stay valid until then.
  std::span<const net::Event> batch;
  // Counts the events of batch that have already been copied out. When it equals batch.size(), the
  // batch is spent and the next ostavin_poll polls the library again. Example: a batch of 5 with
  // capacity 2 comes out as 2, 2 and 1, and only then is the library polled.
  std::size_t handedOut = 0;
  // The member and channel arrays of the events handed out by the last call.
  std::vector<ostavin_member> members;
  // Both arrays are cleared at the start of each handOut, so member and channel pointers from one
  // ostavin_poll call stop being valid at the next successful one.
  std::vector<ostavin_channel_summary> channels;

  // Settings arrive already converted by librarySettings, or as library defaults when the caller
  // passed none.
  explicit ostavin_client(const net::ClientSettings& settings) : client(settings) {}
};

namespace {

// The first version of ostavin_settings ends with max_queued_bytes; callers know at least that.
constexpr std::size_t firstSettingsSize = offsetof(ostavin_settings, max_queued_bytes) + sizeof(std::uint64_t);

// Runs a library call that returns a Result. A null client gives INVALID_ARGUMENT without calling,
// any exception becomes OUT_OF_MEMORY, and otherwise the library's number is cast straight to
// ostavin_result, relying on the matching numbers checked above.
template <class Call>
ostavin_result guarded(ostavin_client* client, Call&& call) noexcept {
  if (client == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  try {
    return static_cast<ostavin_result>(call(client->client));
  } catch (...) {  // std::bad_alloc, or a length error on the way to it
    return OSTAVIN_OUT_OF_MEMORY;
  }
}

// Same guard for calls with no result: a null client and any exception are both dropped silently.
template <class Call>
void guardedVoid(ostavin_client* client, Call&& call) noexcept {
  if (client == nullptr)
    return;
  try {
    call(client->client);
  } catch (...) {  // nothing to report through a void call; the next poll shows the state
  }
}

// A null pointer is accepted only with length 0, so (nullptr, 0) is empty input and (nullptr, 5)
// is refused before the library sees it.
bool validBytes(const void* data, std::size_t length) { return data != nullptr || length == 0; }

net::ByteView bytes(const void* data, std::size_t length) {
  // Null data always yields an empty view. With validBytes checked first, this only turns
  // (nullptr, 0) into an empty span.
  return {static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length};
}

// The view takes its length from the caller, so the text needs no terminating NUL, and null gives
// an empty view.
std::string_view text(const char* data, std::size_t length) { return {data, data == nullptr ? 0 : length}; }

// Fits a library duration into a C uint32 field: negative counts become 0, and anything past
// UINT32_MAX ms (about 49.7 days) becomes UINT32_MAX.
std::uint32_t milliseconds(std::chrono::milliseconds time) {
  return static_cast<std::uint32_t>(std::clamp<long long>(time.count(), 0, UINT32_MAX));
}

// Builds the C view of a default-constructed library settings object, with size set to the full
// struct. It serves both ostavin_settings_default and the base that librarySettings overlays with
// the caller's bytes.
ostavin_settings defaults() {
  const net::ClientSettings library;
  ostavin_settings settings{};
  settings.size = sizeof settings;
  settings.keep_alive_interval_ms = milliseconds(library.keepAliveInterval);
  settings.connect_timeout_ms = milliseconds(library.connectTimeout);
  settings.handshake_timeout_ms = milliseconds(library.handshakeTimeout);
  settings.server_silence_timeout_ms = milliseconds(library.serverSilenceTimeout);
  settings.udp_retry_interval_ms = milliseconds(library.udpRetryInterval);
  settings.udp_attempts = static_cast<std::uint32_t>(library.udpAttempts);
  settings.max_queued_bytes = library.maxQueuedBytes;
  // Stores the library's enumerator value. librarySettings reads it back only by comparing it with
  // 3.
  settings.revision = static_cast<std::uint32_t>(library.revision);
  settings.reconnect = library.reconnect ? 1 : 0;
  settings.reconnect_attempts = static_cast<std::uint32_t>(library.reconnectAttempts);
  settings.reconnect_delay_ms = milliseconds(library.reconnectDelay);
  settings.acknowledged = library.acknowledged ? 1 : 0;
  return settings;
}

net::ClientSettings librarySettings(const ostavin_settings& given) {
  // Fields the caller does not know (a program built against an older header) keep their defaults.
  ostavin_settings settings = defaults();
  // Copies only as many bytes as the caller's struct declares, capped at this header's size. A
  // caller with size 40 sets fields up to max_queued_bytes, and everything from offset 40 keeps
  // its default. A caller with size 100 has only the first 64 bytes read.
  std::memcpy(&settings, &given, std::min<std::size_t>(given.size, sizeof settings));
  using std::chrono::milliseconds;
  net::ClientSettings library;
  library.keepAliveInterval = milliseconds(settings.keep_alive_interval_ms);
  library.connectTimeout = milliseconds(settings.connect_timeout_ms);
  library.handshakeTimeout = milliseconds(settings.handshake_timeout_ms);
  library.serverSilenceTimeout = milliseconds(settings.server_silence_timeout_ms);
  library.udpRetryInterval = milliseconds(settings.udp_retry_interval_ms);
  // Unsigned counts above INT_MAX are clamped before conversion, so a large value never wraps to a
  // negative int.
  library.udpAttempts = static_cast<int>(std::min<std::uint32_t>(settings.udp_attempts, INT_MAX));
  // Where size_t is 32 bits, a larger 64-bit limit is clamped to SIZE_MAX instead of being
  // truncated.
  library.maxQueuedBytes = static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_queued_bytes, SIZE_MAX));
  // Only 3 selects revision Three. Every other value, including 0 from a zeroed struct, selects
  // Four.
  library.revision = settings.revision == 3 ? net::Revision::Three : net::Revision::Four;
  library.reconnect = settings.reconnect != 0;
  library.reconnectAttempts = static_cast<int>(std::min<std::uint32_t>(settings.reconnect_attempts, INT_MAX));
  library.reconnectDelay = milliseconds(settings.reconnect_delay_ms);
  library.acknowledged = settings.acknowledged != 0;
  return library;
}

// The library's name for a value, or this interface's word for one it does not know.
const char* known(const char* name, const char* unknown) { return std::strcmp(name, "unknown") == 0 ? unknown : name; }

// These only point at the library's text and bytes, with nothing copied, so the C view lives
// exactly as long as the storage it points into.
ostavin_text cText(std::string_view view) { return {view.data(), view.size()}; }
ostavin_data cData(net::ByteView view) { return {view.data(), view.size()}; }

// Fills one C event from a library event; the member and channel arrays go to `client`.
struct EventWriter {
  // One writer is built per event in handOut. std::visit needs an overload for every alternative
  // of the event variant, so a new library event kind stops the build here until it is mapped.
  ostavin_event& out;
  ostavin_client& client;

  void operator()(const net::Connected& e) {
    out.kind = OSTAVIN_EVENT_CONNECTED;
    out.connected.peer_id = net::number(e.peerId);
    out.connected.banner = cText(e.banner);
    out.connected.session_key = cData(e.sessionKey);
  }
  void operator()(const net::ConnectRefused& e) {
    out.kind = OSTAVIN_EVENT_CONNECT_REFUSED;
    out.connect_refused.reason = cText(e.reason);
  }
  void operator()(const net::NameSet& e) {
    out.kind = OSTAVIN_EVENT_NAME_SET;
    out.name_set.name = cText(e.name);
  }
  void operator()(const net::ChannelJoined& e) {
    out.kind = OSTAVIN_EVENT_CHANNEL_JOINED;
    ostavin_channel_joined_event& joined = out.channel_joined;
    joined.channel_id = net::number(e.channelId);
    joined.created = e.created ? 1 : 0;
    joined.channel_name = cText(e.channelName);
    // member_count starts at 0 because handOut zeroes the event, and members() adds one per entry
    // it copies.
    joined.members = members(e.members, joined.member_count);
  }
  // Copies a member list into the client's array; reserved beforehand, so earlier pointers stay put.
  const ostavin_member* members(const net::MemberList& list, std::size_t& count) {
    // Points just past the entries already written by earlier events of this call. Capacity was
    // reserved in handOut, so emplace_back does not reallocate and this pointer stays valid. An
    // empty list yields a pointer with count 0.
    const ostavin_member* first = client.members.data() + client.members.size();
    for (const net::Member& member : list) {
      ostavin_member& entry = client.members.emplace_back();
      entry.name = cText(member.name);
      entry.peer_id = net::number(member.peerId);
      entry.master = member.master ? 1 : 0;
      ++count;
    }
    return first;
  }
  void operator()(const net::ChannelLeft& e) {
    out.kind = OSTAVIN_EVENT_CHANNEL_LEFT;
    out.channel_left.channel_id = net::number(e.channelId);
    out.channel_left.channel_name = cText(e.channelName);
  }
  // A kind of its own in C++; here CHANNEL_LEFT with `closed`, which programs built against the
  // first header already act on.
  void operator()(const net::ChannelClosed& e) {
    out.kind = OSTAVIN_EVENT_CHANNEL_LEFT;
    out.channel_left.channel_id = net::number(e.channelId);
    // Every other field was zeroed by handOut, so an ordinary ChannelLeft reports closed as 0.
    out.channel_left.closed = 1;
    out.channel_left.channel_name = cText(e.channelName);
  }
  void operator()(const net::MasterChanged& e) {
    out.kind = OSTAVIN_EVENT_MASTER_CHANGED;
    out.master_changed.channel_id = net::number(e.channelId);
    out.master_changed.peer_id = net::number(e.peerId);
    out.master_changed.name = cText(e.name);
  }
  void operator()(const net::ChannelList& e) {
    out.kind = OSTAVIN_EVENT_CHANNEL_LIST;
    // Same scheme as members(): the pointer is taken before appending, and the reserve in handOut
    // keeps it valid.
    out.channel_list.channels = client.channels.data() + client.channels.size();
    for (const net::ChannelSummary& summary : e.channels) {
      ostavin_channel_summary& entry = client.channels.emplace_back();
      entry.name = cText(summary.name);
      entry.member_count = summary.memberCount;
      // channel_count also relies on the event having been zeroed first.
      ++out.channel_list.channel_count;
    }
  }
  void operator()(const net::RequestRefused& e) {
    out.kind = OSTAVIN_EVENT_REQUEST_REFUSED;
    // The request number is cast straight through, which is why RequestCode is among the
    // enumerations checked above.
    out.request_refused.request = static_cast<std::int32_t>(e.request);
    out.request_refused.subject = cText(e.subject);
    out.request_refused.error = cText(e.error);
  }
  void operator()(const net::MemberUpdate& e) {
    out.kind = OSTAVIN_EVENT_MEMBER_UPDATE;
    out.member_update.channel_id = net::number(e.channelId);
    out.member_update.peer_id = net::number(e.peerId);
    out.member_update.master = e.master ? 1 : 0;
    out.member_update.joined = e.joined ? 1 : 0;
    out.member_update.name = cText(e.name);
  }
  void operator()(const net::MemberLeft& e) {
    out.kind = OSTAVIN_EVENT_MEMBER_LEFT;
    out.member_left.channel_id = net::number(e.channelId);
    out.member_left.peer_id = net::number(e.peerId);
    out.member_left.name = cText(e.name);
  }
  template <class Message>
  void message(const Message& e, ostavin_event_kind kind) {
    out.kind = kind;
    // Any transport other than Udp is reported as TCP.
    out.message.transport = e.transport == net::Transport::Udp ? OSTAVIN_UDP : OSTAVIN_TCP;
    out.message.low_bits = e.lowBits;
    out.message.tag = net::number(e.tag);
    out.message.channel_id = net::number(e.channelId);
    out.message.sender_id = net::number(e.senderId);
    out.message.data = cData(e.data);
  }
  void operator()(const net::ChannelMessage& e) { message(e, OSTAVIN_EVENT_CHANNEL_MESSAGE); }
  void operator()(const net::PeerMessage& e) { message(e, OSTAVIN_EVENT_PEER_MESSAGE); }
  void operator()(const net::Heartbeat&) { out.kind = OSTAVIN_EVENT_HEARTBEAT; }
  void operator()(const net::UdpRegistered& e) {
    out.kind = OSTAVIN_EVENT_UDP_REGISTERED;
    out.udp_registered.peer_id = net::number(e.peerId);
    out.udp_registered.token = cData(e.token);
  }
  void operator()(const net::UdpUnavailable&) { out.kind = OSTAVIN_EVENT_UDP_UNAVAILABLE; }
  void operator()(const net::UnknownMessage& e) {
    out.kind = OSTAVIN_EVENT_UNKNOWN_MESSAGE;
    out.unknown.transport = e.transport == net::Transport::Udp ? OSTAVIN_UDP : OSTAVIN_TCP;
    out.unknown.type = e.type;
    out.unknown.payload = cData(e.payload);
  }
  // Shared by Disconnected and by Reconnecting, whose cause is itself a Disconnected, so both fill
  // the same C layout.
  static void end(ostavin_disconnected_event& out, const net::Disconnected& e) {
    out.reason = static_cast<std::int32_t>(e.reason);
    out.system_error = e.systemError;
    out.server_reason = static_cast<std::int32_t>(e.serverReason);
    out.server_text = cText(e.serverText);
  }
  void operator()(const net::Disconnected& e) {
    out.kind = OSTAVIN_EVENT_DISCONNECTED;
    end(out.disconnected, e);
  }
  void operator()(const net::Reconnecting& e) {
    out.kind = OSTAVIN_EVENT_RECONNECTING;
    out.reconnecting.attempt = e.attempt;
    end(out.reconnecting.cause, e.cause);
  }
  void operator()(const net::Resumed& e) {
    out.kind = OSTAVIN_EVENT_RESUMED;
    out.resumed.peer_id = net::number(e.peerId);
    out.resumed.name = cText(e.name);
    out.resumed.may_have_missed = e.mayHaveMissed ? 1 : 0;
  }
  void operator()(const net::SessionLost& e) {
    out.kind = OSTAVIN_EVENT_SESSION_LOST;
    out.session_lost.reason = static_cast<std::int32_t>(e.reason);
  }
  void operator()(const net::ChannelState& e) {
    out.kind = OSTAVIN_EVENT_CHANNEL_STATE;
    out.channel_state.channel_id = net::number(e.channelId);
    out.channel_state.channel_name = cText(e.channelName);
    out.channel_state.members = members(e.members, out.channel_state.member_count);
  }
};

// Converts a slice of the current batch into the caller's array, one C event per library event, in
// order. The caller guarantees out has room for events.size() entries.
void handOut(ostavin_client& client, std::span<const net::Event> events, ostavin_event* out) {
  // The arrays are sized first, so that the pointers written into earlier events stay valid.
  std::size_t members = 0;
  std::size_t channels = 0;
  for (const net::Event& event : events) {
    if (const auto* joined = std::get_if<net::ChannelJoined>(&event))
      members += joined->members.size();
    else if (const auto* state = std::get_if<net::ChannelState>(&event))
      members += state->members.size();
    else if (const auto* list = std::get_if<net::ChannelList>(&event))
      channels += list->channels.size();
  }
  // Clearing here is what ends the life of the member and channel arrays handed out by the
  // previous call. The reserve sizes from the first pass mean no append during this call can move
  // them.
  client.members.clear();
  client.channels.clear();
  client.members.reserve(members);
  client.channels.reserve(channels);
  for (const net::Event& event : events) {
    *out = ostavin_event{};
    std::visit(EventWriter{*out, client}, event);
    ++out;
  }
}

}  // namespace

extern "C" {

uint32_t ostavin_version(void) {
  // Packs the version with 8 bits each for minor and patch under the major: version 1.2.3 gives
  // 65536 + 512 + 3 = 66051.
  return (OSTAVIN_VERSION_MAJOR << 16) | (OSTAVIN_VERSION_MINOR << 8) | OSTAVIN_VERSION_PATCH;
}

const char* ostavin_result_name(ostavin_result result) {
  switch (result) {
  case OSTAVIN_INVALID_ARGUMENT:
    return "invalid argument";
  case OSTAVIN_OUT_OF_MEMORY:
    return "out of memory";
  // Numbers from 0 to 99 go to the library's names, and known() turns its "unknown" into "unknown
  // result". Negative numbers and those from 100 up, other than the two cases above, are never
  // cast to the library enum.
  default:
    // Below 100 the numbers are the library's own: results it adds later are named without a change here.
    return result >= 0 && result < 100 ? known(net::toString(static_cast<net::Result>(result)), "unknown result")
                                       : "unknown result";
  }
}

const char* ostavin_disconnect_reason_name(ostavin_disconnect_reason reason) {
  // The range is checked before the cast, so out-of-range values get "unknown reason" without
  // reaching the library.
  return reason >= 0 && reason <= UINT8_MAX
             ? known(net::toString(static_cast<net::DisconnectReason>(reason)), "unknown reason")
             : "unknown reason";
}

const char* ostavin_event_kind_name(ostavin_event_kind kind) {
  // Indexed by kind minus CONNECTED, so the order must follow the C event numbering exactly: 21
  // names from CONNECTED to MASTER_CHANGED. A new kind needs both an entry here and a wider range
  // check below.
  static const char* const names[] = {
      "connected",    "connect refused", "name set",       "channel joined",  "channel left",
      "channel list", "request refused", "member update",  "member left",     "channel message",
      "peer message", "heartbeat",       "UDP registered", "UDP unavailable", "unknown message",
      "disconnected", "reconnecting",    "resumed",        "session lost",    "channel state",
      "master changed",
  };
  if (kind >= OSTAVIN_EVENT_CONNECTED && kind <= OSTAVIN_EVENT_MASTER_CHANGED)
    return names[kind - OSTAVIN_EVENT_CONNECTED];
  return "unknown event";
}

const char* ostavin_server_reason_name(ostavin_server_reason reason) {
  return reason >= 0 && reason <= UINT8_MAX
             ? known(net::toString(static_cast<net::ServerReason>(reason)), "unknown reason")
             : "unknown reason";
}

void ostavin_settings_default(ostavin_settings* settings, size_t size) {
  // A size too small even for the size field gets nothing written.
  if (settings == nullptr || size < sizeof settings->size)
    return;
  ostavin_settings filled = defaults();
  // Writes min(size, 64) bytes and records that count as size. A caller with a 40-byte struct gets
  // its 40 bytes filled and size set to 40, which ostavin_client_create then accepts.
  filled.size = static_cast<std::uint32_t>(std::min(size, sizeof filled));
  std::memcpy(settings, &filled, filled.size);
}

ostavin_result ostavin_client_create(const ostavin_settings* settings, ostavin_client** client) {
  if (client == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  *client = nullptr;
  // A struct shorter than the first version (40 bytes) is refused. Null settings selects the
  // library defaults.
  if (settings != nullptr && settings->size < firstSettingsSize)
    return OSTAVIN_INVALID_ARGUMENT;
  try {
    *client = new ostavin_client(settings != nullptr ? librarySettings(*settings) : net::ClientSettings{});
    return OSTAVIN_OK;
  } catch (...) {
    return OSTAVIN_OUT_OF_MEMORY;
  }
}

// Deleting null does nothing. After this, every pointer from the client's events is gone as well.
void ostavin_client_destroy(ostavin_client* client) { delete client; }

ostavin_state ostavin_client_state(const ostavin_client* client) {
  // A null client reads as idle. The cast relies on the state numbering checked above.
  return client == nullptr ? OSTAVIN_STATE_IDLE : static_cast<ostavin_state>(client->client.state());
}

ostavin_peer_id ostavin_client_peer_id(const ostavin_client* client) {
  return client == nullptr ? 0 : net::number(client->client.peerId());
}

int ostavin_client_revision(const ostavin_client* client) {
  return client == nullptr ? 0 : static_cast<int>(client->client.revision());
}

ostavin_result ostavin_connect(ostavin_client* client, const char* host, uint16_t port) {
  // Host is checked here because guarded checks only the client; a null client is refused inside
  // guarded.
  if (host == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) { return c.connect(host, port); });
}

void ostavin_disconnect(ostavin_client* client) {
  guardedVoid(client, [](net::Client& c) { c.disconnect(); });
}

ostavin_result ostavin_finish(ostavin_client* client) {
  return guarded(client, [](net::Client& c) { return c.finish(); });
}

void ostavin_flush(ostavin_client* client) {
  guardedVoid(client, [](net::Client& c) { c.flush(); });
}

void ostavin_keep_alive(ostavin_client* client) {
  guardedVoid(client, [](net::Client& c) { c.keepAlive(); });
}

ostavin_result ostavin_set_name(ostavin_client* client, const char* name, size_t length) {
  if (!validBytes(name, length))
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) { return c.setName(text(name, length)); });
}

ostavin_result ostavin_join_channel(ostavin_client* client, const char* name, size_t length, uint32_t flags) {
  // Unknown bits are refused, so that a later flag cannot be sent by accident to an older library.
  if (!validBytes(name, length) || (flags & ~(OSTAVIN_CHANNEL_HIDDEN | OSTAVIN_CHANNEL_CLOSED_ON_LEAVE)) != 0)
    return OSTAVIN_INVALID_ARGUMENT;
  // Each known bit maps to one field, so flags 0 gives a channel with neither property.
  const net::ChannelFlags channelFlags{.hidden = (flags & OSTAVIN_CHANNEL_HIDDEN) != 0,
                                       .closedOnLeave = (flags & OSTAVIN_CHANNEL_CLOSED_ON_LEAVE) != 0};
  return guarded(client, [&](net::Client& c) { return c.joinChannel(text(name, length), channelFlags); });
}

ostavin_result ostavin_leave_channel(ostavin_client* client, ostavin_channel_id channel) {
  return guarded(client, [&](net::Client& c) { return c.leaveChannel(net::ChannelId{channel}); });
}

ostavin_result ostavin_request_channel_list(ostavin_client* client) {
  return guarded(client, [](net::Client& c) { return c.requestChannelList(); });
}

ostavin_result ostavin_send_channel_message(ostavin_client* client, ostavin_channel_id channel, uint8_t tag,
                                            const void* data, size_t length) {
  if (!validBytes(data, length))
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) {
    return c.sendChannelMessage(net::ChannelId{channel}, net::Tag{tag}, bytes(data, length));
  });
}

ostavin_result ostavin_send_peer_message(ostavin_client* client, ostavin_channel_id channel, ostavin_peer_id target,
                                         uint8_t tag, const void* data, size_t length) {
  if (!validBytes(data, length))
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) {
    return c.sendPeerMessage(net::ChannelId{channel}, net::PeerId{target}, net::Tag{tag}, bytes(data, length));
  });
}

ostavin_result ostavin_send_keep_alive(ostavin_client* client) {
  return guarded(client, [](net::Client& c) { return c.sendKeepAlive(); });
}

ostavin_result ostavin_register_udp(ostavin_client* client) {
  return guarded(client, [](net::Client& c) { return c.registerUdp(); });
}

int ostavin_udp_registered(const ostavin_client* client) {
  return client != nullptr && client->client.udpRegistered() ? 1 : 0;
}

ostavin_result ostavin_send_channel_datagram(ostavin_client* client, ostavin_channel_id channel, uint8_t tag,
                                             const void* data, size_t length) {
  if (!validBytes(data, length))
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) {
    return c.sendChannelDatagram(net::ChannelId{channel}, net::Tag{tag}, bytes(data, length));
  });
}

ostavin_result ostavin_send_peer_datagram(ostavin_client* client, ostavin_channel_id channel, ostavin_peer_id target,
                                          uint8_t tag, const void* data, size_t length) {
  if (!validBytes(data, length))
    return OSTAVIN_INVALID_ARGUMENT;
  return guarded(client, [&](net::Client& c) {
    return c.sendPeerDatagram(net::ChannelId{channel}, net::PeerId{target}, net::Tag{tag}, bytes(data, length));
  });
}

int ostavin_tcp_descriptor(const ostavin_client* client) {
  return client == nullptr ? -1 : client->client.tcpDescriptor();
}

int ostavin_udp_descriptor(const ostavin_client* client) {
  return client == nullptr ? -1 : client->client.udpDescriptor();
}

int ostavin_wants_to_write(const ostavin_client* client) {
  return client != nullptr && client->client.wantsToWrite() ? 1 : 0;
}

int64_t ostavin_time_until_due_ms(const ostavin_client* client) {
  if (client == nullptr)
    return -1;
  const std::chrono::milliseconds left = client->client.timeUntilDue();
  // The library's maximum duration means nothing is due, and it is reported as -1, the same value
  // a null client gets.
  return left == std::chrono::milliseconds::max() ? -1 : static_cast<int64_t>(left.count());
}

uint64_t ostavin_queued_bytes(const ostavin_client* client) {
  return client == nullptr ? 0 : client->client.queuedBytes();
}

ostavin_result ostavin_channels(const ostavin_client* client, ostavin_channel_id* ids, size_t capacity,
                                size_t* count) {
  // Null ids is allowed only with capacity 0, which supports a size query.
  if (client == nullptr || count == nullptr || (ids == nullptr && capacity > 0))
    return OSTAVIN_INVALID_ARGUMENT;
  const std::span<const net::ChannelRoster> rosters = client->client.channels();
  for (std::size_t i = 0; i < rosters.size() && i < capacity; ++i)
    ids[i] = net::number(rosters[i].id);
  *count = rosters.size();
  return OSTAVIN_OK;
}

ostavin_result ostavin_channel_name(const ostavin_client* client, ostavin_channel_id channel, ostavin_text* name) {
  if (client == nullptr || name == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  const net::ChannelRoster* roster = client->client.channel(net::ChannelId{channel});
  if (roster == nullptr)
    return OSTAVIN_NOT_IN_CHANNEL;
  *name = cText(roster->name);
  return OSTAVIN_OK;
}

ostavin_result ostavin_channel_members(const ostavin_client* client, ostavin_channel_id channel,
                                       ostavin_member* members, size_t capacity, size_t* count) {
  if (client == nullptr || count == nullptr || (members == nullptr && capacity > 0))
    return OSTAVIN_INVALID_ARGUMENT;
  *count = 0;
  const net::ChannelRoster* roster = client->client.channel(net::ChannelId{channel});
  if (roster == nullptr)
    return OSTAVIN_NOT_IN_CHANNEL;
  for (std::size_t i = 0; i < roster->members.size() && i < capacity; ++i) {
    const net::RosterMember& member = roster->members[i];
    members[i] = ostavin_member{};
    members[i].name = cText(member.name);
    members[i].peer_id = net::number(member.peerId);
    // A member is marked master when its id equals the roster's master, so an unset master marks
    // nobody.
    members[i].master = roster->master == member.peerId ? 1 : 0;
  }
  *count = roster->members.size();
  return OSTAVIN_OK;
}

ostavin_result ostavin_channel_master(const ostavin_client* client, ostavin_channel_id channel,
                                      ostavin_peer_id* master) {
  if (client == nullptr || master == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  const net::ChannelRoster* roster = client->client.channel(net::ChannelId{channel});
  // A channel with no master recorded reports NOT_IN_CHANNEL, the same result as a channel the
  // client is not in.
  if (roster == nullptr || !roster->master)
    return OSTAVIN_NOT_IN_CHANNEL;
  *master = net::number(*roster->master);
  return OSTAVIN_OK;
}

ostavin_result ostavin_poll(ostavin_client* client, ostavin_event* events, size_t capacity, size_t* count) {
  // count is cleared before validation, so any failure with a non-null count leaves it at 0.
  if (count != nullptr)
    *count = 0;
  if (client == nullptr || events == nullptr || capacity == 0 || count == nullptr)
    return OSTAVIN_INVALID_ARGUMENT;
  try {
    // The library is polled only once the previous batch is fully handed out. Events still waiting
    // from a poll therefore come out before any new ones, and texts already handed out stay backed
    // by that poll.
    if (client->handedOut == client->batch.size()) {
      client->batch = client->client.poll();
      client->handedOut = 0;
    }
    // Example: with a batch of 5, handedOut 4 and capacity 3, taken is 1. An empty poll gives
    // taken 0, yet handOut still runs and clears the arrays of the previous call.
    const std::size_t taken = std::min(capacity, client->batch.size() - client->handedOut);
    handOut(*client, client->batch.subspan(client->handedOut, taken), events);
    // If handOut throws, handedOut is not advanced, so the next call offers the same slice again.
    client->handedOut += taken;
    *count = taken;
    return OSTAVIN_OK;
  } catch (...) {
    return OSTAVIN_OUT_OF_MEMORY;
  }
}

}  // extern "C"
