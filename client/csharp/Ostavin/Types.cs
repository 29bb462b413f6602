// The protocol's numbers as C# types: distinct ID types, results, states, reasons and settings.
using System;

namespace Ostavin
{
    /// <summary>The server's number for a client, below 128.</summary>
    public struct PeerId : IEquatable<PeerId>
    {
        public readonly ushort Value;
        public PeerId(ushort value) { Value = value; }
        public bool Equals(PeerId other) { return Value == other.Value; }
        public override bool Equals(object other) { return other is PeerId && Equals((PeerId)other); }
        public override int GetHashCode() { return Value; }
        public override string ToString() { return Value.ToString(); }
        public static bool operator ==(PeerId a, PeerId b) { return a.Value == b.Value; }
        public static bool operator !=(PeerId a, PeerId b) { return a.Value != b.Value; }
    }

    /// <summary>The server's number for a channel, below 32.</summary>
    public struct ChannelId : IEquatable<ChannelId>
    {
        public readonly ushort Value;
        public ChannelId(ushort value) { Value = value; }
        public bool Equals(ChannelId other) { return Value == other.Value; }
        public override bool Equals(object other) { return other is ChannelId && Equals((ChannelId)other); }
        public override int GetHashCode() { return Value; }
        public override string ToString() { return Value.ToString(); }
        public static bool operator ==(ChannelId a, ChannelId b) { return a.Value == b.Value; }
        public static bool operator !=(ChannelId a, ChannelId b) { return a.Value != b.Value; }
    }

    /// <summary>The sender's byte in front of relayed data.</summary>
    public struct Tag : IEquatable<Tag>
    {
        public readonly byte Value;
        public Tag(byte value) { Value = value; }
        public bool Equals(Tag other) { return Value == other.Value; }
        public override bool Equals(object other) { return other is Tag && Equals((Tag)other); }
        public override int GetHashCode() { return Value; }
        public override string ToString() { return Value.ToString(); }
        public static bool operator ==(Tag a, Tag b) { return a.Value == b.Value; }
        public static bool operator !=(Tag a, Tag b) { return a.Value != b.Value; }
    }

    /// <summary>What a call did. Everything but Ok means nothing was queued or sent.</summary>
    public enum Result
    {
        Ok = 0,
        NotConnected = 1,     // no connection (never connected, or it has ended)
        AlreadyConnected = 2, // Connect while a connection is open: Disconnect or Finish first
        Finishing = 3,        // Finish was called: no more sends on this connection
        TooLarge = 4,         // the server could never receive it whole
        QueueFull = 5,        // MaxQueuedBytes wait for a server that does not read
        UdpNotRegistered = 6, // datagrams need RegisterUdp and its UdpRegistered first
        UnknownHost = 7,      // the host name could not be resolved to an IPv4 address
        SystemError = 8,      // the operating system refused (no socket, a datagram not taken...)
        Reconnecting = 9,     // a lost connection is being made again: wait for Resumed or SessionLost
        NotInChannel = 10,    // a send or a leave for a channel the client is not in (as far as it knows)
    }

    public enum ClientState
    {
        Idle = 0,        // no connection
        Connecting = 1,  // TCP connection being opened
        Handshaking = 2, // handshake sent, waiting for the server's answer
        Connected = 3,   // admitted: PeerId is valid
        Finishing = 4,   // Finish called: queued bytes drain, then the connection closes
        Reconnecting = 5, // Settings.Reconnect: a lost connection is being made again
    }

    /// <summary>The protocol revision a client speaks: Four (sessions) falls back to Three against
    /// a server that speaks only that.</summary>
    public enum ProtocolRevision { Three = 3, Four = 4 }

    /// <summary>The reason a revision-4 server gives before it closes a connection.</summary>
    public enum ServerReason
    {
        None = 0,            // none given: a revision-3 server, a reset, or the client's own end
        TimedOut = 1,        // no keep-alive in time; the session waits to be taken back
        ServerFull = 2,      // with a refused connection
        SlowReceiver = 3,    // the client did not read what the server sent it
        MessageTooLarge = 4, // the client sent what the server cannot receive whole
        ProtocolError = 5,   // the client broke the protocol
        TakenOver = 6,       // another connection took the session back with its key
        ShuttingDown = 7,    // the server is stopping
        NoSuchSession = 8,   // with a refused connection: the key matches no session
        Goodbye = 9,         // the client said goodbye (Disconnect, Finish): the session ended at once
    }

    public enum Transport { Tcp = 0, Udp = 1 }

    /// <summary>The request a RequestRefused answers.</summary>
    public enum Request { SetName = 1, JoinChannel = 2 }

    /// <summary>Flags of a join; they count only when the join creates the channel.</summary>
    [Flags]
    public enum ChannelFlags
    {
        None = 0,
        Hidden = 1,        // left out of the channel list
        ClosedOnLeave = 2, // destroyed when its master leaves
    }

    public enum DisconnectReason
    {
        ConnectionRefused = 0, // nothing accepts connections on that port
        ConnectFailed = 1,     // the TCP connection could not be opened (no route...)
        ConnectTimedOut = 2,   // not established within Settings.ConnectTimeout
        HandshakeTimedOut = 3, // no answer to the handshake within Settings.HandshakeTimeout
        Refused = 4,           // the server refused the handshake (ConnectRefused says why)
        ServerSilent = 5,      // nothing from the server for Settings.ServerSilenceTimeout
        ClosedByServer = 6,    // the server closed or reset the connection
        ProtocolError = 7,     // the server sent what no server of this protocol sends
        SocketError = 8,       // the system reported another error on the connection
        Disconnected = 9,      // the client's own Disconnect
        Finished = 10,         // the client's own Finish completed
    }

    public static class Names
    {
        /// <summary>A short English text, e.g. "too large".</summary>
        public static string Text(this Result result)
        {
            switch (result)
            {
            case Result.Ok: return "ok";
            case Result.NotConnected: return "not connected";
            case Result.AlreadyConnected: return "already connected";
            case Result.Finishing: return "finishing";
            case Result.TooLarge: return "too large";
            case Result.QueueFull: return "queue full";
            case Result.UdpNotRegistered: return "UDP not registered";
            case Result.UnknownHost: return "unknown host";
            case Result.SystemError: return "system error";
            case Result.Reconnecting: return "reconnecting";
            case Result.NotInChannel: return "not in channel";
            default: return "unknown";
            }
        }

        /// <summary>A short English text, e.g. "handshake timed out".</summary>
        public static string Text(this DisconnectReason reason)
        {
            switch (reason)
            {
            case DisconnectReason.ConnectionRefused: return "connection refused";
            case DisconnectReason.ConnectFailed: return "connection failed";
            case DisconnectReason.ConnectTimedOut: return "connection timed out";
            case DisconnectReason.HandshakeTimedOut: return "handshake timed out";
            case DisconnectReason.Refused: return "refused by the server";
            case DisconnectReason.ServerSilent: return "server silent";
            case DisconnectReason.ClosedByServer: return "closed by the server";
            case DisconnectReason.ProtocolError: return "protocol error";
            case DisconnectReason.SocketError: return "socket error";
            case DisconnectReason.Disconnected: return "disconnected by the client";
            case DisconnectReason.Finished: return "finished";
            default: return "unknown";
            }
        }

        /// <summary>A short English text, e.g. "slow receiver".</summary>
        public static string Text(this ServerReason reason)
        {
            switch (reason)
            {
            case ServerReason.None: return "none";
            case ServerReason.TimedOut: return "timed out";
            case ServerReason.ServerFull: return "server full";
            case ServerReason.SlowReceiver: return "slow receiver";
            case ServerReason.MessageTooLarge: return "message too large";
            case ServerReason.ProtocolError: return "protocol error";
            case ServerReason.TakenOver: return "taken over";
            case ServerReason.ShuttingDown: return "shutting down";
            case ServerReason.NoSuchSession: return "no such session";
            case ServerReason.Goodbye: return "goodbye";
            default: return "unknown";
            }
        }
    }

    /// <summary>How a client behaves; a new one holds the library's defaults. A zero time-out is
    /// none.</summary>
    public sealed class Settings
    {
        /// <summary>2 s: the server drops a client after 6 s without a keep-alive.</summary>
        public TimeSpan KeepAliveInterval { get; set; } = TimeSpan.FromSeconds(2);
        /// <summary>5 s: a port whose SYNs are dropped would otherwise leave the client Connecting for ever.</summary>
        public TimeSpan ConnectTimeout { get; set; } = TimeSpan.FromSeconds(5);
        /// <summary>5 s: a listener that never answers the handshake.</summary>
        public TimeSpan HandshakeTimeout { get; set; } = TimeSpan.FromSeconds(5);
        /// <summary>10 s: the server's heartbeat comes every 3 s.</summary>
        public TimeSpan ServerSilenceTimeout { get; set; } = TimeSpan.FromSeconds(10);
        /// <summary>250 ms between UDP registration attempts.</summary>
        public TimeSpan UdpRetryInterval { get; set; } = TimeSpan.FromMilliseconds(250);
        /// <summary>UDP registration attempts in all.</summary>
        public uint UdpAttempts { get; set; } = 20;
        /// <summary>1 MiB may wait for a server that does not read; sends fail past it.</summary>
        public ulong MaxQueuedBytes { get; set; } = 1 << 20;
        /// <summary>Four (sessions), falling back to Three against a server that speaks only that.</summary>
        public ProtocolRevision Revision { get; set; } = ProtocolRevision.Four;
        /// <summary>Connect again by itself after a lost connection and take the session back
        /// (Reconnecting, then Resumed, or SessionLost and Connected, or Disconnected after the last
        /// attempt). Off by default.</summary>
        public bool Reconnect { get; set; }
        /// <summary>Attempts after a loss (at least one).</summary>
        public uint ReconnectAttempts { get; set; } = 10;
        /// <summary>1 s after a failed attempt: with the attempts, about the server's 10-second grace period.</summary>
        public TimeSpan ReconnectDelay { get; set; } = TimeSpan.FromSeconds(1);
        /// <summary>The clock every time-out, keep-alive and attempt is measured on, as time since any
        /// fixed start; null: a monotonic clock. Tests pass one they move by hand.</summary>
        public Func<TimeSpan> Clock { get; set; }

        /// <summary>Revision 4 with the 17-byte Connect request of servers without acknowledgements:
        /// no acknowledgements, no retention, no replay. For tests against such a server.</summary>
        internal bool UnacknowledgedConnect { get; set; }

        internal Settings Copy()
        {
            Settings copy = (Settings)MemberwiseClone();
            if (copy.Revision != ProtocolRevision.Three && copy.Revision != ProtocolRevision.Four)
                throw new ArgumentOutOfRangeException("Revision", Revision, "Three or Four");
            Check(KeepAliveInterval, "KeepAliveInterval");
            Check(ConnectTimeout, "ConnectTimeout");
            Check(HandshakeTimeout, "HandshakeTimeout");
            Check(ServerSilenceTimeout, "ServerSilenceTimeout");
            Check(UdpRetryInterval, "UdpRetryInterval");
            Check(ReconnectDelay, "ReconnectDelay");
            return copy;
        }

        private static void Check(TimeSpan time, string name)
        {
            if (time < TimeSpan.Zero || time.TotalMilliseconds > uint.MaxValue)
                throw new ArgumentOutOfRangeException(name, time, "a time from zero to 49 days");
        }
    }
}
