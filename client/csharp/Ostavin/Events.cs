// What Client.Poll reports: one class per kind of event. Names and texts are strings decoded from
// UTF-8 and stay valid. Channel and peer messages (and heartbeats) are the exception, so that a
// steady stream of them allocates nothing: the client reuses their objects, and their Data views
// the client's receive buffer, until the next Poll, Connect or Disconnect. Copy what must live
// longer (Data.ToArray(), Text). ToString gives a one-line description, as in logs and tests.
using System;
using System.Collections.Generic;
using System.Text;

namespace Ostavin
{
    public abstract class Event
    {
        internal static string Quoted(string text)
        {
            return "\"" + text + "\"";
        }
    }

    /// <summary>The server admitted the client.</summary>
    public sealed class Connected : Event
    {
        public PeerId PeerId { get; private set; } // this client's ID
        public string Banner { get; private set; } // e.g. "Ostavin server build 7 (Linux/ARMv6)"
        /// <summary>Revision 4: the 16 bytes that take the session back; empty under revision 3.</summary>
        public byte[] SessionKey { get; private set; }
        public Connected(PeerId peerId, string banner) : this(peerId, banner, new byte[0]) { }
        public Connected(PeerId peerId, string banner, byte[] sessionKey)
        {
            PeerId = peerId;
            Banner = banner;
            SessionKey = sessionKey;
        }
        public override string ToString() { return "Connected peer=" + PeerId + " banner=" + Quoted(Banner); }
    }

    /// <summary>The server refused the handshake; Disconnected follows.</summary>
    public sealed class ConnectRefused : Event
    {
        public string Reason { get; private set; } // e.g. "Server is full"
        public ConnectRefused(string reason) { Reason = reason; }
        public override string ToString() { return "ConnectRefused " + Quoted(Reason); }
    }

    public sealed class NameSet : Event
    {
        public string Name { get; private set; } // the name now in force
        public NameSet(string name) { Name = name; }
        public override string ToString() { return "NameSet " + Quoted(Name); }
    }

    /// <summary>A member of a channel the client has just joined.</summary>
    public sealed class Member
    {
        public PeerId PeerId { get; private set; }
        public string Name { get; private set; }
        public bool Master { get; private set; }
        public Member(PeerId peerId, string name, bool master) { PeerId = peerId; Name = name; Master = master; }
        public override string ToString() { return PeerId + ":" + Name + (Master ? "(master)" : ""); }
    }

    public sealed class ChannelJoined : Event
    {
        public ChannelId ChannelId { get; private set; }
        public string ChannelName { get; private set; }
        public bool Created { get; private set; } // the client created it: its master and only member
        public IList<Member> Members { get; private set; } // members before the client, in join order
        public ChannelJoined(ChannelId channelId, string channelName, bool created, IList<Member> members)
        {
            ChannelId = channelId;
            ChannelName = channelName;
            Created = created;
            Members = members;
        }
        public override string ToString()
        {
            return "ChannelJoined channel=" + ChannelId + " name=" + Quoted(ChannelName) + " created=" + (Created ? 1 : 0) +
                   " members=[" + string.Join(" ", Members) + "]";
        }
    }

    /// <summary>The client left the channel at its own request (or, after a resume, the channel is
    /// gone).</summary>
    public sealed class ChannelLeft : Event
    {
        public ChannelId ChannelId { get; private set; }
        public string ChannelName { get; private set; } // as the client knew it
        public ChannelLeft(ChannelId channelId, string channelName = "") { ChannelId = channelId; ChannelName = channelName; }
        public override string ToString() { return "ChannelLeft channel=" + ChannelId; }
    }

    /// <summary>A closed-on-leave channel was destroyed under the client: its master left. The
    /// client is no longer in it.</summary>
    public sealed class ChannelClosed : Event
    {
        public ChannelId ChannelId { get; private set; }
        public string ChannelName { get; private set; } // as the client knew it
        public ChannelClosed(ChannelId channelId, string channelName = "") { ChannelId = channelId; ChannelName = channelName; }
        public override string ToString() { return "ChannelClosed channel=" + ChannelId; }
    }

    public sealed class ChannelSummary
    {
        public string Name { get; private set; } // join a listed channel by its name
        public int MemberCount { get; private set; }
        public ChannelSummary(string name, int memberCount) { Name = name; MemberCount = memberCount; }
        public override string ToString() { return Name + ":" + MemberCount; }
    }

    /// <summary>The visible channels, in creation order.</summary>
    public sealed class ChannelList : Event
    {
        public IList<ChannelSummary> Channels { get; private set; }
        public ChannelList(IList<ChannelSummary> channels) { Channels = channels; }
        public override string ToString() { return "ChannelList [" + string.Join(" ", Channels) + "]"; }
    }

    public sealed class RequestRefused : Event
    {
        public Request Request { get; private set; }
        public string Subject { get; private set; } // the name or channel name asked for
        public string Error { get; private set; }   // the server's text, e.g. "Name already taken"
        public RequestRefused(Request request, string subject, string error)
        {
            Request = request;
            Subject = subject;
            Error = error;
        }
        public override string ToString()
        {
            return "RequestRefused " + Request + " subject=" + Quoted(Subject) + " error=" + Quoted(Error);
        }
    }

    /// <summary>A member joined one of the client's channels, or took a new name.</summary>
    public sealed class MemberUpdate : Event
    {
        public ChannelId ChannelId { get; private set; }
        public PeerId PeerId { get; private set; }
        public string Name { get; private set; }
        public bool Master { get; private set; }
        public bool Joined { get; private set; } // new in the channel; false: a known member renamed
        public MemberUpdate(ChannelId channelId, PeerId peerId, string name, bool master, bool joined)
        {
            ChannelId = channelId;
            PeerId = peerId;
            Name = name;
            Master = master;
            Joined = joined;
        }
        public override string ToString()
        {
            return "MemberUpdate channel=" + ChannelId + " peer=" + PeerId + " name=" + Quoted(Name) + " master=" +
                   (Master ? 1 : 0) + (Joined ? " joined" : " renamed");
        }
    }

    public sealed class MemberLeft : Event
    {
        public ChannelId ChannelId { get; private set; }
        public PeerId PeerId { get; private set; }
        public string Name { get; private set; } // as the client knew it; empty for a member it did not know
        public MemberLeft(ChannelId channelId, PeerId peerId, string name = "")
        {
            ChannelId = channelId;
            PeerId = peerId;
            Name = name;
        }
        public override string ToString() { return "MemberLeft channel=" + ChannelId + " peer=" + PeerId; }
    }

    /// <summary>The master of a channel left and, by the server's rule, the member that joined
    /// earliest of those remaining is master now (MemberLeft came just before).</summary>
    public sealed class MasterChanged : Event
    {
        public ChannelId ChannelId { get; private set; }
        public PeerId PeerId { get; private set; } // the new master, possibly this client
        public string Name { get; private set; }
        public MasterChanged(ChannelId channelId, PeerId peerId, string name = "")
        {
            ChannelId = channelId;
            PeerId = peerId;
            Name = name;
        }
        public override string ToString() { return "MasterChanged channel=" + ChannelId + " peer=" + PeerId; }
    }

    /// <summary>A channel or peer message, relayed over TCP or UDP. The client reuses the object
    /// and the bytes Data views: both are valid until the next Poll.</summary>
    public abstract class Message : Event
    {
        public ChannelId ChannelId { get; private set; }
        public PeerId SenderId { get; private set; }
        /// <summary>The data, a view into the client's buffer until the next Poll.</summary>
        public ReadOnlyMemory<byte> Data { get; private set; }
        public Tag Tag { get; private set; }
        public Transport Transport { get; private set; }
        public byte LowBits { get; private set; } // low four bits of the type byte, as the sender chose them
        /// <summary>The data as UTF-8 text (a new string each time).</summary>
        public string Text { get { return Encoding.UTF8.GetString(Data.Span); } }

        protected Message(ChannelId channelId, PeerId senderId, ReadOnlyMemory<byte> data, Tag tag, Transport transport,
                          byte lowBits)
        {
            Set(channelId, senderId, data, tag, transport, lowBits);
        }

        internal void Set(ChannelId channelId, PeerId senderId, ReadOnlyMemory<byte> data, Tag tag, Transport transport,
                          byte lowBits)
        {
            ChannelId = channelId;
            SenderId = senderId;
            Data = data;
            Tag = tag;
            Transport = transport;
            LowBits = lowBits;
        }

        public override string ToString()
        {
            return GetType().Name + " " + (Transport == Transport.Tcp ? "tcp" : "udp") + " tag=" + Tag + " channel=" +
                   ChannelId + " sender=" + SenderId + " data=" + Quoted(Text);
        }
    }

    /// <summary>Relayed to the whole channel.</summary>
    public sealed class ChannelMessage : Message
    {
        public ChannelMessage(ChannelId channelId, PeerId senderId, ReadOnlyMemory<byte> data, Tag tag,
                              Transport transport, byte lowBits)
            : base(channelId, senderId, data, tag, transport, lowBits) { }
    }

    /// <summary>Relayed to this client alone; ChannelId is the channel the sender named.</summary>
    public sealed class PeerMessage : Message
    {
        public PeerMessage(ChannelId channelId, PeerId senderId, ReadOnlyMemory<byte> data, Tag tag, Transport transport,
                           byte lowBits)
            : base(channelId, senderId, data, tag, transport, lowBits) { }
    }

    /// <summary>The server's sign of life, every 3 seconds.</summary>
    public sealed class Heartbeat : Event
    {
        public override string ToString() { return "Heartbeat"; }
    }

    /// <summary>Datagrams can now be sent and received.</summary>
    public sealed class UdpRegistered : Event
    {
        public PeerId PeerId { get; private set; }
        public byte[] Token { get; private set; }
        public UdpRegistered(PeerId peerId, byte[] token) { PeerId = peerId; Token = token; }
        public override string ToString() { return "UdpRegistered peer=" + PeerId; }
    }

    /// <summary>No registration reply came after every attempt.</summary>
    public sealed class UdpUnavailable : Event
    {
        public override string ToString() { return "UdpUnavailable"; }
    }

    /// <summary>Something the client cannot read; never fatal.</summary>
    public sealed class UnknownMessage : Event
    {
        public Transport Transport { get; private set; }
        public byte Type { get; private set; }
        public byte[] Payload { get; private set; } // for TCP the payload, for UDP the whole datagram
        public UnknownMessage(Transport transport, byte type, byte[] payload)
        {
            Transport = transport;
            Type = type;
            Payload = payload;
        }
        public override string ToString() { return "UnknownMessage type=" + Type + " bytes=" + Payload.Length; }
    }

    /// <summary>The last event of every connection.</summary>
    public sealed class Disconnected : Event
    {
        public DisconnectReason Reason { get; private set; }
        public int SystemError { get; private set; } // errno value when the system reported one, else 0
        /// <summary>What a revision-4 server said as it closed (ClosedByServer, Refused); None
        /// otherwise.</summary>
        public ServerReason ServerReason { get; private set; }
        public string ServerText { get; private set; } // the server's own words, e.g. "Slow receiver"
        public Disconnected(DisconnectReason reason, int systemError) : this(reason, systemError, ServerReason.None, "") { }
        public Disconnected(DisconnectReason reason, int systemError, ServerReason serverReason, string serverText)
        {
            Reason = reason;
            SystemError = systemError;
            ServerReason = serverReason;
            ServerText = serverText;
        }
        public override string ToString() { return "Disconnected " + Reason.Text(); }
    }

    /// <summary>Settings.Reconnect: the connection was lost and an attempt to make it again starts.</summary>
    public sealed class Reconnecting : Event
    {
        public int Attempt { get; private set; }         // 1 for the first attempt after the loss
        public Disconnected Cause { get; private set; }  // why the lost connection, or the attempt before, ended
        public Reconnecting(int attempt, Disconnected cause) { Attempt = attempt; Cause = cause; }
        public override string ToString()
        {
            string server = Cause.ServerReason == ServerReason.None ? "" : " (server: " + Cause.ServerReason.Text() + ")";
            return "Reconnecting attempt=" + Attempt + " after: " + Cause + server;
        }
    }

    /// <summary>Settings.Reconnect: the server took the session back; the peer ID, name and channels
    /// are what they were (ChannelState and ChannelLeft came first). With acknowledgements (revision 4,
    /// the default) the server sent again what the lost connection did not bring, and the client sent
    /// again what the server had not taken: nothing was lost unless MayHaveMissed says so.</summary>
    public sealed class Resumed : Event
    {
        public PeerId PeerId { get; private set; }
        public string Name { get; private set; } // the name the session kept; empty when it had none
        /// <summary>The server dropped this many messages (and bytes) meant for the client, past its
        /// retention; 0 when it kept them all.</summary>
        public long MissedMessages { get; private set; }
        public long MissedBytes { get; private set; }
        /// <summary>Sends of this client may be lost: its own retention overflowed, or the server
        /// does not acknowledge (an older server: nothing is sent again).</summary>
        public bool SendsMayBeLost { get; private set; }
        /// <summary>Something meant for either side may be lost.</summary>
        public bool MayHaveMissed { get { return MissedMessages > 0 || SendsMayBeLost; } }
        public Resumed(PeerId peerId, string name) : this(peerId, name, 0, 0, false) { }
        public Resumed(PeerId peerId, string name, long missedMessages, long missedBytes, bool sendsMayBeLost)
        {
            PeerId = peerId;
            Name = name;
            MissedMessages = missedMessages;
            MissedBytes = missedBytes;
            SendsMayBeLost = sendsMayBeLost;
        }
        public override string ToString()
        {
            return "Resumed peer=" + PeerId + " name=" + Quoted(Name) +
                   (MayHaveMissed ? " missed=" + MissedMessages + (SendsMayBeLost ? " sends-lost" : "") : "");
        }
    }

    /// <summary>Settings.Reconnect: the session is gone and Connected (as new) follows: set the name
    /// and join the channels again.</summary>
    public sealed class SessionLost : Event
    {
        public ServerReason Reason { get; private set; } // NoSuchSession, ShuttingDown, SlowReceiver; None from a revision-3 server
        public SessionLost(ServerReason reason) { Reason = reason; }
        public override string ToString() { return "SessionLost " + Reason.Text(); }
    }

    /// <summary>Before Resumed, a channel as it stands now; it replaces what the client knew of it.</summary>
    public sealed class ChannelState : Event
    {
        public ChannelId ChannelId { get; private set; }
        public string ChannelName { get; private set; }
        public IList<Member> Members { get; private set; } // every member in join order, this client included
        public ChannelState(ChannelId channelId, string channelName, IList<Member> members)
        {
            ChannelId = channelId;
            ChannelName = channelName;
            Members = members;
        }
        public override string ToString()
        {
            return "ChannelState channel=" + ChannelId + " name=" + Quoted(ChannelName) + " members=[" +
                   string.Join(" ", Members) + "]";
        }
    }
}
