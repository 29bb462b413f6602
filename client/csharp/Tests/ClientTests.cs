// The C# binding against a real server: each test starts its own (ostavin-test-server).
//   mono ostavin-csharp-tests.exe [TEST]    one test, or all of them
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using Ostavin;

static class ClientTests
{
    const string Banner = "Ostavin server build 7 (Linux/ARMv6)";

    static void WithServer(Action<TestServer, List<Peer>> test, int maxPeers = 0)
    {
        List<Peer> peers = new List<Peer>();
        using (TestServer server = new TestServer(maxPeers))
        {
            try
            {
                test(server, peers);
            }
            finally
            {
                foreach (Peer peer in peers)
                    peer.Dispose();
            }
        }
    }

    static void Session()
    {
        WithServer((server, peers) =>
        {
            Peer ann = new Peer();
            peers.Add(ann);
            Expect.Equal(ClientState.Idle, ann.Client.State);
            Expect.Equal(Result.Ok, ann.Client.Connect("127.0.0.1", server.Port));
            Expect.Equal(Result.AlreadyConnected, ann.Client.Connect("127.0.0.1", server.Port));
            Expect.Equal(Result.Ok, ann.Client.SetName("ann")); // queued behind the handshake
            Expect.Equal(Result.Ok, ann.Client.JoinChannel("lobby"));
            Expect.Equal(Result.Ok, ann.Client.JoinChannel("quiz", ChannelFlags.Hidden));
            Connected connected = (Connected)ann.Next();
            Expect.Equal(new PeerId(0), connected.PeerId);
            Expect.Equal(Banner, connected.Banner);
            Expect.Equal(ClientState.Connected, ann.Client.State);
            Expect.Equal("NameSet \"ann\"", ann.NextText());
            Expect.Equal("ChannelJoined channel=0 name=\"lobby\" created=1 members=[]", ann.NextText());
            Expect.Equal("ChannelJoined channel=1 name=\"quiz\" created=1 members=[]", ann.NextText());

            Peer bob = Peer.Connect(peers, server, "bob");
            bob.Client.JoinChannel("lobby");
            ChannelJoined joined = (ChannelJoined)bob.Next();
            Expect.Equal(new ChannelId(0), joined.ChannelId);
            Expect.Equal(1, joined.Members.Count);
            Expect.Equal(new PeerId(0), joined.Members[0].PeerId);
            Expect.Equal("ann", joined.Members[0].Name);
            Expect.True(joined.Members[0].Master, "ann is master");
            Expect.Equal("MemberUpdate channel=0 peer=1 name=\"bob\" master=0 joined", ann.NextText());

            bob.Client.RequestChannelList(); // the hidden channel is left out
            Expect.Equal("ChannelList [lobby:2]", bob.NextText());
            bob.Client.SetName("ann");
            Expect.Equal("RequestRefused SetName subject=\"ann\" error=\"Name already taken in channel lobby\"",
                         bob.NextText());
            bob.Client.SetName("robert");
            Expect.Equal("NameSet \"robert\"", bob.NextText());
            Expect.Equal("MemberUpdate channel=0 peer=1 name=\"robert\" master=0 renamed", ann.NextText());
            Expect.Equal(Result.Ok, bob.Client.LeaveChannel(new ChannelId(0)));
            Expect.Equal("ChannelLeft channel=0", bob.NextText());
            Expect.Equal("MemberLeft channel=0 peer=1", ann.NextText());

            // Every connection ends with one Disconnected that says why.
            Expect.Equal(Result.Ok, ann.Client.Finish());
            Expect.Equal(ClientState.Finishing, ann.Client.State);
            Expect.Equal(Result.Finishing, ann.Client.SendChannelMessage(new ChannelId(0), "late"));
            Disconnected end = ann.WaitFor<Disconnected>();
            Expect.Equal(DisconnectReason.Finished, end.Reason);
            Expect.Equal("finished", end.Reason.Text());
            bob.Client.Disconnect();
            Expect.Equal("Disconnected disconnected by the client", bob.NextText());
            Expect.Equal("nothing", bob.NextText(100));
            Expect.Equal(Result.NotConnected, bob.Client.SendChannelMessage(new ChannelId(0), "gone"));
        });
    }

    static void Messages()
    {
        WithServer((server, peers) =>
        {
            Peer ann = Peer.Connect(peers, server, "ann", "lobby");
            Peer bob = Peer.Connect(peers, server, "bob", "lobby");
            ann.WaitFor<MemberUpdate>();
            ChannelId lobby = new ChannelId(0);

            Expect.Equal(Result.Ok, ann.Client.SendChannelMessage(lobby, "hello bob", new Tag(7)));
            ann.Client.Flush();
            ChannelMessage chat = (ChannelMessage)bob.Next();
            Expect.Equal("ChannelMessage tcp tag=7 channel=0 sender=0 data=\"hello bob\"", chat.ToString());
            Expect.Equal(new PeerId(0), chat.SenderId);
            Expect.Equal(new Tag(7), chat.Tag);
            byte[] binary = { 0, 1, 0xFF, 0, (byte)'x' };
            Expect.Equal(Result.Ok, bob.Client.SendPeerMessage(lobby, new PeerId(0), binary, new Tag(3)));
            bob.Client.Flush();
            PeerMessage whisper = (PeerMessage)ann.Next();
            Expect.True(whisper.Data.SequenceEqual(binary), "the bytes arrive unchanged");
            Expect.Equal(new PeerId(1), whisper.SenderId);
            Expect.Equal(Transport.Tcp, whisper.Transport);

            Expect.Equal(Result.UdpNotRegistered, ann.Client.SendChannelDatagram(lobby, binary));
            Expect.Equal(Result.Ok, ann.Client.RegisterUdp());
            Expect.Equal(Result.Ok, bob.Client.RegisterUdp());
            UdpRegistered registered = (UdpRegistered)ann.Next();
            Expect.Equal(new PeerId(0), registered.PeerId);
            Expect.Equal(4, registered.Token.Length);
            Expect.True(ann.Client.UdpRegistered, "registered");
            bob.WaitFor<UdpRegistered>();
            Expect.Equal(Result.Ok, ann.Client.SendChannelDatagram(lobby, Encoding.UTF8.GetBytes("at 1,2"), new Tag(5)));
            Expect.Equal("ChannelMessage udp tag=5 channel=0 sender=0 data=\"at 1,2\"", bob.NextText());
            Expect.Equal(Result.Ok, bob.Client.SendPeerDatagram(lobby, new PeerId(0), Encoding.UTF8.GetBytes("psst")));
            Expect.Equal("PeerMessage udp tag=0 channel=0 sender=1 data=\"psst\"", ann.NextText());

            // More events than the binding takes per call of the library come out of one poll, in
            // order, once they are all in the socket: 300 relayed messages of 2 + 5 + data bytes.
            List<string> sent = Enumerable.Range(0, 300).Select(i => "m" + i).ToList();
            foreach (string text in sent)
                bob.Client.SendChannelMessage(lobby, text);
            bob.Client.Flush();
            int relayed = sent.Sum(text => 2 + 5 + text.Length);
            Expect.True(Socket.WaitUntilWaiting(ann.Client.TcpDescriptor, relayed), "the messages arrived");
            List<string> received = ann.Client.Poll().OfType<ChannelMessage>().Select(m => m.Text).ToList();
            Expect.Equal(string.Join(",", sent), string.Join(",", received));
        });
    }

    static void ConnectRefused()
    {
        using (Peer client = new Peer())
        {
            Expect.Equal(Result.Ok, client.Client.Connect("127.0.0.1", TestServer.ClosedPort()));
            Disconnected end = (Disconnected)client.Next();
            Expect.Equal(DisconnectReason.ConnectionRefused, end.Reason);
            Expect.Equal(111, end.SystemError); // ECONNREFUSED
            Expect.Equal(ClientState.Idle, client.Client.State);
        }
    }

    static void ServerFull()
    {
        WithServer((server, peers) =>
        {
            Peer.Connect(peers, server);
            Peer late = new Peer();
            peers.Add(late);
            late.Client.Connect("127.0.0.1", server.Port);
            Expect.Equal("ConnectRefused \"Server is full\"", late.NextText());
            Expect.Equal("Disconnected refused by the server", late.NextText());
        }, maxPeers: 1);
    }

    static void HandshakeTimeout()
    {
        WithServer((server, peers) =>
        {
            server.Command("pause"); // the kernel still accepts the connection; nothing answers
            Settings quick = new Settings();
            quick.HandshakeTimeout = TimeSpan.FromMilliseconds(300);
            Peer client = new Peer(quick);
            peers.Add(client);
            client.Client.Connect("127.0.0.1", server.Port);
            Expect.Equal("Disconnected handshake timed out", client.NextText(5000));
            server.Command("resume");
        });
    }

    static void NameTaken()
    {
        WithServer((server, peers) =>
        {
            Peer.Connect(peers, server, "ann", "lobby");
            Peer other = Peer.Connect(peers, server, "ann");
            other.Client.JoinChannel("lobby");
            RequestRefused refused = (RequestRefused)other.Next();
            Expect.Equal(Request.JoinChannel, refused.Request);
            Expect.Equal("lobby", refused.Subject);
            Expect.Equal("Name already taken", refused.Error);
        });
    }

    static void MessageTooLarge()
    {
        WithServer((server, peers) =>
        {
            Peer ann = Peer.Connect(peers, server, "ann", "lobby");
            Peer bob = Peer.Connect(peers, server, "bob", "lobby");
            ann.WaitFor<MemberUpdate>();
            ChannelId lobby = new ChannelId(0);
            Expect.Equal(Result.TooLarge, ann.Client.SendChannelMessage(lobby, new byte[Client.MaxChannelMessage + 1]));
            Expect.Equal(Result.TooLarge, ann.Client.SendPeerMessage(lobby, new PeerId(1), new byte[Client.MaxPeerMessage + 1]));
            Expect.Equal(0UL, ann.Client.QueuedBytes);
            Expect.Equal("too large", Result.TooLarge.Text());
            Expect.Equal(Result.Ok, ann.Client.SendChannelMessage(lobby, new byte[Client.MaxChannelMessage]));
            Event received = null;
            for (int i = 0; i < 300 && received == null; ++i) // the message may take several sends to leave
            {
                ann.Client.Flush();
                received = bob.Next(10);
            }
            Expect.Equal(Client.MaxChannelMessage, ((ChannelMessage)received).Data.Length);
        });
    }

    static void UdpBeforeRegistration()
    {
        WithServer((server, peers) =>
        {
            Peer ann = Peer.Connect(peers, server, "ann", "lobby");
            ChannelId lobby = new ChannelId(0);
            Expect.Equal(Result.UdpNotRegistered, ann.Client.SendChannelDatagram(lobby, new byte[3]));
            Expect.Equal(Result.UdpNotRegistered, ann.Client.SendPeerDatagram(lobby, new PeerId(0), new byte[3]));
            Expect.Equal(Result.Ok, ann.Client.RegisterUdp());
            Expect.Equal(Result.UdpNotRegistered, ann.Client.SendChannelDatagram(lobby, new byte[3])); // no reply yet
            ann.WaitFor<UdpRegistered>();
            Expect.Equal(Result.Ok, ann.Client.SendChannelDatagram(lobby, new byte[3]));
            Expect.Equal(Result.TooLarge, ann.Client.SendChannelDatagram(lobby, new byte[Client.MaxChannelDatagram + 1]));
        });
    }

    static void Misuse()
    {
        Client closed = new Client();
        closed.Dispose();
        Expect.True(closed.IsDisposed, "disposed");
        closed.Dispose(); // twice is fine
        Expect.Throws<ObjectDisposedException>(() => closed.Poll());
        Expect.Throws<ObjectDisposedException>(() => closed.Connect("127.0.0.1", 1));
        using (Client client = new Client())
        {
            Expect.Throws<ArgumentNullException>(() => client.Connect(null, 1));
            Expect.Throws<ArgumentNullException>(() => client.SetName(null));
            Expect.Throws<ArgumentNullException>(() => client.SendChannelMessage(new ChannelId(0), (byte[])null));
            Expect.Throws<ArgumentNullException>(() => client.Poll(null));
            Expect.Equal(Result.UnknownHost, client.Connect("", 1));
            Expect.Equal(Result.NotConnected, client.SendChannelMessage(new ChannelId(0), "hi"));
        }
        Settings negative = new Settings();
        negative.ConnectTimeout = TimeSpan.FromSeconds(-1);
        Expect.Throws<ArgumentOutOfRangeException>(() => new Client(negative));
        Expect.Throws<ArgumentNullException>(() => new Client(null));
    }

    static void SettingsDefaults()
    {
        Settings defaults = new Settings();
        Expect.Equal(TimeSpan.FromSeconds(2), defaults.KeepAliveInterval);
        Expect.Equal(TimeSpan.FromSeconds(5), defaults.ConnectTimeout);
        Expect.Equal(TimeSpan.FromSeconds(5), defaults.HandshakeTimeout);
        Expect.Equal(TimeSpan.FromSeconds(10), defaults.ServerSilenceTimeout);
        Expect.Equal(TimeSpan.FromMilliseconds(250), defaults.UdpRetryInterval);
        Expect.Equal(20u, defaults.UdpAttempts);
        Expect.Equal(1UL << 20, defaults.MaxQueuedBytes);
        // A small queue: the handshake and what follows wait there until the connection fails.
        Settings small = new Settings();
        small.MaxQueuedBytes = 100;
        using (Client client = new Client(small))
        {
            Expect.Equal(Result.Ok, client.Connect("127.0.0.1", TestServer.ClosedPort()));
            Expect.Equal(Result.Ok, client.SendChannelMessage(new ChannelId(0), new byte[60]));
            Expect.Equal(Result.QueueFull, client.SendChannelMessage(new ChannelId(0), new byte[60]));
        }
    }

    static byte[] Frame(byte type, params byte[] payload)
    {
        return new byte[] { type, (byte)payload.Length }.Concat(payload).ToArray();
    }

    static readonly byte[] SessionKey = Enumerable.Range(0xA0, 16).Select(b => (byte)b).ToArray();

    // The Connect answer of revision 4: status 1 a new session, 2 taken back.
    static byte[] Answer(byte status, byte peer)
    {
        return Frame(0x00, new byte[] { 0, status, peer, 0 }.Concat(SessionKey).Concat(Encoding.ASCII.GetBytes("b4")).ToArray());
    }

    static byte[] Closing(byte reason, string text)
    {
        return Frame(0xC0, new byte[] { reason }.Concat(Encoding.ASCII.GetBytes(text)).ToArray());
    }

    // Takes the client's next connection on the stand-in server and checks the key its opening
    // presents.
    static TcpClient Opening(TcpListener listener, Peer peer, byte[] key)
    {
        Stopwatch waited = Stopwatch.StartNew();
        while (!listener.Pending() && waited.ElapsedMilliseconds < 2000)
            peer.Next(5);
        TcpClient connection = listener.AcceptTcpClient();
        connection.GetStream().ReadTimeout = 2000;
        Expect.Equal("nothing", peer.NextText(30)); // the client sends its opening meanwhile
        byte[] opening = new byte[33];
        for (int read = 0; read < opening.Length;)
            read += connection.GetStream().Read(opening, read, opening.Length - read);
        byte[] head = new byte[] { 0, 0, 0x0B, 0 }.Concat(Encoding.ASCII.GetBytes("revision 4")).Concat(new byte[] { 0, 0x11, 0 }).ToArray();
        Expect.True(opening.Take(17).SequenceEqual(head), "the handshake and the Connect request");
        Expect.True(opening.Skip(17).SequenceEqual(key), "the key the opening presents");
        return connection;
    }

    static void Send(TcpClient connection, byte[] bytes) { connection.GetStream().Write(bytes, 0, bytes.Length); }

    // Revision 4 and automatic reconnection against a stand-in server that plays the bytes: the
    // session key, a session taken back, one lost, and the server's reason on Disconnected.
    static void Reconnect()
    {
        Settings settings = new Settings();
        Expect.Equal(ProtocolRevision.Four, settings.Revision);
        Expect.Equal(false, settings.Reconnect);
        Expect.Equal(10u, settings.ReconnectAttempts);
        Expect.Equal(TimeSpan.FromSeconds(1), settings.ReconnectDelay);
        settings.Reconnect = true;
        byte[] noKey = new byte[16];
        TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        try
        {
            using (Peer peer = new Peer(settings))
            {
                Expect.Equal(Result.Ok, peer.Client.Connect("127.0.0.1", (ushort)((IPEndPoint)listener.LocalEndpoint).Port));
                TcpClient connection = Opening(listener, peer, noKey);
                Send(connection, Answer(1, 2));
                Connected connected = (Connected)peer.Next();
                Expect.Equal(new PeerId(2), connected.PeerId);
                Expect.True(connected.SessionKey.SequenceEqual(SessionKey), "the session key");
                Expect.Equal(ProtocolRevision.Four, peer.Client.Revision);
                Send(connection, Frame(0x00, 2, 1, 1, 5, (byte)'l', (byte)'o', (byte)'b', (byte)'b', (byte)'y', 4, 0));
                Expect.Equal("ChannelJoined channel=4 name=\"lobby\" created=1 members=[]", peer.NextText());

                connection.Close();
                Expect.Equal("Reconnecting attempt=1 after: Disconnected closed by the server", peer.NextText());
                Expect.Equal(ClientState.Reconnecting, peer.Client.State);
                Expect.Equal(Result.Reconnecting, peer.Client.SetName("x"));
                connection = Opening(listener, peer, SessionKey);
                Send(connection, Answer(2, 2).Concat(Frame(0x00, 2, 3, 5, (byte)'l', (byte)'o', (byte)'b', (byte)'b',
                                                           (byte)'y', 4, 0, 2, 0, 1, 3, (byte)'a', (byte)'n', (byte)'n')).ToArray());
                Expect.Equal("ChannelState channel=4 name=\"lobby\" members=[2:ann(master)]", peer.NextText());
                Expect.Equal("Resumed peer=2 name=\"ann\"", peer.NextText());
                Expect.Equal(ClientState.Connected, peer.Client.State);

                Send(connection, Closing(7, "Shutting down"));
                Expect.Equal("Reconnecting attempt=1 after: Disconnected closed by the server (server: shutting down)",
                             peer.NextText());
                connection = Opening(listener, peer, noKey);
                Send(connection, Answer(1, 3));
                Expect.Equal("SessionLost shutting down", peer.NextText());
                Expect.Equal(new PeerId(3), ((Connected)peer.Next()).PeerId);

                Send(connection, Closing(6, "Taken over"));
                Disconnected end = (Disconnected)peer.Next();
                Expect.Equal(DisconnectReason.ClosedByServer, end.Reason);
                Expect.Equal(ServerReason.TakenOver, end.ServerReason);
                Expect.Equal("Taken over", end.ServerText);
                Expect.Equal("taken over", end.ServerReason.Text());
                Expect.Equal(ClientState.Idle, peer.Client.State);
                connection.Close();
            }
        }
        finally
        {
            listener.Stop();
        }
    }

    public static int Main(string[] arguments)
    {
        return Runner.Run(arguments, new List<KeyValuePair<string, Action>> {
            new KeyValuePair<string, Action>("session", Session),
            new KeyValuePair<string, Action>("messages", Messages),
            new KeyValuePair<string, Action>("connect_refused", ConnectRefused),
            new KeyValuePair<string, Action>("server_full", ServerFull),
            new KeyValuePair<string, Action>("handshake_timeout", HandshakeTimeout),
            new KeyValuePair<string, Action>("name_taken", NameTaken),
            new KeyValuePair<string, Action>("message_too_large", MessageTooLarge),
            new KeyValuePair<string, Action>("udp_before_registration", UdpBeforeRegistration),
            new KeyValuePair<string, Action>("misuse", Misuse),
            new KeyValuePair<string, Action>("settings", SettingsDefaults),
            new KeyValuePair<string, Action>("reconnect", Reconnect),
        });
    }
}
