// The C interface (ostavin/ostavin.h) as P/Invoke sees it. Every struct is blittable (integers and
// pointers only), so arrays of them are pinned and passed as they are, with no unsafe code.
using System;
using System.Runtime.InteropServices;

namespace Ostavin
{
    internal static class Native
    {
        // libostavin.so beside the game (Unity: Assets/Plugins; Godot: the project's folder) or on
        // the system's library path; see docs/clients.md.
        private const string Library = "ostavin";

        internal const int EventSize = 72; // OSTAVIN_EVENT_SIZE, the same on every platform

        internal const int InvalidArgument = 100;
        internal const int OutOfMemory = 101;

        [StructLayout(LayoutKind.Sequential)]
        internal struct Text
        {
            public IntPtr Data;
            public UIntPtr Length;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Settings
        {
            public uint Size;
            public uint KeepAliveIntervalMs;
            public uint ConnectTimeoutMs;
            public uint HandshakeTimeoutMs;
            public uint ServerSilenceTimeoutMs;
            public uint UdpRetryIntervalMs;
            public uint UdpAttempts;
            public uint Reserved;
            public ulong MaxQueuedBytes;
            public uint Revision;
            public uint Reconnect;
            public uint ReconnectAttempts;
            public uint ReconnectDelayMs;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct Member
        {
            public Text Name;
            public ushort PeerId;
            public byte Master;
            public byte Reserved0;
            public uint Reserved1;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ChannelSummary
        {
            public Text Name;
            public ushort MemberCount;
            public ushort Reserved0;
            public uint Reserved1;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ConnectedFields
        {
            public ushort PeerId;
            public ushort Reserved0;
            public uint Reserved1;
            public Text Banner;
            public Text SessionKey;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ChannelJoinedFields // channel joined, and channel state (Created is reserved there)
        {
            public ushort ChannelId;
            public byte Created;
            public byte Reserved0;
            public uint Reserved1;
            public Text ChannelName;
            public IntPtr Members;
            public UIntPtr MemberCount;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ChannelListFields
        {
            public IntPtr Channels;
            public UIntPtr ChannelCount;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct RequestRefusedFields
        {
            public int Request;
            public uint Reserved;
            public Text Subject;
            public Text Error;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct MemberFields // member update and member left
        {
            public ushort ChannelId;
            public ushort PeerId;
            public byte Master;
            public byte Joined;
            public ushort Reserved;
            public Text Name;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct MessageFields
        {
            public byte Transport;
            public byte LowBits;
            public byte Tag;
            public byte Reserved;
            public ushort ChannelId;
            public ushort SenderId;
            public Text Data;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct UdpRegisteredFields // UDP registered, and resumed (Token is the name there)
        {
            public ushort PeerId;
            public ushort Reserved0;
            public uint Reserved1;
            public Text Token;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct UnknownFields
        {
            public byte Transport;
            public byte Type;
            public ushort Reserved0;
            public uint Reserved1;
            public Text Payload;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct DisconnectedFields
        {
            public int Reason;
            public int SystemError;
            public int ServerReason;
            public uint Reserved;
            public Text ServerText;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct ReconnectingFields
        {
            public int Attempt;
            public uint Reserved;
            public DisconnectedFields Cause;
        }

        // The union of the C struct: every kind's fields start at byte 8.
        [StructLayout(LayoutKind.Explicit, Size = EventSize)]
        internal struct Event
        {
            [FieldOffset(0)] public int Kind;
            [FieldOffset(8)] public ConnectedFields Connected;
            [FieldOffset(8)] public Text FirstText; // connect refused, name set
            [FieldOffset(8)] public ChannelJoinedFields ChannelJoined;
            [FieldOffset(8)] public ushort ChannelId; // channel left
            [FieldOffset(8)] public ChannelListFields ChannelList;
            [FieldOffset(8)] public RequestRefusedFields RequestRefused;
            [FieldOffset(8)] public MemberFields Member;
            [FieldOffset(8)] public MessageFields Message;
            [FieldOffset(8)] public UdpRegisteredFields UdpRegistered;
            [FieldOffset(8)] public UnknownFields Unknown;
            [FieldOffset(8)] public DisconnectedFields Disconnected;
            [FieldOffset(8)] public ReconnectingFields Reconnecting;
            [FieldOffset(8)] public int SessionLostReason;
        }

        [DllImport(Library)] internal static extern IntPtr ostavin_result_name(int result);
        [DllImport(Library)] internal static extern IntPtr ostavin_disconnect_reason_name(int reason);
        [DllImport(Library)] internal static extern IntPtr ostavin_server_reason_name(int reason);
        [DllImport(Library)] internal static extern void ostavin_settings_default(ref Settings settings, UIntPtr size);
        [DllImport(Library)] internal static extern int ostavin_client_create(ref Settings settings, out IntPtr client);
        [DllImport(Library)] internal static extern void ostavin_client_destroy(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_client_state(IntPtr client);
        [DllImport(Library)] internal static extern ushort ostavin_client_peer_id(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_client_revision(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_connect(IntPtr client, byte[] host, ushort port);
        [DllImport(Library)] internal static extern void ostavin_disconnect(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_finish(IntPtr client);
        [DllImport(Library)] internal static extern void ostavin_flush(IntPtr client);
        [DllImport(Library)] internal static extern void ostavin_keep_alive(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_set_name(IntPtr client, byte[] name, UIntPtr length);
        [DllImport(Library)] internal static extern int ostavin_join_channel(IntPtr client, byte[] name, UIntPtr length, uint flags);
        [DllImport(Library)] internal static extern int ostavin_leave_channel(IntPtr client, ushort channel);
        [DllImport(Library)] internal static extern int ostavin_request_channel_list(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_send_channel_message(IntPtr client, ushort channel, byte tag, byte[] data, UIntPtr length);
        [DllImport(Library)] internal static extern int ostavin_send_peer_message(IntPtr client, ushort channel, ushort target, byte tag, byte[] data, UIntPtr length);
        [DllImport(Library)] internal static extern int ostavin_send_keep_alive(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_register_udp(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_udp_registered(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_send_channel_datagram(IntPtr client, ushort channel, byte tag, byte[] data, UIntPtr length);
        [DllImport(Library)] internal static extern int ostavin_send_peer_datagram(IntPtr client, ushort channel, ushort target, byte tag, byte[] data, UIntPtr length);
        [DllImport(Library)] internal static extern int ostavin_tcp_descriptor(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_udp_descriptor(IntPtr client);
        [DllImport(Library)] internal static extern long ostavin_time_until_due_ms(IntPtr client);
        [DllImport(Library)] internal static extern ulong ostavin_queued_bytes(IntPtr client);
        [DllImport(Library)] internal static extern int ostavin_poll(IntPtr client, [In, Out] Event[] events, UIntPtr capacity, out UIntPtr count);
    }
}
