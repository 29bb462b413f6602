// The client: one connection to an Ostavin server, driven by Poll from a game loop.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Ostavin
{
    /// <summary>
    /// A client of an Ostavin server for a game loop: call Poll once per frame. Nothing blocks (apart
    /// from resolving a host name that is not a numeric address, and Dispose, which waits a second
    /// at most for the server to close after the client's goodbye), and no thread is started. In the
    /// steady state nothing is allocated per message: channel and peer messages are reused objects
    /// that view the client's buffers until the next Poll.
    ///
    /// Keep-alives go out only inside Poll, Flush and KeepAlive: the server drops a client that sends
    /// none for 6 seconds. Sends over TCP are queued and leave at the next Poll or Flush; datagrams
    /// leave at once.
    ///
    /// Revisions: the client speaks revision 4 (sessions) unless Settings.Revision says Three. A
    /// server that speaks only revision 3 closes the revision-4 opening unanswered; the client then
    /// connects again at once with revision 3, without an event, and keeps to it for that address and
    /// port. Under revision 4 the requests made before the server's answer wait for it.
    ///
    /// Sessions (revision 4): the client and the server acknowledge what they have taken of each
    /// other's messages, and each keeps what the other has not taken yet (256 KiB at most). With
    /// Settings.Reconnect a lost connection is made again by itself (Reconnecting; sends are refused
    /// with Result.Reconnecting meanwhile); when the server takes the session back, each side sends
    /// again what the other missed, ChannelState restates each channel, and Resumed says whether
    /// anything may have been lost. When the session is gone, SessionLost and Connected follow: set the
    /// name and join the channels again. Disconnect and Finish say goodbye, so the server ends the
    /// session at once instead of keeping it for its grace period.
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
        /// <summary>Messages decoded per Poll at most; the rest wait for the next Poll.</summary>
        public const int MaxEventsPerPoll = 1024;

        // Twice the largest message the server sends (65538 bytes framed), so a whole one always
        // fits behind what is buffered once that has been read.
        private const int ReceiveCapacity = 1 << 17;
        private const int DatagramArena = 1 << 17;
        private const int TokenSize = 4;
        // A keep-alive goes out early once this much was received since the last one, so that the
        // server's retention of it stays small.
        private const long EarlyAcknowledgement = 64 << 10;
        // How long a goodbye waits for the server's close before the socket is closed anyway.
        private const long GoodbyeBound = 1000;
        // How long restatements may keep a resumed session waiting for ChannelStates that the
        // server's overflowing retention may have cost.
        private const long RestatementBound = 1000;

        private static readonly byte[] NoBytes = new byte[0];

        private readonly Settings settings;
        private readonly Stopwatch monotonic = Stopwatch.StartNew();
        private bool disposed;

        private ClientState state = ClientState.Idle;
        private bool finishing, sendingShut, serverClosed;
        private long goodbyeDeadline;
        private SocketError socketError = SocketError.Success;
        private PeerId peerId;
        private ProtocolRevision revision;
        private bool acknowledged; // this connection speaks revision 4 with acknowledgements
        private bool receivedAny, refused;
        private bool holding; // revision 4: only the opening goes out until the answer
        private readonly byte[] opening = new byte[Wire.HandshakeSize + 2 + Wire.AcknowledgedConnectRequestSize];
        private int openingLength, openingSent;
        private ServerReason closingReason = ServerReason.None;
        private string closingText = "";

        private IPEndPoint server;
        private bool onlyRevision3;
        private bool noAcknowledgements; // that server refused the acknowledged Connect request

        private readonly byte[] sessionKey = new byte[Wire.SessionKeySize];
        private bool hasSession, reconnecting, resuming, udpWanted, restoring, restateSeen, resumePending;
        private long restoringSince;
        private int attempt;
        private long? reopenAt;
        private bool reopenCounts;
        private Disconnected lastCause;
        private ServerReason lostBecause;
        private readonly List<ChannelId> restated = new List<ChannelId>();
        private long missedMessages, missedBytes;
        private bool sendsLost;

        private long received;           // counted bytes of whole messages read on this session
        private long receivedAcknowledged; // as the last keep-alive said

        private Socket tcp;
        private readonly byte[] incoming = new byte[ReceiveCapacity + 16];
        private int incomingStart, incomingEnd;
        private readonly OutgoingStream outgoing;
        private readonly byte[] head = new byte[8];
        private readonly List<Event> events = new List<Event>(2 * MaxEventsPerPoll + 8);
        private readonly List<Event> pendingEnds = new List<Event>(2);
        private readonly List<ChannelMessage> channelMessages = new List<ChannelMessage>();
        private readonly List<PeerMessage> peerMessages = new List<PeerMessage>();
        private int channelMessagesUsed, peerMessagesUsed;
        private readonly Heartbeat heartbeat = new Heartbeat();
        private long keepAliveDue, stageDeadline, lastReceived;

        private string name = "";
        private readonly List<ChannelRoster> rosters = new List<ChannelRoster>();
        private readonly List<ChannelId> leaving = new List<ChannelId>(); // asked to leave, not answered yet

        private enum UdpState { Off, Registering, Registered, Unavailable }
        private Socket udp;
        private UdpState udpState = UdpState.Off;
        private readonly byte[] registration = new byte[3 + Wire.SessionKeySize + TokenSize];
        private int registrationSize;
        private int udpAttemptsLeft;
        private long udpRetryDue;
        private readonly byte[] datagrams = new byte[DatagramArena];
        private int datagramsUsed;
        private readonly byte[] datagramOut = new byte[Wire.LargestDatagram];

        // Connections that said goodbye: their last bytes go out and they are read until the
        // server's close (or a bound), so that no unread byte turns the close into a reset.
        private sealed class Parting
        {
            public Socket Socket;
            public byte[] Left;
            public int Sent;
            public bool Shut;
            public long Deadline;
        }
        private readonly List<Parting> parting = new List<Parting>();
        private readonly byte[] discard = new byte[4096];

        public Client() : this(new Settings()) { }

        public Client(Settings settings)
        {
            if (settings == null)
                throw new ArgumentNullException("settings");
            this.settings = settings.Copy();
            revision = this.settings.Revision;
            outgoing = new OutgoingStream(64 << 10, (long)Math.Min(this.settings.MaxQueuedBytes, int.MaxValue / 2));
            // A poll reports at most MaxEventsPerPoll messages from TCP and as many from UDP: with
            // that many reusable events made now, no burst ever allocates one (about 200 KiB).
            for (int i = 0; i < 2 * MaxEventsPerPoll; ++i)
            {
                channelMessages.Add(new ChannelMessage(default(ChannelId), default(PeerId), default(ReadOnlyMemory<byte>),
                                                       default(Tag), Transport.Tcp, 0));
                peerMessages.Add(new PeerMessage(default(ChannelId), default(PeerId), default(ReadOnlyMemory<byte>),
                                                 default(Tag), Transport.Tcp, 0));
            }
        }

        /// <summary>Says goodbye to the server (as Disconnect does), waits a second at most for its
        /// close, and frees the sockets, without an event.</summary>
        public void Dispose()
        {
            if (disposed)
                return;
            if (tcp != null)
                Part();
            long until = Now() + GoodbyeBound;
            while (parting.Count > 0)
            {
                long now = Now();
                if (now >= until)
                    break;
                Parting first = parting[0];
                first.Socket.Poll((int)Math.Min(100, until - now) * 1000, SelectMode.SelectRead);
                Depart(now);
            }
            foreach (Parting left in parting)
                left.Socket.Close();
            parting.Clear();
            CloseSockets(false);
            disposed = true;
        }

        public bool IsDisposed { get { return disposed; } }

        private void Live()
        {
            if (disposed)
                throw new ObjectDisposedException("Ostavin.Client");
        }

        private long Now()
        {
            Func<TimeSpan> clock = settings.Clock;
            return clock != null ? (long)clock().TotalMilliseconds : monotonic.ElapsedMilliseconds;
        }

        private static long Ms(TimeSpan time) { return (long)time.TotalMilliseconds; }

        private static byte[] Encode(string text, string argument)
        {
            if (text == null)
                throw new ArgumentNullException(argument);
            return Encoding.UTF8.GetBytes(text);
        }

        private static string Decode(byte[] bytes, int at, int length)
        {
            return Encoding.UTF8.GetString(bytes, at, length);
        }

        private static Disconnected Ended(DisconnectReason reason, int systemError = 0)
        {
            return new Disconnected(reason, systemError);
        }

        // --- The connection ---

        /// <summary>Starts connecting over IPv4; Poll reports Connected, or Disconnected with the
        /// reason when it was refused, failed or timed out. An open connection is not replaced
        /// (AlreadyConnected).</summary>
        public Result Connect(string host, ushort port = DefaultPort)
        {
            Live();
            if (host == null)
                throw new ArgumentNullException("host");
            if (state != ClientState.Idle || reconnecting)
                return Result.AlreadyConnected;
            IPAddress address = Resolve(host);
            if (address == null)
                return Result.UnknownHost;
            IPEndPoint target = new IPEndPoint(address, port);
            // What a server taught about its revision holds for that server only.
            if (!target.Equals(server))
                onlyRevision3 = noAcknowledgements = false;
            server = target;
            ForgetSession();
            Disconnected failed = OpenConnection(Now());
            if (failed != null)
            {
                if (failed.Reason == DisconnectReason.SocketError)
                    return Result.SystemError;
                pendingEnds.Add(failed);
            }
            return Result.Ok;
        }

        private static IPAddress Resolve(string host)
        {
            IPAddress address;
            if (IPAddress.TryParse(host, out address))
                return address.AddressFamily == AddressFamily.InterNetwork ? address : null;
            try
            {
                foreach (IPAddress found in Dns.GetHostAddresses(host))
                    if (found.AddressFamily == AddressFamily.InterNetwork) // the server listens on IPv4
                        return found;
            }
            catch (SocketException)
            {
            }
            catch (ArgumentException)
            {
            }
            return null;
        }

        // Opens a connection and queues its opening in front of what waits. A failure that comes at
        // once is returned: the callers report it in their own ways.
        private Disconnected OpenConnection(long now)
        {
            revision = settings.Revision == ProtocolRevision.Four && !onlyRevision3 ? ProtocolRevision.Four
                                                                                       : ProtocolRevision.Three;
            acknowledged = revision == ProtocolRevision.Four && !settings.UnacknowledgedConnect && !noAcknowledgements;
            receivedAny = refused = false;
            closingReason = ServerReason.None;
            try
            {
                tcp = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                tcp.Blocking = false;
                tcp.NoDelay = true; // game messages are small and should leave at once
            }
            catch (SocketException e)
            {
                tcp = null;
                return Ended(DisconnectReason.SocketError, (int)e.SocketErrorCode);
            }
            QueueOpening();
            keepAliveDue = now + Ms(settings.KeepAliveInterval);
            lastReceived = now;
            try
            {
                tcp.Connect(server);
                state = ClientState.Handshaking;
                stageDeadline = now + Ms(settings.HandshakeTimeout);
            }
            catch (SocketException e)
            {
                SocketError error = e.SocketErrorCode;
                if (error == SocketError.WouldBlock || error == SocketError.InProgress ||
                    error == SocketError.AlreadyInProgress)
                {
                    state = ClientState.Connecting;
                    stageDeadline = now + Ms(settings.ConnectTimeout);
                }
                else
                {
                    CloseSockets(true);
                    return Ended(error == SocketError.ConnectionRefused ? DisconnectReason.ConnectionRefused
                                                                        : DisconnectReason.ConnectFailed,
                                 (int)error);
                }
            }
            return null;
        }

        // Revision 3: the handshake, and the requests go right behind it. Revision 4: the handshake
        // and the Connect request with the key to take back (zeros for a new session) and, in the
        // acknowledged form, what this client has received of it; the requests wait for the answer,
        // so that a fall-back to revision 3 can send them again.
        private void QueueOpening()
        {
            openingSent = 0;
            if (revision == ProtocolRevision.Three)
            {
                holding = false;
                Buffer.BlockCopy(Wire.Handshake3, 0, opening, 0, Wire.HandshakeSize);
                openingLength = Wire.HandshakeSize;
                outgoing.Retaining = false;
                return;
            }
            Buffer.BlockCopy(Wire.Handshake4, 0, opening, 0, Wire.HandshakeSize);
            int size = acknowledged ? Wire.AcknowledgedConnectRequestSize : Wire.ConnectRequestSize;
            int at = Wire.HandshakeSize + Wire.WriteHeader(opening, Wire.HandshakeSize, Wire.Request, size);
            opening[at] = Wire.ConnectCode;
            for (int i = 0; i < Wire.SessionKeySize; ++i)
                opening[at + 1 + i] = resuming ? sessionKey[i] : (byte)0;
            if (acknowledged)
                Wire.WriteU64(opening, at + 1 + Wire.SessionKeySize, resuming ? (ulong)received : 0);
            openingLength = at + size;
            holding = true;
        }

        /// <summary>Says goodbye and closes, dropping queued bytes; the next Poll reports
        /// Disconnected. Also stops reconnecting.</summary>
        public void Disconnect()
        {
            Live();
            if (state == ClientState.Idle && !reconnecting)
                return;
            if (tcp != null)
                Part();
            CloseSockets(false);
            ForgetSession();
            pendingEnds.Add(Ended(DisconnectReason.Disconnected));
        }

        // The game leaves on purpose: under revision 4 the server is told, so that it ends the
        // session at once, and the connection closes gracefully over the next polls.
        private void Part()
        {
            bool connected = state == ClientState.Handshaking || state == ClientState.Connected;
            if (revision != ProtocolRevision.Four || !connected || openingSent < openingLength || sendingShut)
            {
                tcp.Close();
                tcp = null;
                return;
            }
            outgoing.DropUnsent(); // a goodbye of Finish's among them: said again below
            if (!holding)
                PushGoodbye();
            byte[] left = NoBytes;
            if (!holding)
            {
                left = new byte[outgoing.PendingLength];
                Buffer.BlockCopy(outgoing.Bytes, outgoing.PendingIndex, left, 0, left.Length);
            }
            else
            {
                left = new byte[] { Wire.Request, 1, Wire.GoodbyeCode };
            }
            parting.Add(new Parting { Socket = tcp, Left = left, Deadline = Now() + GoodbyeBound });
            tcp = null;
            Depart(Now());
        }

        private void PushGoodbye()
        {
            head[0] = Wire.GoodbyeCode;
            outgoing.Push(Wire.Request, head, 1, ReadOnlySpan<byte>.Empty);
        }

        private void Depart(long now)
        {
            for (int i = parting.Count - 1; i >= 0; --i)
            {
                Parting part = parting[i];
                bool done = now >= part.Deadline;
                SocketError error;
                while (!done && part.Sent < part.Left.Length)
                {
                    int sent = part.Socket.Send(part.Left, part.Sent, part.Left.Length - part.Sent, SocketFlags.None,
                                                out error);
                    if (error == SocketError.WouldBlock)
                        break;
                    if (error != SocketError.Success || sent <= 0)
                        done = true;
                    part.Sent += sent;
                }
                if (!done && !part.Shut && part.Sent >= part.Left.Length)
                {
                    try
                    {
                        part.Socket.Shutdown(SocketShutdown.Send);
                    }
                    catch (SocketException)
                    {
                        done = true;
                    }
                    part.Shut = true;
                }
                while (!done && part.Shut)
                {
                    int read = part.Socket.Receive(discard, 0, discard.Length, SocketFlags.None, out error);
                    if (error == SocketError.WouldBlock)
                        break;
                    if (error != SocketError.Success || read == 0)
                        done = true; // the server's close
                }
                if (done)
                {
                    part.Socket.Close();
                    parting.RemoveAt(i);
                }
            }
        }

        /// <summary>Stops accepting sends, says goodbye (revision 4), lets queued bytes go out and then
        /// closes the sending side; Poll reports Disconnected (Finished) once the server has closed
        /// its side.</summary>
        public Result Finish()
        {
            Live();
            if (reconnecting) // nothing waits to go out: the end is at once
            {
                CloseSockets(false);
                ForgetSession();
                pendingEnds.Add(Ended(DisconnectReason.Finished));
                return Result.Ok;
            }
            Result result = Sendable();
            if (result != Result.Ok)
                return result;
            if (revision == ProtocolRevision.Four)
                PushGoodbye();
            finishing = true;
            Flush();
            return Result.Ok;
        }

        // Ends the connection; what the session holds (ID, name, rosters, key, the stream) stays for
        // an attempt to take it back.
        private void CloseSockets(bool keepStream)
        {
            if (tcp != null)
                tcp.Close();
            tcp = null;
            if (udp != null)
                udp.Close();
            udp = null;
            state = ClientState.Idle;
            udpState = UdpState.Off;
            finishing = sendingShut = serverClosed = false;
            socketError = SocketError.Success;
            incomingStart = incomingEnd = 0;
            if (!keepStream)
                outgoing.Clear();
            holding = false;
            openingLength = openingSent = 0;
        }

        private void ForgetSession()
        {
            peerId = new PeerId(0);
            name = "";
            rosters.Clear();
            leaving.Clear();
            hasSession = reconnecting = resuming = restoring = udpWanted = resumePending = false;
            restated.Clear();
            reopenAt = null;
            attempt = 0;
            received = receivedAcknowledged = 0;
            missedMessages = missedBytes = 0;
            sendsLost = false;
            outgoing.Clear();
        }

        private void Report(Disconnected cause)
        {
            CloseSockets(false);
            ForgetSession();
            events.Add(cause);
        }

        /// <summary>Sends what is queued without waiting; errors are reported by the next Poll.</summary>
        public void Flush()
        {
            Live();
            if (tcp == null || state == ClientState.Connecting)
                return;
            SocketError error;
            while (openingSent < openingLength)
            {
                int sent = tcp.Send(opening, openingSent, openingLength - openingSent, SocketFlags.None, out error);
                if (error != SocketError.Success || sent <= 0)
                {
                    if (error != SocketError.WouldBlock && error != SocketError.Success)
                        socketError = error;
                    return;
                }
                openingSent += sent;
            }
            if (holding)
                return;
            while (outgoing.PendingLength > 0)
            {
                int sent = tcp.Send(outgoing.Bytes, outgoing.PendingIndex, outgoing.PendingLength, SocketFlags.None,
                                    out error);
                if (error != SocketError.Success || sent <= 0)
                {
                    if (error != SocketError.WouldBlock && error != SocketError.Success)
                        socketError = error;
                    return;
                }
                outgoing.Consume(sent);
            }
            if (finishing && !sendingShut)
            {
                try
                {
                    tcp.Shutdown(SocketShutdown.Send);
                }
                catch (SocketException e)
                {
                    socketError = e.SocketErrorCode;
                }
                sendingShut = true;
            }
        }

        /// <summary>For loops that cannot poll for a while (loading a level): sends a keep-alive
        /// when one is due and flushes; reads nothing.</summary>
        public void KeepAlive()
        {
            Live();
            if (state != ClientState.Handshaking && state != ClientState.Connected)
                return;
            long now = Now();
            if (!finishing && now >= keepAliveDue)
            {
                PushKeepAlive();
                keepAliveDue = now + Ms(settings.KeepAliveInterval);
            }
            Flush();
        }

        private void PushKeepAlive()
        {
            if (acknowledged)
            {
                Wire.WriteU64(head, 0, (ulong)received);
                receivedAcknowledged = received;
                outgoing.Push(Wire.KeepAlive, head, 8, ReadOnlySpan<byte>.Empty);
            }
            else
            {
                outgoing.Push(Wire.KeepAlive, head, 0, ReadOnlySpan<byte>.Empty);
            }
        }

        public ClientState State
        {
            get
            {
                if (reconnecting)
                    return ClientState.Reconnecting;
                if (finishing && state != ClientState.Idle)
                    return ClientState.Finishing;
                return state;
            }
        }

        /// <summary>This client's ID, once Connected.</summary>
        public PeerId PeerId { get { return peerId; } }

        /// <summary>The revision of the current connection (or the last, or the next).</summary>
        public ProtocolRevision Revision { get { return revision; } }

        /// <summary>This connection acknowledges (revision 4 with the longer Connect request).</summary>
        internal bool Acknowledged { get { return acknowledged; } }

        /// <summary>The name the server last confirmed; empty before that.</summary>
        public string Name { get { return name; } }

        /// <summary>The channels the client is in, in the order it joined them, with their members and
        /// master, kept up to date by Poll. Cleared when the connection ends or the session is lost;
        /// kept while reconnecting.</summary>
        public IReadOnlyList<ChannelRoster> Channels { get { return rosters; } }

        /// <summary>The channel with that ID, or null when the client is not in it.</summary>
        public ChannelRoster Channel(ChannelId id)
        {
            foreach (ChannelRoster roster in rosters)
                if (roster.Id == id)
                    return roster;
            return null;
        }

        /// <summary>The channel with that name, or null when the client is not in it.</summary>
        public ChannelRoster Channel(string channelName)
        {
            foreach (ChannelRoster roster in rosters)
                if (roster.Name == channelName)
                    return roster;
            return null;
        }

        public ulong QueuedBytes { get { return (ulong)(outgoing.Queued + openingLength - openingSent); } }

        // --- Requests and sends ---

        private Result Sendable()
        {
            if (reconnecting)
                return Result.Reconnecting;
            if (state == ClientState.Idle)
                return Result.NotConnected;
            if (finishing)
                return Result.Finishing;
            return Result.Ok;
        }

        private Result Queue(byte type, int headLength, ReadOnlySpan<byte> data)
        {
            Result result = Sendable();
            if (result != Result.Ok)
                return result;
            long payload = headLength + data.Length;
            if (Wire.HeaderLength(payload) + payload > Wire.LargestFramedToServer)
                return Result.TooLarge;
            return outgoing.Push(type, head, headLength, data) ? Result.Ok : Result.QueueFull;
        }

        private Result InChannel(ChannelId channel)
        {
            Result result = Sendable();
            if (result != Result.Ok)
                return result;
            return Channel(channel) == null ? Result.NotInChannel : Result.Ok;
        }

        public Result SetName(string name)
        {
            Live();
            head[0] = Wire.SetNameCode;
            return Queue(Wire.Request, 1, Encode(name, "name"));
        }

        /// <summary>Joins the channel, or creates it with the flags.</summary>
        public Result JoinChannel(string name, ChannelFlags flags = ChannelFlags.None)
        {
            Live();
            byte[] bytes = Encode(name, "name");
            head[0] = Wire.JoinCode;
            head[1] = (byte)(flags & (ChannelFlags.Hidden | ChannelFlags.ClosedOnLeave));
            return Queue(Wire.Request, 2, bytes);
        }

        public Result LeaveChannel(ChannelId channel)
        {
            Live();
            Result result = InChannel(channel);
            if (result != Result.Ok)
                return result;
            head[0] = Wire.LeaveCode;
            Wire.WriteU16(head, 1, channel.Value);
            result = Queue(Wire.Request, 3, ReadOnlySpan<byte>.Empty);
            if (result == Result.Ok)
                leaving.Add(channel);
            return result;
        }

        public Result RequestChannelList()
        {
            Live();
            head[0] = Wire.ListCode;
            return Queue(Wire.Request, 1, ReadOnlySpan<byte>.Empty);
        }

        /// <summary>To every other member of the channel, over TCP (at most MaxChannelMessage
        /// bytes).</summary>
        public Result SendChannelMessage(ChannelId channel, ReadOnlySpan<byte> data, Tag tag = default(Tag),
                                         byte lowBits = 0)
        {
            Live();
            Result result = InChannel(channel);
            if (result != Result.Ok)
                return result;
            head[0] = tag.Value;
            Wire.WriteU16(head, 1, channel.Value);
            return Queue((byte)(Wire.ChannelMessage | (lowBits & 0x0F)), 3, data);
        }

        public Result SendChannelMessage(ChannelId channel, byte[] data, Tag tag = default(Tag))
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return SendChannelMessage(channel, new ReadOnlySpan<byte>(data), tag);
        }

        /// <summary>The text as UTF-8, to every other member of the channel, over TCP.</summary>
        public Result SendChannelMessage(ChannelId channel, string text, Tag tag = default(Tag))
        {
            return SendChannelMessage(channel, new ReadOnlySpan<byte>(Encode(text, "text")), tag);
        }

        /// <summary>To one member of a channel both are in, over TCP (at most MaxPeerMessage bytes).</summary>
        public Result SendPeerMessage(ChannelId channel, PeerId target, ReadOnlySpan<byte> data, Tag tag = default(Tag),
                                      byte lowBits = 0)
        {
            Live();
            Result result = InChannel(channel);
            if (result != Result.Ok)
                return result;
            head[0] = tag.Value;
            Wire.WriteU16(head, 1, channel.Value);
            Wire.WriteU16(head, 3, target.Value);
            return Queue((byte)(Wire.PeerMessage | (lowBits & 0x0F)), 5, data);
        }

        public Result SendPeerMessage(ChannelId channel, PeerId target, byte[] data, Tag tag = default(Tag))
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return SendPeerMessage(channel, target, new ReadOnlySpan<byte>(data), tag);
        }

        public Result SendPeerMessage(ChannelId channel, PeerId target, string text, Tag tag = default(Tag))
        {
            return SendPeerMessage(channel, target, new ReadOnlySpan<byte>(Encode(text, "text")), tag);
        }

        /// <summary>Keep-alives go out by themselves; this queues one more.</summary>
        public Result SendKeepAlive()
        {
            Live();
            Result result = Sendable();
            if (result != Result.Ok)
                return result;
            PushKeepAlive();
            return Result.Ok;
        }

        // --- UDP ---

        /// <summary>Once connected: Poll reports UdpRegistered, or UdpUnavailable after the last
        /// attempt.</summary>
        public Result RegisterUdp()
        {
            Live();
            if (reconnecting)
                return Result.Reconnecting;
            if (state != ClientState.Connected)
                return Result.NotConnected;
            if (finishing)
                return Result.Finishing;
            if (udpState == UdpState.Registering || udpState == UdpState.Registered)
                return Result.Ok;
            return StartUdp();
        }

        public bool UdpRegistered { get { return udpState == UdpState.Registered; } }

        private Result StartUdp()
        {
            try
            {
                // The server takes datagrams only from the address of the TCP connection: send from it.
                // A runtime that cannot tell the connection's address leaves the choice to the route,
                // which picks the same one.
                IPEndPoint local = tcp.LocalEndPoint as IPEndPoint;
                Socket socket = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
                socket.Blocking = false;
                socket.Bind(new IPEndPoint(local != null ? local.Address : IPAddress.Any, 0));
                socket.Connect(server); // the kernel then delivers only the server's datagrams
                udp = socket;
            }
            catch (SocketException)
            {
                return Result.SystemError;
            }
            udpState = UdpState.Registering;
            udpAttemptsLeft = (int)Math.Max(1, settings.UdpAttempts);
            // [0x70][peer u16], under revision 4 the session key, then a token of our own that tells
            // our reply from anything else on the port.
            registration[0] = Wire.UdpRegistration;
            Wire.WriteU16(registration, 1, peerId.Value);
            int size = 3;
            if (revision == ProtocolRevision.Four)
            {
                Buffer.BlockCopy(sessionKey, 0, registration, size, Wire.SessionKeySize);
                size += Wire.SessionKeySize;
            }
            Wire.WriteU32(registration, size, (uint)(Environment.TickCount ^ (GetHashCode() * 2654435761u)));
            registrationSize = size + TokenSize;
            SendRegistration();
            return Result.Ok;
        }

        private void SendRegistration()
        {
            --udpAttemptsLeft;
            udpRetryDue = Now() + Ms(settings.UdpRetryInterval);
            SocketError error;
            udp.Send(registration, 0, registrationSize, SocketFlags.None, out error); // a loss is retried
        }

        private Result SendDatagram(int headLength, ReadOnlySpan<byte> data)
        {
            if (headLength + data.Length > Wire.LargestDatagram)
                return Result.TooLarge;
            data.CopyTo(new Span<byte>(datagramOut, headLength, data.Length));
            SocketError error;
            int sent = udp.Send(datagramOut, 0, headLength + data.Length, SocketFlags.None, out error);
            return error == SocketError.Success && sent == headLength + data.Length ? Result.Ok : Result.SystemError;
        }

        private Result Datagrammable(ChannelId channel)
        {
            if (reconnecting)
                return Result.Reconnecting;
            if (state == ClientState.Idle)
                return Result.NotConnected;
            if (udpState != UdpState.Registered)
                return Result.UdpNotRegistered;
            return Channel(channel) == null ? Result.NotInChannel : Result.Ok;
        }

        /// <summary>To every other registered member of the channel, over UDP, at once.</summary>
        public Result SendChannelDatagram(ChannelId channel, ReadOnlySpan<byte> data, Tag tag = default(Tag),
                                          byte lowBits = 0)
        {
            Live();
            Result result = Datagrammable(channel);
            if (result != Result.Ok)
                return result;
            datagramOut[0] = (byte)(Wire.ChannelMessage | (lowBits & 0x0F));
            Wire.WriteU16(datagramOut, 1, peerId.Value);
            datagramOut[3] = tag.Value;
            Wire.WriteU16(datagramOut, 4, channel.Value);
            return SendDatagram(6, data);
        }

        public Result SendChannelDatagram(ChannelId channel, byte[] data, Tag tag = default(Tag))
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return SendChannelDatagram(channel, new ReadOnlySpan<byte>(data), tag);
        }

        public Result SendPeerDatagram(ChannelId channel, PeerId target, ReadOnlySpan<byte> data, Tag tag = default(Tag),
                                       byte lowBits = 0)
        {
            Live();
            Result result = Datagrammable(channel);
            if (result != Result.Ok)
                return result;
            datagramOut[0] = (byte)(Wire.PeerMessage | (lowBits & 0x0F));
            Wire.WriteU16(datagramOut, 1, peerId.Value);
            datagramOut[3] = tag.Value;
            Wire.WriteU16(datagramOut, 4, channel.Value);
            Wire.WriteU16(datagramOut, 6, target.Value);
            return SendDatagram(8, data);
        }

        public Result SendPeerDatagram(ChannelId channel, PeerId target, byte[] data, Tag tag = default(Tag))
        {
            if (data == null)
                throw new ArgumentNullException("data");
            return SendPeerDatagram(channel, target, new ReadOnlySpan<byte>(data), tag);
        }

        /// <summary>Time until a keep-alive, a time-out, an attempt or a UDP retry is due; null when
        /// nothing is.</summary>
        public TimeSpan? TimeUntilDue
        {
            get
            {
                long? due = null;
                Action<long> consider = at => due = due.HasValue ? Math.Min(due.Value, at) : at;
                if (reopenAt.HasValue)
                    consider(reopenAt.Value);
                if (state == ClientState.Connecting)
                {
                    if (settings.ConnectTimeout > TimeSpan.Zero)
                        consider(stageDeadline);
                }
                else if (state != ClientState.Idle)
                {
                    if (!finishing)
                        consider(keepAliveDue);
                    if (state == ClientState.Handshaking && settings.HandshakeTimeout > TimeSpan.Zero)
                        consider(stageDeadline);
                    if (state == ClientState.Connected && settings.ServerSilenceTimeout > TimeSpan.Zero)
                        consider(lastReceived + Ms(settings.ServerSilenceTimeout));
                    if (udpState == UdpState.Registering)
                        consider(udpRetryDue);
                }
                if (!due.HasValue)
                    return null;
                return TimeSpan.FromMilliseconds(Math.Max(0, due.Value - Now()));
            }
        }

        // --- Events ---

        /// <summary>Sends what is queued, receives, runs the timers and returns what happened since
        /// the last call. Never blocks. The list is the client's own, reused by the next Poll.</summary>
        public IReadOnlyList<Event> Poll()
        {
            Live();
            events.Clear();
            channelMessagesUsed = peerMessagesUsed = 0;
            datagramsUsed = 0;
            if (incomingStart > 0) // the bytes of the last poll's events may go now
            {
                Buffer.BlockCopy(incoming, incomingStart, incoming, 0, incomingEnd - incomingStart);
                incomingEnd -= incomingStart;
                incomingStart = 0;
            }
            for (int i = 0; i < pendingEnds.Count; ++i)
                events.Add(pendingEnds[i]);
            pendingEnds.Clear();
            long now = Now();
            if (parting.Count > 0)
                Depart(now);
            OpenDueConnection(now);
            if (state == ClientState.Connecting)
                FinishConnecting(now);
            if (state == ClientState.Idle || state == ClientState.Connecting)
            {
                OpenDueConnection(now); // an attempt after one that failed at once
                return events;
            }

            Flush();
            ReceiveStream(now);
            bool capped = CutMessages(now);
            if (state == ClientState.Idle)
            {
                OpenDueConnection(now);
                return events;
            }
            ReceiveDatagrams();
            RunTimers(now);
            Flush();

            // Messages that arrived before the close or the error are reported first; when the
            // event limit left some in the buffer, the end waits for the next poll.
            if (!capped)
            {
                if (socketError != SocketError.Success)
                    ConnectionEnded(ClosedCause(socketError), now);
                else if (serverClosed)
                    ConnectionEnded(finishing ? Ended(DisconnectReason.Finished) : ClosedCause(SocketError.Success), now);
                else if (finishing && closingReason == ServerReason.Goodbye && now >= goodbyeDeadline)
                    ConnectionEnded(Ended(DisconnectReason.Finished), now);
                else
                    CheckTimeOuts(now);
            }
            if (resumePending && acknowledged && state == ClientState.Connected && incomingStart == incomingEnd)
                EmitResumed(); // the answer came alone
            if (restoring && acknowledged && !resumePending && state == ClientState.Connected &&
                incomingStart == incomingEnd && ((rosters.Count == 0 && !restateSeen) || now - restoringSince >= RestatementBound))
                EndRestoring(); // nothing to restate, or the restatements are overdue
            OpenDueConnection(now);
            return events;
        }

        /// <summary>The same, adding the events to a list the caller keeps.</summary>
        public void Poll(List<Event> happened)
        {
            if (happened == null)
                throw new ArgumentNullException("happened");
            IReadOnlyList<Event> polled = Poll();
            for (int i = 0; i < polled.Count; ++i)
                happened.Add(polled[i]);
        }

        private Disconnected ClosedCause(SocketError error)
        {
            // A server that closes with our bytes unread resets the connection: still its close.
            if (error != SocketError.Success && error != SocketError.ConnectionReset && error != SocketError.Shutdown &&
                error != SocketError.ConnectionAborted)
                return Ended(DisconnectReason.SocketError, (int)error);
            return ServerCause(refused ? DisconnectReason.Refused : DisconnectReason.ClosedByServer, (int)error);
        }

        private Disconnected ServerCause(DisconnectReason reason, int systemError)
        {
            if (closingReason == ServerReason.None)
                return Ended(reason, systemError);
            return new Disconnected(reason, systemError, closingReason, closingText);
        }

        private void CheckTimeOuts(long now)
        {
            if (state == ClientState.Handshaking && settings.HandshakeTimeout > TimeSpan.Zero && now >= stageDeadline)
                ConnectionEnded(Ended(DisconnectReason.HandshakeTimedOut), now);
            else if (state == ClientState.Connected && settings.ServerSilenceTimeout > TimeSpan.Zero &&
                     now >= lastReceived + Ms(settings.ServerSilenceTimeout))
                ConnectionEnded(Ended(DisconnectReason.ServerSilent), now);
        }

        // What a reason the server gave means for the session behind the connection.
        private enum AfterClose { Resume, StartAgain, Stop }

        private static AfterClose After(ServerReason reason)
        {
            switch (reason)
            {
            case ServerReason.TakenOver:       // another connection holds the key
            case ServerReason.MessageTooLarge: // this client's own fault, which it would repeat
            case ServerReason.ProtocolError:
                return AfterClose.Stop;
            case ServerReason.SlowReceiver: // kicks are not graced: the session is gone
            case ServerReason.ShuttingDown:
            case ServerReason.NoSuchSession:
            case ServerReason.Goodbye:
                return AfterClose.StartAgain;
            default: // none given, timed out (graced), or a reason a later server added
                return AfterClose.Resume;
            }
        }

        // Ends the game did not ask for, which reconnection may repair.
        private static bool LinkLost(DisconnectReason reason)
        {
            return reason == DisconnectReason.ClosedByServer || reason == DisconnectReason.ServerSilent ||
                   reason == DisconnectReason.SocketError;
        }

        // Every end of a connection comes here: it is reported, or another connection follows.
        private void ConnectionEnded(Disconnected cause, long now)
        {
            bool admitted = state == ClientState.Connected;
            bool wasFinishing = finishing;
            bool hadUdp = udpState == UdpState.Registering || udpState == UdpState.Registered;
            // A revision-3 server closes a revision-4 opening without a word (sometimes with a
            // reset). While reconnecting, the server spoke revision 4 a moment ago: such a close is a
            // failed attempt, not a sign of its revision.
            bool onlyThree = revision == ProtocolRevision.Four && state == ClientState.Handshaking && !receivedAny &&
                             cause.Reason == DisconnectReason.ClosedByServer && !reconnecting;
            if (onlyThree)
            {
                CloseSockets(true); // the game's first requests go out on the next connection
                finishing = wasFinishing;
                onlyRevision3 = true;
                reopenAt = now;
                reopenCounts = false;
                return;
            }
            if (reconnecting)
            {
                CloseSockets(true);
                AttemptFailed(cause, now);
                return;
            }
            AfterClose after = After(cause.ServerReason);
            if (!admitted || wasFinishing || !settings.Reconnect || !LinkLost(cause.Reason) || after == AfterClose.Stop)
            {
                Report(cause);
                return;
            }
            // With acknowledgements the stream stays: what the server did not take goes out again.
            CloseSockets(acknowledged);
            if (!acknowledged)
                outgoing.Clear();
            reconnecting = true;
            attempt = 0;
            lastCause = cause;
            udpWanted = hadUdp;
            resuming = hasSession && after == AfterClose.Resume;
            lostBecause = cause.ServerReason;
            reopenAt = now;
            reopenCounts = true;
        }

        private void AttemptFailed(Disconnected cause, long now)
        {
            lastCause = cause;
            // Refused with the key, for another reason than a full server: the session is gone.
            bool keyRefused = cause.Reason == DisconnectReason.Refused && cause.ServerReason != ServerReason.ServerFull;
            AfterClose after = After(cause.ServerReason);
            if (after == AfterClose.Stop)
            {
                Report(cause);
                return;
            }
            if (resuming && (keyRefused || after == AfterClose.StartAgain))
            {
                resuming = false;
                lostBecause = keyRefused ? ServerReason.NoSuchSession : cause.ServerReason;
                if (keyRefused) // the server is there and answering: connect as new at once
                {
                    reopenAt = now;
                    reopenCounts = false;
                    return;
                }
            }
            if (attempt >= Math.Max(settings.ReconnectAttempts, 1))
            {
                Report(cause);
                return;
            }
            reopenAt = now + Ms(settings.ReconnectDelay);
            reopenCounts = true;
        }

        private void OpenDueConnection(long now)
        {
            if (!reopenAt.HasValue || now < reopenAt.Value || tcp != null)
                return;
            reopenAt = null;
            if (reopenCounts)
            {
                ++attempt;
                events.Add(new Reconnecting(attempt, lastCause));
            }
            Disconnected failed = OpenConnection(now);
            if (failed != null)
                ConnectionEnded(failed, now);
        }

        private void FinishConnecting(long now)
        {
            bool ready = tcp.Poll(0, SelectMode.SelectWrite) || tcp.Poll(0, SelectMode.SelectError);
            if (!ready)
            {
                if (settings.ConnectTimeout > TimeSpan.Zero && now >= stageDeadline)
                    ConnectionEnded(Ended(DisconnectReason.ConnectTimedOut, (int)SocketError.TimedOut), now);
                return;
            }
            int error = (int)tcp.GetSocketOption(SocketOptionLevel.Socket, SocketOptionName.Error);
            if (error != 0 || !tcp.Connected) // Connected also completes the socket's own bookkeeping
            {
                SocketError code = error != 0 ? (SocketError)error : SocketError.ConnectionRefused;
                // SO_ERROR holds the system's number; the refusal is the one told apart.
                bool refusedHere = code == SocketError.ConnectionRefused || error == 111;
                ConnectionEnded(Ended(refusedHere ? DisconnectReason.ConnectionRefused : DisconnectReason.ConnectFailed,
                                      refusedHere ? (int)SocketError.ConnectionRefused : error),
                                now);
                return;
            }
            state = ClientState.Handshaking;
            stageDeadline = now + Ms(settings.HandshakeTimeout);
            lastReceived = now;
        }

        private void ReceiveStream(long now)
        {
            while (!serverClosed && socketError == SocketError.Success)
            {
                int room = ReceiveCapacity - incomingEnd;
                if (room <= 0)
                    return; // read the rest once the buffered messages are consumed
                SocketError error;
                int read = tcp.Receive(incoming, incomingEnd, room, SocketFlags.None, out error);
                if (error == SocketError.WouldBlock)
                    return;
                if (error != SocketError.Success)
                {
                    socketError = error;
                    return;
                }
                if (read == 0)
                {
                    serverClosed = true;
                    return;
                }
                incomingEnd += read;
                lastReceived = now;
                receivedAny = true;
            }
        }

        private bool CutMessages(long now)
        {
            while (state != ClientState.Idle)
            {
                if (events.Count >= MaxEventsPerPoll)
                    return true;
                int headerLength;
                long payload;
                int available = incomingEnd - incomingStart;
                if (!Wire.ReadHeader(incoming, incomingStart, available, out headerLength, out payload))
                    return false;
                if (headerLength + payload > ReceiveCapacity)
                {
                    ConnectionEnded(Ended(DisconnectReason.ProtocolError), now);
                    return false;
                }
                if (available < headerLength + payload)
                    return false;
                int at = incomingStart;
                incomingStart += headerLength + (int)payload;
                HandleMessage(incoming[at], at + headerLength, (int)payload, now);
            }
            return false;
        }

        private Event Unknown(Transport transport, byte type, int at, int length)
        {
            byte[] copy = new byte[length];
            Buffer.BlockCopy(transport == Transport.Tcp ? incoming : datagrams, at, copy, 0, length);
            return new UnknownMessage(transport, type, copy);
        }

        private void HandleMessage(byte type, int at, int length, long now)
        {
            byte[] p = incoming;
            if (revision == ProtocolRevision.Four && type == Wire.Closing && length >= 1)
            {
                // The server's last word: the close it announces ends the connection now.
                closingReason = (ServerReason)p[at];
                closingText = Decode(p, at + 1, Math.Min(length - 1, 255));
                if (state == ClientState.Handshaking && acknowledged && closingReason == ServerReason.ProtocolError)
                {
                    // A revision-4 server from before acknowledgements refuses the longer Connect
                    // request: connect again at once with the shorter one, and keep to it there.
                    bool wasFinishing = finishing;
                    CloseSockets(true);
                    finishing = wasFinishing;
                    noAcknowledgements = true;
                    reopenAt = now;
                    reopenCounts = false;
                    return;
                }
                if (finishing && closingReason == ServerReason.Goodbye)
                {
                    goodbyeDeadline = now + GoodbyeBound; // the close follows: read on until it
                    return;
                }
                ConnectionEnded(ServerCause(refused ? DisconnectReason.Refused : DisconnectReason.ClosedByServer, 0), now);
                return;
            }
            if (state == ClientState.Handshaking)
            {
                HandleAnswer(type, at, length, now);
                return;
            }
            if (acknowledged)
            {
                // Taken back: Missed, when it comes, follows the answer at once; then Resumed, the
                // replay, one ChannelState per channel, and live traffic.
                if (type == Wire.Missed && length >= 12)
                {
                    missedMessages += Wire.ReadU32(p, at);
                    missedBytes += (long)Wire.ReadU64(p, at + 4);
                    if (resumePending)
                        EmitResumed();
                    return;
                }
                if (resumePending)
                    EmitResumed();
                received += Wire.HeaderLength(length) + length;
                if (type == Wire.Heartbeat && length >= 8)
                    outgoing.Acknowledge((long)Wire.ReadU64(p, at));
            }
            bool channelState = type == Wire.Request && length >= 2 && p[at] == Wire.JoinCode &&
                                p[at + 1] == Wire.ChannelStateStatus;
            if (restoring)
            {
                // Acknowledged: the replay comes first, then one ChannelState per channel; without
                // acknowledgements the ChannelStates come first. Either way the first other message
                // after them says the server has restated everything.
                if (channelState)
                {
                    restateSeen = true;
                    Restate(at, length, now);
                    if (restoring && AllRestated())
                        EndRestoring();
                    return;
                }
                if (!acknowledged || restateSeen)
                    EndRestoring();
            }
            if (channelState)
            {
                Restate(at, length, now); // late, or for a join whose answer the lost connection never brought
                return;
            }
            Decode(type, at, length, now);
        }

        private bool AllRestated()
        {
            foreach (ChannelRoster roster in rosters)
                if (!restated.Contains(roster.Id))
                    return false;
            return true;
        }

        // A server of this protocol answers the opening before anything else.
        private void HandleAnswer(byte type, int at, int length, long now)
        {
            byte[] p = incoming;
            if (type != Wire.Request || length < 2 || p[at] != Wire.ConnectCode)
            {
                ConnectionEnded(Ended(DisconnectReason.ProtocolError), now);
                return;
            }
            byte status = p[at + 1];
            if (status == 0)
            {
                if (!reconnecting)
                    events.Add(new ConnectRefused(Decode(p, at + 2, length - 2)));
                refused = true;
                // Revision 4 names the reason in the Closing that follows; revision 3 closes at once.
                if (revision == ProtocolRevision.Three)
                    ConnectionEnded(Ended(DisconnectReason.Refused), now);
                return;
            }
            int fixedPart = revision == ProtocolRevision.Three ? 4 : 4 + Wire.SessionKeySize + (acknowledged ? 8 : 0);
            bool known = revision == ProtocolRevision.Three ? status == 1 : status == 1 || status == 2;
            if (!known || length < fixedPart)
            {
                ConnectionEnded(Ended(DisconnectReason.ProtocolError), now);
                return;
            }
            PeerId peer = new PeerId(Wire.ReadU16(p, at + 2));
            if (status == 1)
            {
                if (reconnecting) // a new session in place of the lost one
                {
                    ServerReason why = resuming ? ServerReason.NoSuchSession : lostBecause;
                    bool wantUdp = udpWanted;
                    ForgetSession();
                    events.Add(new SessionLost(why));
                    udpWanted = wantUdp;
                }
                Admitted(peer);
                byte[] key = NoBytes;
                if (revision == ProtocolRevision.Four)
                {
                    Buffer.BlockCopy(p, at + 4, sessionKey, 0, Wire.SessionKeySize);
                    key = (byte[])sessionKey.Clone();
                    hasSession = true;
                }
                Retain();
                events.Add(new Connected(peer, Decode(p, at + fixedPart, length - fixedPart), key));
                if (udpWanted)
                {
                    udpWanted = false;
                    StartUdp();
                }
                return;
            }
            if (!reconnecting || !resuming)
            {
                ConnectionEnded(Ended(DisconnectReason.ProtocolError), now);
                return;
            }
            Admitted(peer);
            missedMessages = missedBytes = 0;
            if (acknowledged)
            {
                Retain();
                sendsLost = !outgoing.Rewind((long)Wire.ReadU64(p, at + 4 + Wire.SessionKeySize));
            }
            else
            {
                sendsLost = true; // no acknowledgements: the last sends before the loss may be gone
            }
            restoring = resumePending = true;
            restateSeen = false;
            restoringSince = now;
            restated.Clear();
            if (!acknowledged && rosters.Count == 0)
                EndRestoring();
        }

        // What the server has not acknowledged is kept, up to its bound: the room for it (and as much
        // again for moving it down rarely) is made now, not while messages flow.
        private void Retain()
        {
            outgoing.Retaining = acknowledged;
            if (acknowledged)
                outgoing.Provide(2 * OutgoingStream.RetentionLimit);
        }

        private void Admitted(PeerId peer)
        {
            peerId = peer;
            state = ClientState.Connected;
            holding = false;
        }

        private List<Member> Members(int at, int end)
        {
            byte[] p = incoming;
            List<Member> members = new List<Member>();
            while (at + 4 <= end)
            {
                int length = p[at + 3];
                if (at + 4 + length > end)
                    return null;
                members.Add(new Member(new PeerId(Wire.ReadU16(p, at)), Decode(p, at + 4, length), p[at + 2] != 0));
                at += 4 + length;
            }
            return at == end ? members : null;
        }

        // A ChannelState replaces what the client knew of that channel. The server restates channels
        // in the order the session joined them, so the ones before it that it skipped are gone.
        private void Restate(int at, int length, long now)
        {
            byte[] p = incoming;
            int end = at + length;
            if (length < 3 || at + 3 + p[at + 2] + 2 > end)
            {
                events.Add(Unknown(Transport.Tcp, Wire.Request, at, length));
                return;
            }
            int nameLength = p[at + 2];
            string channelName = Decode(p, at + 3, nameLength);
            ChannelId id = new ChannelId(Wire.ReadU16(p, at + 3 + nameLength));
            List<Member> members = Members(at + 5 + nameLength, end);
            if (members == null)
            {
                events.Add(Unknown(Transport.Tcp, Wire.Request, at, length));
                return;
            }
            if (restoring)
            {
                for (int i = 0; i < rosters.Count && rosters[i].Id != id; )
                {
                    if (!restated.Contains(rosters[i].Id) && Channel(id) != null)
                        DropRoster(rosters[i].Id);
                    else
                        ++i;
                }
                restated.Add(id);
            }
            ChannelRoster roster = Channel(id);
            if (roster == null)
            {
                roster = new ChannelRoster(id, channelName);
                rosters.Add(roster);
            }
            roster.Name = channelName;
            roster.members.Clear();
            roster.Master = null;
            foreach (Member member in members)
            {
                roster.members.Add(new RosterMember(member.PeerId, member.Name));
                if (member.Master)
                    roster.Master = member.PeerId;
                if (member.PeerId == peerId)
                    name = member.Name; // a rename the lost connection never confirmed shows here
            }
            events.Add(new ChannelState(id, channelName, members.AsReadOnly()));
        }

        // The server has restated every channel: those it did not name are gone. Without
        // acknowledgements Resumed comes now, after the restatements.
        private void EndRestoring()
        {
            for (int i = rosters.Count - 1; i >= 0; --i)
                if (!restated.Contains(rosters[i].Id))
                    DropRoster(rosters[i].Id);
            restated.Clear();
            restoring = false;
            if (resumePending)
                EmitResumed();
        }

        private void EmitResumed()
        {
            resumePending = false;
            reconnecting = false;
            events.Add(new Resumed(peerId, name, missedMessages, missedBytes, sendsLost));
            missedMessages = missedBytes = 0;
            sendsLost = false;
            if (udpWanted)
            {
                udpWanted = false;
                StartUdp();
            }
        }

        private void DropRoster(ChannelId id)
        {
            ChannelRoster gone = Channel(id);
            rosters.Remove(gone);
            events.Add(new ChannelLeft(id, gone == null ? "" : gone.Name));
        }

        // Decodes a message of the session and follows it in the room model: members in join order,
        // the master byte of join responses and MemberUpdates, and on a master's leave the
        // longest-standing member takes over.
        private void Decode(byte type, int at, int length, long now)
        {
            byte[] p = incoming;
            int end = at + length;
            int category = type & 0xF0;
            if ((category == Wire.ChannelMessage || category == Wire.PeerMessage) && length >= 5)
            {
                Message message = Pooled(category == Wire.ChannelMessage);
                message.Set(new ChannelId(Wire.ReadU16(p, at + 1)), new PeerId(Wire.ReadU16(p, at + 3)),
                            new ReadOnlyMemory<byte>(p, at + 5, length - 5), new Tag(p[at]), Transport.Tcp,
                            (byte)(type & 0x0F));
                events.Add(message);
                return;
            }
            if (type == Wire.Heartbeat)
            {
                events.Add(heartbeat);
                return;
            }
            if (type == Wire.MemberNotice && length >= 4)
            {
                ChannelId channel = new ChannelId(Wire.ReadU16(p, at));
                PeerId member = new PeerId(Wire.ReadU16(p, at + 2));
                ChannelRoster roster = Channel(channel);
                if (length == 4)
                {
                    RosterMember gone = roster == null ? null : roster.Member(member);
                    events.Add(new MemberLeft(channel, member, gone == null ? "" : gone.Name));
                    if (roster == null)
                        return;
                    roster.members.Remove(gone);
                    if (roster.Master == member && roster.members.Count > 0)
                    {
                        roster.Master = roster.members[0].PeerId;
                        events.Add(new MasterChanged(channel, roster.Master.Value, roster.members[0].Name));
                    }
                    return;
                }
                bool master = p[at + 4] != 0;
                string memberName = Decode(p, at + 5, length - 5);
                RosterMember known = roster == null ? null : roster.Member(member);
                if (roster != null)
                {
                    if (known == null)
                        roster.members.Add(new RosterMember(member, memberName));
                    else
                        known.Name = memberName;
                    if (master)
                        roster.Master = member;
                }
                events.Add(new MemberUpdate(channel, member, memberName, master, known == null));
                return;
            }
            if (type != Wire.Request || length < 2)
            {
                events.Add(Unknown(Transport.Tcp, type, at, length));
                return;
            }
            byte code = p[at];
            byte status = p[at + 1];
            Event decoded = null;
            if (status == 0 && (code == Wire.SetNameCode || code == Wire.JoinCode) && length >= 3 &&
                3 + p[at + 2] <= length)
            {
                int subject = p[at + 2];
                decoded = new RequestRefused((Request)code, Decode(p, at + 3, subject),
                                             Decode(p, at + 3 + subject, length - 3 - subject));
            }
            else if (status == 1 && code == Wire.SetNameCode && length >= 3 && 3 + p[at + 2] <= length)
            {
                name = Decode(p, at + 3, p[at + 2]);
                foreach (ChannelRoster roster in rosters)
                    foreach (RosterMember member in roster.members)
                        if (member.PeerId == peerId)
                            member.Name = name;
                decoded = new NameSet(name);
            }
            else if (status == 1 && code == Wire.JoinCode && length >= 4 && 4 + p[at + 3] + 2 <= length)
            {
                bool created = p[at + 2] != 0;
                int nameLength = p[at + 3];
                string channelName = Decode(p, at + 4, nameLength);
                ChannelId id = new ChannelId(Wire.ReadU16(p, at + 4 + nameLength));
                List<Member> members = Members(at + 6 + nameLength, end);
                if (members != null)
                {
                    rosters.RemoveAll(r => r.Id == id);
                    ChannelRoster roster = new ChannelRoster(id, channelName);
                    if (created)
                        roster.Master = peerId;
                    foreach (Member member in members)
                    {
                        roster.members.Add(new RosterMember(member.PeerId, member.Name));
                        if (member.Master)
                            roster.Master = member.PeerId;
                    }
                    roster.members.Add(new RosterMember(peerId, name));
                    rosters.Add(roster);
                    decoded = new ChannelJoined(id, channelName, created, members.AsReadOnly());
                }
            }
            else if (status == 1 && code == Wire.LeaveCode && length == 4)
            {
                ChannelId id = new ChannelId(Wire.ReadU16(p, at + 2));
                ChannelRoster left = Channel(id);
                string channelName = left == null ? "" : left.Name;
                rosters.Remove(left);
                // An answer the client did not ask for: its closed-on-leave channel's master left.
                decoded = leaving.Remove(id) ? (Event)new ChannelLeft(id, channelName) : new ChannelClosed(id, channelName);
            }
            else if (status == 1 && code == Wire.ListCode)
            {
                List<ChannelSummary> channels = new List<ChannelSummary>();
                int entry = at + 2;
                while (entry + 3 <= end && entry + 3 + p[entry + 2] <= end)
                {
                    channels.Add(new ChannelSummary(Decode(p, entry + 3, p[entry + 2]), Wire.ReadU16(p, entry)));
                    entry += 3 + p[entry + 2];
                }
                if (entry == end)
                    decoded = new ChannelList(channels.AsReadOnly());
            }
            events.Add(decoded ?? Unknown(Transport.Tcp, type, at, length));
        }

        private Message Pooled(bool channel)
        {
            return channel ? (Message)channelMessages[channelMessagesUsed++] : peerMessages[peerMessagesUsed++];
        }

        private void ReceiveDatagrams()
        {
            if (udp == null)
                return;
            int limit = events.Count + MaxEventsPerPoll;
            // Receive only while a datagram of any size fits, so none is ever cut short.
            for (int tries = 0; events.Count < limit && datagrams.Length - datagramsUsed > Wire.LargestDatagram &&
                                tries < 4 * MaxEventsPerPoll; ++tries)
            {
                SocketError error;
                int read = udp.Receive(datagrams, datagramsUsed, datagrams.Length - datagramsUsed, SocketFlags.None,
                                       out error);
                if (error == SocketError.ConnectionRefused)
                    continue; // refusals echo earlier sends
                if (error != SocketError.Success)
                    return;
                int at = datagramsUsed;
                datagramsUsed += read;
                HandleDatagram(at, read);
            }
        }

        private void HandleDatagram(int at, int length)
        {
            byte[] d = datagrams;
            if (length == 0)
                return;
            byte type = d[at];
            if (type == Wire.RegistrationReply)
            {
                // The reply echoes the registration with byte 0 changed; anything else is not ours.
                bool ours = length == registrationSize;
                for (int i = 1; ours && i < length; ++i)
                    ours = d[at + i] == registration[i];
                if (ours && udpState == UdpState.Registering)
                {
                    udpState = UdpState.Registered;
                    int tokenAt = registrationSize - TokenSize;
                    byte[] token = new byte[TokenSize];
                    Buffer.BlockCopy(d, at + tokenAt, token, 0, TokenSize);
                    events.Add(new UdpRegistered(new PeerId(Wire.ReadU16(d, at + 1)), token));
                }
                else if (!ours)
                {
                    events.Add(Unknown(Transport.Udp, type, at, length));
                }
                return; // late echoes of earlier attempts are dropped
            }
            int category = type & 0xF0;
            if ((category == Wire.ChannelMessage || category == Wire.PeerMessage) && length >= 6)
            {
                Message message = Pooled(category == Wire.ChannelMessage);
                message.Set(new ChannelId(Wire.ReadU16(d, at + 2)), new PeerId(Wire.ReadU16(d, at + 4)),
                            new ReadOnlyMemory<byte>(d, at + 6, length - 6), new Tag(d[at + 1]), Transport.Udp,
                            (byte)(type & 0x0F));
                events.Add(message);
                return;
            }
            events.Add(Unknown(Transport.Udp, type, at, length));
        }

        private void RunTimers(long now)
        {
            if (!finishing && (now >= keepAliveDue || (acknowledged && received - receivedAcknowledged >= EarlyAcknowledgement)))
            {
                PushKeepAlive();
                keepAliveDue = now + Ms(settings.KeepAliveInterval);
            }
            if (udpState == UdpState.Registering && now >= udpRetryDue)
            {
                if (udpAttemptsLeft > 0)
                {
                    SendRegistration();
                }
                else
                {
                    udpState = UdpState.Unavailable;
                    udp.Close();
                    udp = null;
                    events.Add(new UdpUnavailable());
                }
            }
        }
    }
}
