// The client: one connection to an Ostavin server, driven by Poll from a game loop.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Ostavin
{
    /// <summary>
    /// A client of an Ostavin server for a game loop: call Poll once per frame. Nothing blocks (apart
    /// from resolving a host name that is not a numeric address) and no thread is started.
    /// Keep-alives go out only inside Poll, Flush and KeepAlive: the server drops a client that sends
    /// none for 6 seconds. Sends over TCP are queued and leave at the next Poll or Flush; datagrams
    /// leave at once.
    ///
    /// Results are values (Result.TooLarge, a Disconnected event...); exceptions mean misuse: a
    /// disposed client, a null argument. A client is used by one thread at a time (in Unity and
    /// Godot, the main thread). Dispose it, or use it in a using block.
    /// </summary>
    public sealed class Client : IDisposable
    {
        public const ushort DefaultPort = 6123; // TCP; the server receives UDP on the same port number
        // The most data bytes a message or datagram may carry.
        public const int MaxChannelMessage = 65529;
        public const int MaxPeerMessage = 65527;
        public const int MaxChannelDatagram = 65501;
        public const int MaxPeerDatagram = 65499;

        // Events taken per call of the C library; Poll calls it until it has them all.
        private const int Batch = 64;

        private IntPtr handle;
        private readonly Native.Event[] events = new Native.Event[Batch];

        public Client() : this(new Settings()) { }

        public Client(Settings settings)
        {
            if (settings == null)
                throw new ArgumentNullException("settings");
            Native.Settings native = settings.ToNative();
            Check(Native.ostavin_client_create(ref native, out handle));
        }

        ~Client()
        {
            Close();
        }

        /// <summary>Closes the connection at once, without an event, and frees the client.</summary>
        public void Dispose()
        {
            Close();
            GC.SuppressFinalize(this);
        }

        private void Close()
        {
            IntPtr closing = handle;
            handle = IntPtr.Zero;
            if (closing != IntPtr.Zero)
                Native.ostavin_client_destroy(closing);
        }

        public bool IsDisposed { get { return handle == IntPtr.Zero; } }

        private IntPtr Live()
        {
            if (handle == IntPtr.Zero)
                throw new ObjectDisposedException("Ostavin.Client");
            return handle;
        }

        private static Result Check(int code)
        {
            if (code == Native.OutOfMemory)
                throw new OutOfMemoryException("the ostavin library could not allocate");
            if (code == Native.InvalidArgument) // the checks here come first: a fault of the binding
                throw new InvalidOperationException("the ostavin library refused an argument of its C# binding");
            return (Result)code;
        }

        private static byte[] Encode(string text, string name)
        {
            if (text == null)
                throw new ArgumentNullException(name);
            return Encoding.UTF8.GetBytes(text);
        }

        private static byte[] Bytes(byte[] data, string name)
        {
            if (data == null)
                throw new ArgumentNullException(name);
            return data;
        }

        // --- The connection ---

        /// <summary>Starts connecting over IPv4; Poll reports Connected, or Disconnected with the
        /// reason when it was refused, failed or timed out. An open connection is not replaced
        /// (AlreadyConnected).</summary>
        public Result Connect(string host, ushort port = DefaultPort)
        {
            byte[] bytes = Encode(host, "host");
            byte[] terminated = new byte[bytes.Length + 1];
            Array.Copy(bytes, terminated, bytes.Length);
            return Check(Native.ostavin_connect(Live(), terminated, port));
        }

        /// <summary>Closes at once, dropping queued bytes; the next Poll reports Disconnected.</summary>
        public void Disconnect() { Native.ostavin_disconnect(Live()); }

        /// <summary>Lets queued bytes go out, then closes; Poll reports Disconnected (Finished).</summary>
        public Result Finish() { return Check(Native.ostavin_finish(Live())); }

        /// <summary>Sends what is queued without waiting.</summary>
        public void Flush() { Native.ostavin_flush(Live()); }

        /// <summary>For loops that cannot poll for a while (loading a level): sends a keep-alive
        /// when one is due; reads nothing.</summary>
        public void KeepAlive() { Native.ostavin_keep_alive(Live()); }

        public ClientState State { get { return (ClientState)Native.ostavin_client_state(Live()); } }

        /// <summary>This client's ID, once Connected.</summary>
        public PeerId PeerId { get { return new PeerId(Native.ostavin_client_peer_id(Live())); } }

        /// <summary>The revision of the current connection (or the last, or the next).</summary>
        public ProtocolRevision Revision { get { return (ProtocolRevision)Native.ostavin_client_revision(Live()); } }

        // --- Requests and sends ---

        public Result SetName(string name)
        {
            byte[] bytes = Encode(name, "name");
            return Check(Native.ostavin_set_name(Live(), bytes, (UIntPtr)bytes.Length));
        }

        /// <summary>Joins the channel, or creates it with the flags.</summary>
        public Result JoinChannel(string name, ChannelFlags flags = ChannelFlags.None)
        {
            byte[] bytes = Encode(name, "name");
            uint bits = (uint)(flags & (ChannelFlags.Hidden | ChannelFlags.ClosedOnLeave));
            return Check(Native.ostavin_join_channel(Live(), bytes, (UIntPtr)bytes.Length, bits));
        }

        public Result LeaveChannel(ChannelId channel)
        {
            return Check(Native.ostavin_leave_channel(Live(), channel.Value));
        }

        public Result RequestChannelList() { return Check(Native.ostavin_request_channel_list(Live())); }

        /// <summary>To every other member of the channel, over TCP.</summary>
        public Result SendChannelMessage(ChannelId channel, byte[] data, Tag tag = default(Tag))
        {
            Bytes(data, "data");
            return Check(Native.ostavin_send_channel_message(Live(), channel.Value, tag.Value, data, (UIntPtr)data.Length));
        }

        /// <summary>The text as UTF-8, to every other member of the channel, over TCP.</summary>
        public Result SendChannelMessage(ChannelId channel, string text, Tag tag = default(Tag))
        {
            return SendChannelMessage(channel, Encode(text, "text"), tag);
        }

        /// <summary>To one member of a channel both are in, over TCP.</summary>
        public Result SendPeerMessage(ChannelId channel, PeerId target, byte[] data, Tag tag = default(Tag))
        {
            Bytes(data, "data");
            return Check(Native.ostavin_send_peer_message(Live(), channel.Value, target.Value, tag.Value, data,
                                                          (UIntPtr)data.Length));
        }

        public Result SendPeerMessage(ChannelId channel, PeerId target, string text, Tag tag = default(Tag))
        {
            return SendPeerMessage(channel, target, Encode(text, "text"), tag);
        }

        public Result SendKeepAlive() { return Check(Native.ostavin_send_keep_alive(Live())); }

        // --- UDP ---

        /// <summary>Once connected: Poll reports UdpRegistered, or UdpUnavailable after the last
        /// attempt.</summary>
        public Result RegisterUdp() { return Check(Native.ostavin_register_udp(Live())); }

        public bool UdpRegistered { get { return Native.ostavin_udp_registered(Live()) != 0; } }

        /// <summary>To every other registered member of the channel, over UDP, at once.</summary>
        public Result SendChannelDatagram(ChannelId channel, byte[] data, Tag tag = default(Tag))
        {
            Bytes(data, "data");
            return Check(Native.ostavin_send_channel_datagram(Live(), channel.Value, tag.Value, data, (UIntPtr)data.Length));
        }

        public Result SendPeerDatagram(ChannelId channel, PeerId target, byte[] data, Tag tag = default(Tag))
        {
            Bytes(data, "data");
            return Check(Native.ostavin_send_peer_datagram(Live(), channel.Value, target.Value, tag.Value, data,
                                                           (UIntPtr)data.Length));
        }

        /// <summary>The sockets, for a loop that waits on them between frames; -1 when there is none.</summary>
        public int TcpDescriptor { get { return Native.ostavin_tcp_descriptor(Live()); } }
        public int UdpDescriptor { get { return Native.ostavin_udp_descriptor(Live()); } }

        /// <summary>Time until a keep-alive, a time-out or a UDP retry is due; null when nothing is.</summary>
        public TimeSpan? TimeUntilDue
        {
            get
            {
                long milliseconds = Native.ostavin_time_until_due_ms(Live());
                return milliseconds < 0 ? (TimeSpan?)null : TimeSpan.FromMilliseconds(milliseconds);
            }
        }

        public ulong QueuedBytes { get { return Native.ostavin_queued_bytes(Live()); } }

        // --- Events ---

        /// <summary>Sends what is queued, receives, runs the timers and returns what happened since
        /// the last call. Never blocks.</summary>
        public List<Event> Poll()
        {
            List<Event> happened = new List<Event>();
            Poll(happened);
            return happened;
        }

        /// <summary>The same, adding the events to a list the caller keeps.</summary>
        public void Poll(List<Event> happened)
        {
            if (happened == null)
                throw new ArgumentNullException("happened");
            IntPtr client = Live();
            for (;;)
            {
                UIntPtr taken;
                Check(Native.ostavin_poll(client, events, (UIntPtr)Batch, out taken));
                int count = (int)taken;
                // Copied before the next call, which may reuse the buffers the texts point into.
                for (int i = 0; i < count; ++i)
                {
                    Event converted = Convert(ref events[i]);
                    if (converted != null)
                        happened.Add(converted);
                }
                if (count < Batch)
                    return;
            }
        }

        private static byte[] Copy(Native.Text text)
        {
            int length = (int)text.Length;
            byte[] bytes = new byte[length];
            if (length > 0)
                Marshal.Copy(text.Data, bytes, 0, length);
            return bytes;
        }

        private static string String(Native.Text text)
        {
            return Encoding.UTF8.GetString(Copy(text));
        }

        private static IList<Member> Members(Native.ChannelJoinedFields fields)
        {
            List<Member> members = new List<Member>();
            int size = Marshal.SizeOf(typeof(Native.Member));
            for (int i = 0; i < (int)fields.MemberCount; ++i)
            {
                Native.Member member =
                    (Native.Member)Marshal.PtrToStructure(IntPtr.Add(fields.Members, i * size), typeof(Native.Member));
                members.Add(new Member(new PeerId(member.PeerId), String(member.Name), member.Master != 0));
            }
            return members.AsReadOnly();
        }

        private static Disconnected Ended(Native.DisconnectedFields fields)
        {
            return new Disconnected((DisconnectReason)fields.Reason, fields.SystemError, (ServerReason)fields.ServerReason,
                                    String(fields.ServerText));
        }

        private static Event Convert(ref Native.Event native)
        {
            switch (native.Kind)
            {
            case 1:
                return new Connected(new PeerId(native.Connected.PeerId), String(native.Connected.Banner),
                                     Copy(native.Connected.SessionKey));
            case 2:
                return new ConnectRefused(String(native.FirstText));
            case 3:
                return new NameSet(String(native.FirstText));
            case 4:
            {
                Native.ChannelJoinedFields joined = native.ChannelJoined;
                return new ChannelJoined(new ChannelId(joined.ChannelId), String(joined.ChannelName), joined.Created != 0,
                                         Members(joined));
            }
            case 5:
                return new ChannelLeft(new ChannelId(native.ChannelId));
            case 6:
            {
                Native.ChannelListFields listed = native.ChannelList;
                List<ChannelSummary> channels = new List<ChannelSummary>();
                int size = Marshal.SizeOf(typeof(Native.ChannelSummary));
                for (int i = 0; i < (int)listed.ChannelCount; ++i)
                {
                    Native.ChannelSummary summary = (Native.ChannelSummary)Marshal.PtrToStructure(
                        IntPtr.Add(listed.Channels, i * size), typeof(Native.ChannelSummary));
                    channels.Add(new ChannelSummary(String(summary.Name), summary.MemberCount));
                }
                return new ChannelList(channels.AsReadOnly());
            }
            case 7:
                return new RequestRefused((Request)native.RequestRefused.Request, String(native.RequestRefused.Subject),
                                          String(native.RequestRefused.Error));
            case 8:
                return new MemberUpdate(new ChannelId(native.Member.ChannelId), new PeerId(native.Member.PeerId),
                                        String(native.Member.Name), native.Member.Master != 0, native.Member.Joined != 0);
            case 9:
                return new MemberLeft(new ChannelId(native.Member.ChannelId), new PeerId(native.Member.PeerId));
            case 10:
            case 11:
            {
                Native.MessageFields message = native.Message;
                ChannelId channel = new ChannelId(message.ChannelId);
                PeerId sender = new PeerId(message.SenderId);
                Transport transport = (Transport)message.Transport;
                if (native.Kind == 10)
                    return new ChannelMessage(channel, sender, Copy(message.Data), new Tag(message.Tag), transport,
                                              message.LowBits);
                return new PeerMessage(channel, sender, Copy(message.Data), new Tag(message.Tag), transport, message.LowBits);
            }
            case 12:
                return new Heartbeat();
            case 13:
                return new UdpRegistered(new PeerId(native.UdpRegistered.PeerId), Copy(native.UdpRegistered.Token));
            case 14:
                return new UdpUnavailable();
            case 15:
                return new UnknownMessage((Transport)native.Unknown.Transport, native.Unknown.Type,
                                          Copy(native.Unknown.Payload));
            case 16:
                return Ended(native.Disconnected);
            case 17:
                return new Reconnecting(native.Reconnecting.Attempt, Ended(native.Reconnecting.Cause));
            case 18: // the resumed event has the layout of the UDP one: an ID, then a text
                return new Resumed(new PeerId(native.UdpRegistered.PeerId), String(native.UdpRegistered.Token));
            case 19:
                return new SessionLost((ServerReason)native.SessionLostReason);
            case 20: // the channel state event has the layout of the channel joined one
                return new ChannelState(new ChannelId(native.ChannelJoined.ChannelId),
                                        String(native.ChannelJoined.ChannelName), Members(native.ChannelJoined));
            default:
                return null; // a kind added by a later library: skipped, as the C interface asks
            }
        }
    }
}
