// Every way a call or a connection can fail: results, refusals with the server's texts, sizes,
// time-outs on a clock the test moves, a server that breaks the protocol, and the reasons that
// end reconnecting.
using System;
using System.Collections.Generic;
using System.Linq;
using Ostavin;
using Xunit;
using static Ostavin.Tests.Bytes;

namespace Ostavin.Tests
{
    public class ErrorTests
    {
        private static readonly ChannelId Lobby = new ChannelId(0);

        [Fact]
        public void ResultsWithoutAConnectionAndMisuse()
        {
            using (Player idle = new Player(new Settings()))
            {
                Client client = idle.Client;
                Assert.Equal(Result.NotConnected, client.SetName("ann"));
                Assert.Equal(Result.NotConnected, client.JoinChannel("lobby"));
                Assert.Equal(Result.NotConnected, client.RequestChannelList());
                Assert.Equal(Result.NotConnected, client.SendChannelMessage(Lobby, "x"));
                Assert.Equal(Result.NotConnected, client.SendPeerDatagram(Lobby, new PeerId(1), new byte[1]));
                Assert.Equal(Result.NotConnected, client.RegisterUdp());
                Assert.Equal(Result.NotConnected, client.Finish());
                Assert.Equal(Result.NotConnected, client.SendKeepAlive());
                Assert.Equal(Result.UnknownHost, client.Connect("no-such-host.invalid", 1));
                Assert.Null(client.TimeUntilDue);
                Assert.Throws<ArgumentNullException>(() => client.SetName(null));
                Assert.Throws<ArgumentNullException>(() => client.SendChannelMessage(Lobby, (byte[])null));
                Assert.Throws<ArgumentNullException>(() => new Client(null));
                Assert.Throws<ArgumentOutOfRangeException>(() => new Client(new Settings { KeepAliveInterval = TimeSpan.FromSeconds(-1) }));

                Assert.Equal(Result.Ok, client.Connect("127.0.0.1", TestServer.ClosedPort()));
                Assert.Equal("Disconnected connection refused", idle.NextText());
                client.Dispose();
                Assert.True(client.IsDisposed);
                Assert.Throws<ObjectDisposedException>(() => client.Poll());
                Assert.Throws<ObjectDisposedException>(() => client.Connect("127.0.0.1", 1));
            }
        }

        [Fact]
        public void TextsAreTheLibrarys()
        {
            string[] results = Enum.GetValues(typeof(Result)).Cast<Result>().Select(r => r.Text()).ToArray();
            Assert.Equal(new[] { "ok", "not connected", "already connected", "finishing", "too large", "queue full",
                                 "UDP not registered", "unknown host", "system error", "reconnecting", "not in channel" },
                         results);
            string[] reasons = Enum.GetValues(typeof(DisconnectReason)).Cast<DisconnectReason>().Select(r => r.Text()).ToArray();
            Assert.Equal(new[] { "connection refused", "connection failed", "connection timed out", "handshake timed out",
                                 "refused by the server", "server silent", "closed by the server", "protocol error",
                                 "socket error", "disconnected by the client", "finished" },
                         reasons);
            string[] server = Enum.GetValues(typeof(ServerReason)).Cast<ServerReason>().Select(r => r.Text()).ToArray();
            Assert.Equal(new[] { "none", "timed out", "server full", "slow receiver", "message too large", "protocol error",
                                 "taken over", "shutting down", "no such session", "goodbye" },
                         server);
        }

        [Fact]
        public void ServerFullIsRefusedWithItsReason()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer(maxPeers: 1))
            {
                try
                {
                    Settings settings = server.Settings();
                    Player.Join(players, server.Port, settings, "ann");
                    Player late = new Player(settings, players);
                    late.Client.Connect("127.0.0.1", server.Port);
                    late.Expect("ConnectRefused \"Server is full\"");
                    Disconnected end = late.WaitFor<Disconnected>();
                    Assert.Equal(DisconnectReason.Refused, end.Reason);
                    Assert.Equal(ServerReason.ServerFull, end.ServerReason);
                    Assert.Equal("Server is full", end.ServerText);
                }
                finally
                {
                    players.ForEach(p => p.Dispose());
                }
            }
        }

        [Fact]
        public void RequestsRefusedWithTheServersTexts()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer())
            {
                try
                {
                    Settings settings = server.Settings();
                    Player nameless = new Player(settings, players);
                    nameless.Client.Connect("127.0.0.1", server.Port);
                    Assert.StartsWith("Connected", nameless.NextText());
                    nameless.Client.JoinChannel("lobby");
                    nameless.Expect("RequestRefused JoinChannel subject=\"lobby\" error=\"Set a name before joining a channel\"");
                    Player ann = Player.Join(players, server.Port, settings, "ann", "lobby");
                    string longName = new string('n', 256);
                    (Func<Result> request, string answer)[] cases =
                    {
                        (() => ann.Client.SetName(""), "RequestRefused SetName subject=\"\" error=\"Can't set a blank name\""),
                        (() => ann.Client.SetName(longName),
                         "RequestRefused SetName subject=\"" + longName.Substring(1) + "\" error=\"Name is too long\""),
                        (() => ann.Client.JoinChannel(""),
                         "RequestRefused JoinChannel subject=\"\" error=\"Can't join a channel with a blank name\""),
                        (() => ann.Client.JoinChannel("lobby"),
                         "RequestRefused JoinChannel subject=\"lobby\" error=\"You are in this channel already\""),
                    };
                    foreach (var (request, answer) in cases)
                    {
                        Assert.Equal(Result.Ok, request());
                        ann.Expect(answer);
                    }
                    Player other = Player.Join(players, server.Port, settings, "ann");
                    other.Client.JoinChannel("lobby");
                    other.Expect("RequestRefused JoinChannel subject=\"lobby\" error=\"Name already taken\"");
                    ann.ExpectNothing(50);
                }
                finally
                {
                    players.ForEach(p => p.Dispose());
                }
            }
        }

        [Fact]
        public void SizesAndTheQueueBound()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer())
            {
                try
                {
                    Settings settings = server.Settings();
                    Player ann = Player.Join(players, server.Port, settings, "ann", "lobby");
                    Player bob = Player.Join(players, server.Port, settings, "bob", "lobby");
                    ann.Expect("MemberUpdate channel=0 peer=1 name=\"bob\" master=0 joined");
                    Assert.Equal(Result.TooLarge, ann.Client.SendChannelMessage(Lobby, new byte[Client.MaxChannelMessage + 1]));
                    Assert.Equal(Result.TooLarge, ann.Client.SendPeerMessage(Lobby, new PeerId(1), new byte[Client.MaxPeerMessage + 1]));
                    Assert.Equal(Result.Ok, ann.Client.SendChannelMessage(Lobby, new byte[Client.MaxChannelMessage]));
                    Assert.Equal(Result.Ok, ann.Client.SendPeerMessage(Lobby, new PeerId(1), new byte[Client.MaxPeerMessage]));
                    Message largest = (Message)bob.Next();
                    Assert.Equal(Client.MaxChannelMessage, largest.Data.Length);
                    Assert.Equal(Client.MaxPeerMessage, ((Message)bob.Next()).Data.Length);

                    Assert.Equal(Result.Ok, ann.Client.RegisterUdp());
                    Assert.StartsWith("UdpRegistered", ann.NextText());
                    Assert.Equal(Result.TooLarge, ann.Client.SendChannelDatagram(Lobby, new byte[Client.MaxChannelDatagram + 1]));
                    Assert.Equal(Result.TooLarge, ann.Client.SendPeerDatagram(Lobby, new PeerId(1), new byte[Client.MaxPeerDatagram + 1]));

                    settings.MaxQueuedBytes = 1000;
                    Player small = Player.Join(players, server.Port, settings, "cy", "lobby");
                    Assert.Equal(Result.QueueFull, small.Client.SendChannelMessage(Lobby, new byte[1000]));
                    Assert.Equal(Result.Ok, small.Client.SendChannelMessage(Lobby, new byte[900]));
                }
                finally
                {
                    players.ForEach(p => p.Dispose());
                }
            }
        }

        [Fact]
        public void HandshakeAndSilenceTimeOutsOnTheClientsClock()
        {
            ManualClock clock = new ManualClock();
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings { Clock = clock.Read }))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    clock.Advance(4.9);
                    ann.ExpectNothing(50);
                    clock.Advance(0.1);
                    ann.Expect("Disconnected handshake timed out");
                }
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(Frame(0x00, Of(0, 1, 0, 0), new byte[24], Text(Banner)));
                    Assert.StartsWith("Connected", ann.NextText());
                    clock.Advance(9.9);
                    ann.ExpectNothing(50);
                    clock.Advance(0.1);
                    ann.Expect("Disconnected server silent");
                }
            }
        }

        [Fact]
        public void ConnectTimesOutWhenNoServerTakesTheConnection()
        {
            // A listener whose queue is full: the kernel drops further connection requests unanswered.
            System.Net.Sockets.Socket full = new System.Net.Sockets.Socket(System.Net.Sockets.SocketType.Stream,
                                                                           System.Net.Sockets.ProtocolType.Tcp);
            full.Bind(new System.Net.IPEndPoint(System.Net.IPAddress.Loopback, 0));
            full.Listen(0);
            int port = ((System.Net.IPEndPoint)full.LocalEndPoint).Port;
            List<System.Net.Sockets.TcpClient> waiting = new List<System.Net.Sockets.TcpClient>();
            ManualClock clock = new ManualClock();
            try
            {
                for (int i = 0; i < 3; ++i) // more than the queue takes; the last ones wait unanswered
                {
                    System.Net.Sockets.TcpClient filler = new System.Net.Sockets.TcpClient();
                    _ = filler.ConnectAsync(System.Net.IPAddress.Loopback, port);
                    waiting.Add(filler);
                }
                System.Threading.Thread.Sleep(100);
                using (Player ann = new Player(new Settings { Clock = clock.Read }))
                {
                    Assert.Equal(Result.Ok, ann.Client.Connect("127.0.0.1", (ushort)port));
                    ann.ExpectNothing(50);
                    Assert.Equal(ClientState.Connecting, ann.Client.State);
                    clock.Advance(5);
                    ann.Expect("Disconnected connection timed out");
                }
            }
            finally
            {
                waiting.ForEach(c => c.Dispose());
                full.Dispose();
            }
        }

        public static IEnumerable<object[]> BrokenServers()
        {
            yield return new object[] { Frame(0x20, Of(0, 0, 0, 0, 0)) };                    // no answer first
            yield return new object[] { Frame(0x00, Of(0, 3, 0, 0)) };                       // an unknown status
            yield return new object[] { Of(0x00, 0xFF, 0x00, 0x00, 0x03, 0x00) };            // 196608 bytes announced
        }

        [Theory]
        [MemberData(nameof(BrokenServers))]
        public void AServerThatBreaksTheProtocolIsLeft(byte[] answer)
        {
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings { Reconnect = true }))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(answer);
                    ann.Expect("Disconnected protocol error");
                }
            }
        }

        [Theory]
        [InlineData(4, "Message too large")]
        [InlineData(5, "Protocol error")]
        [InlineData(6, "Taken over")]
        public void ReasonsThatRuleOutTryingAgainEndTheSession(byte reason, string text)
        {
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings { Reconnect = true }))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(Frame(0x00, Of(0, 1, 0, 0), new byte[24], Text(Banner)), Frame(0xC0, Of(reason), Text(text)));
                    Assert.StartsWith("Connected", ann.NextText());
                    Disconnected end = ann.WaitFor<Disconnected>();
                    Assert.Equal(DisconnectReason.ClosedByServer, end.Reason);
                    Assert.Equal((ServerReason)reason, end.ServerReason);
                    Assert.Equal(text, end.ServerText);
                    ann.ExpectNothing(50);
                }
            }
        }

        [Fact]
        public void ReconnectingGivesUpAfterTheLastAttempt()
        {
            ManualClock clock = new ManualClock();
            Settings settings = new Settings { Clock = clock.Read, Reconnect = true, ReconnectAttempts = 2 };
            using (Player ann = new Player(settings))
            {
                ScriptedServer server = new ScriptedServer();
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(Frame(0x00, Of(0, 1, 0, 0), new byte[24], Text(Banner)));
                    Assert.StartsWith("Connected", ann.NextText());
                    server.Dispose(); // nothing listens any more
                    link.Reset();
                }
                ann.Expect("Reconnecting attempt=1 after: Disconnected closed by the server");
                Assert.Equal(ClientState.Reconnecting, ann.Client.State);
                ann.ExpectNothing(50);
                clock.Advance(1);
                ann.Expect("Reconnecting attempt=2 after: Disconnected connection refused", "Disconnected connection refused");
                Assert.Equal(ClientState.Idle, ann.Client.State);
            }
        }
    }
}
