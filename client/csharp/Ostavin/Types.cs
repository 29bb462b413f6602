// The protocol's numbers as C# types: distinct ID types, results, states, reasons and settings.
using System;
using System.Runtime.InteropServices;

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
            return Marshal.PtrToStringAnsi(Native.ostavin_result_name((int)result));
        }

        /// <summary>A short English text, e.g. "handshake timed out".</summary>
        public static string Text(this DisconnectReason reason)
        {
            return Marshal.PtrToStringAnsi(Native.ostavin_disconnect_reason_name((int)reason));
        }

        /// <summary>A short English text, e.g. "slow receiver".</summary>
        public static string Text(this ServerReason reason)
        {
            return Marshal.PtrToStringAnsi(Native.ostavin_server_reason_name((int)reason));
        }
    }

    /// <summary>How a client behaves; a new one holds the library's defaults. A zero time-out is
    /// none.</summary>
    public sealed class Settings
    {
        /// <summary>2 s: the server drops a client after 6 s without a keep-alive.</summary>
        public TimeSpan KeepAliveInterval { get; set; }
        public TimeSpan ConnectTimeout { get; set; }          // 5 s
        public TimeSpan HandshakeTimeout { get; set; }        // 5 s
        /// <summary>10 s: the server's heartbeat comes every 3 s.</summary>
        public TimeSpan ServerSilenceTimeout { get; set; }
        public TimeSpan UdpRetryInterval { get; set; }        // 250 ms between UDP registration attempts
        public uint UdpAttempts { get; set; }                 // 20
        public ulong MaxQueuedBytes { get; set; }             // 1 MiB may wait for a server that does not read
        public ProtocolRevision Revision { get; set; }       // Four
        /// <summary>Connect again by itself after a lost connection and take the session back
        /// (Reconnecting, then Resumed, or SessionLost and Connected, or Disconnected after the last
        /// attempt). Off by default.</summary>
        public bool Reconnect { get; set; }
        public uint ReconnectAttempts { get; set; }           // 10
        public TimeSpan ReconnectDelay { get; set; }          // 1 s after a failed attempt

        public Settings()
        {
            Native.Settings native = Defaults();
            KeepAliveInterval = TimeSpan.FromMilliseconds(native.KeepAliveIntervalMs);
            ConnectTimeout = TimeSpan.FromMilliseconds(native.ConnectTimeoutMs);
            HandshakeTimeout = TimeSpan.FromMilliseconds(native.HandshakeTimeoutMs);
            ServerSilenceTimeout = TimeSpan.FromMilliseconds(native.ServerSilenceTimeoutMs);
            UdpRetryInterval = TimeSpan.FromMilliseconds(native.UdpRetryIntervalMs);
            UdpAttempts = native.UdpAttempts;
            MaxQueuedBytes = native.MaxQueuedBytes;
            Revision = (ProtocolRevision)native.Revision;
            Reconnect = native.Reconnect != 0;
            ReconnectAttempts = native.ReconnectAttempts;
            ReconnectDelay = TimeSpan.FromMilliseconds(native.ReconnectDelayMs);
        }

        internal Native.Settings ToNative()
        {
            Native.Settings native = Defaults();
            native.KeepAliveIntervalMs = Milliseconds(KeepAliveInterval, "KeepAliveInterval");
            native.ConnectTimeoutMs = Milliseconds(ConnectTimeout, "ConnectTimeout");
            native.HandshakeTimeoutMs = Milliseconds(HandshakeTimeout, "HandshakeTimeout");
            native.ServerSilenceTimeoutMs = Milliseconds(ServerSilenceTimeout, "ServerSilenceTimeout");
            native.UdpRetryIntervalMs = Milliseconds(UdpRetryInterval, "UdpRetryInterval");
            native.UdpAttempts = UdpAttempts;
            native.MaxQueuedBytes = MaxQueuedBytes;
            if (Revision != ProtocolRevision.Three && Revision != ProtocolRevision.Four)
                throw new ArgumentOutOfRangeException("Revision", Revision, "Three or Four");
            native.Revision = (uint)Revision;
            native.Reconnect = Reconnect ? 1u : 0u;
            native.ReconnectAttempts = ReconnectAttempts;
            native.ReconnectDelayMs = Milliseconds(ReconnectDelay, "ReconnectDelay");
            return native;
        }

        private static Native.Settings Defaults()
        {
            Native.Settings native = new Native.Settings();
            Native.ostavin_settings_default(ref native, (UIntPtr)Marshal.SizeOf(typeof(Native.Settings)));
            return native;
        }

        private static uint Milliseconds(TimeSpan time, string name)
        {
            if (time < TimeSpan.Zero || time.TotalMilliseconds > uint.MaxValue)
                throw new ArgumentOutOfRangeException(name, time, "a time from zero to 49 days");
            return (uint)time.TotalMilliseconds;
        }
    }
}
