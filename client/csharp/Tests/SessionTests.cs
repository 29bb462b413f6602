// Sessions: the acknowledged opening, keep-alives and goodbyes byte for byte against a scripted
// server; a resume that sends again and takes the replay; the resume after a cut link and a server
// restart against the real server.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using Ostavin;
using Xunit;
using static Ostavin.Tests.Bytes;

namespace Ostavin.Tests
{
    public class SessionTests
    {
        private static readonly byte[] Key = Enumerable.Range(1, 16).Select(i => (byte)i).ToArray();
        private static readonly byte[] Zeros = new byte[24];

        private static byte[] Opening(byte[] key, long received)
        {
            return Handshake4.Concat(Of(0x00, 0x19, 0x00)).Concat(key).Concat(U64(received)).ToArray();
        }

        private static byte[] Answer(byte status, int peer, long taken)
        {
            return Frame(0x00, Of(0x00, status), U16(peer), Key, U64(taken), Text(Banner));
        }

        private static void Same(byte[] expected, byte[] actual)
        {
            Assert.Equal(ScriptedPeer.Hex(expected), ScriptedPeer.Hex(actual));
        }

        [Fact]
        public void AcknowledgedOpeningKeepAliveAndGoodbye()
        {
            ManualClock clock = new ManualClock();
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings { Clock = clock.Read }))
            {
                Assert.Equal(Result.Ok, ann.Client.Connect("127.0.0.1", server.Port));
                Assert.Equal(Result.Ok, ann.Client.SetName("ann")); // waits for the answer
                using (ScriptedPeer link = server.Accept(ann))
                {
                    Same(Handshake4.Concat(Of(0x00, 0x19, 0x00)).Concat(Zeros).ToArray(), link.Read(14 + 27, ann));
                    link.Write(Answer(1, 5, 0));
                    Connected connected = (Connected)ann.Next();
                    Assert.Equal(new PeerId(5), connected.PeerId);
                    Assert.Equal(Banner, connected.Banner);
                    Assert.Equal(Key, connected.SessionKey);
                    Same(Frame(0x00, Of(1), Text("ann")), link.Read(6, ann));

                    // Counted from here: 8 bytes of NameSet and 10 of heartbeat, which takes the SetName.
                    link.Write(Frame(0x00, Of(1, 1), Named("ann")), Frame(0xB0, U64(6)));
                    ann.Expect("NameSet \"ann\"");
                    clock.Advance(2);
                    ann.ExpectNothing(50);
                    Same(Frame(0x90, U64(18)), link.Read(10, ann));
                    // Much received since: a keep-alive goes out early, without the clock moving.
                    byte[] big = Frame(0x20, Of(0, 0, 0, 1, 0), new byte[40000]); // 40009 bytes
                    link.Write(big, big);
                    ann.Poll();
                    Same(Frame(0x90, U64(18 + 2 * 40009)), link.Read(10, ann));
                    Assert.StartsWith("ChannelMessage tcp tag=0 channel=0 sender=1", ann.NextText());
                    Assert.StartsWith("ChannelMessage tcp tag=0 channel=0 sender=1", ann.NextText());

                    // The game leaves: a goodbye, then the sending side closes, and the client reads on.
                    ann.Client.Disconnect();
                    ann.Expect("Disconnected disconnected by the client");
                    Same(Of(0x00, 0x01, 0x05), link.Read(3, ann));
                    Assert.True(link.ReadsEnd(ann), "the client closed its sending side");
                    link.Write(Frame(0xC0, Of(9), Text("Goodbye")));
                }
            }
        }

        [Fact]
        public void FinishSaysGoodbyeAndEndsWithTheServersClose()
        {
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings()))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(Answer(1, 0, 0));
                    Assert.StartsWith("Connected", ann.NextText());
                    Assert.Equal(Result.Ok, ann.Client.Finish());
                    Same(Of(0x00, 0x01, 0x05), link.Read(3, ann));
                    Assert.True(link.ReadsEnd(ann), "the client closed its sending side");
                    ann.ExpectNothing(50); // the server's close has not come yet
                    link.Write(Frame(0x20, Of(0, 0, 0, 1, 0), Text("last")), Frame(0xC0, Of(9), Text("Goodbye")));
                    link.Socket.Shutdown(System.Net.Sockets.SocketShutdown.Send);
                    ann.Expect("ChannelMessage tcp tag=0 channel=0 sender=1 data=\"last\"", "Disconnected finished");
                }
            }
        }

        [Fact]
        public void ResumeSendsAgainWhatTheServerDidNotTakeAndTakesTheReplay()
        {
            ManualClock clock = new ManualClock();
            ChannelId lobby = new ChannelId(0);
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings { Clock = clock.Read, Reconnect = true }))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                byte[] one = Frame(0x20, Of(0, 0, 0), Text("one"));
                byte[] two = Frame(0x20, Of(0, 0, 0), Text("two"));
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    byte[] nameSet = Frame(0x00, Of(1, 1), Named("ann"));                   // 8 bytes
                    byte[] created = Frame(0x00, Of(2, 1, 1), Named("lobby"), U16(0));      // 13 bytes
                    link.Write(Answer(1, 5, 0), nameSet, created);
                    ann.Expect("Connected peer=5 banner=\"" + Banner + "\"", "NameSet \"ann\"",
                               "ChannelJoined channel=0 name=\"lobby\" created=1 members=[]");
                    // UDP, registered with the session's key; a resume registers it again by itself.
                    Assert.Equal(Result.Ok, ann.Client.RegisterUdp());
                    System.Net.IPEndPoint from;
                    byte[] registration = server.ReceiveDatagram(ann, out from);
                    Same(Of(0x70, 5, 0).Concat(Key).ToArray(), registration.Take(19).ToArray());
                    Assert.Equal(23, registration.Length);
                    server.SendDatagram(Of(0xA0).Concat(registration.Skip(1)).ToArray(), from);
                    Assert.StartsWith("UdpRegistered peer=5", ann.NextText());
                    ann.Client.SendChannelMessage(lobby, "one");
                    ann.Client.SendChannelMessage(lobby, "two");
                    Same(one.Concat(two).ToArray(), link.Read(16, ann));
                    link.Write(Frame(0xB0, U64(8))); // took "one" only; 10 bytes more received
                    ann.ExpectNothing(50);
                    link.Reset();
                }
                ann.Expect("Reconnecting attempt=1 after: Disconnected closed by the server");
                Assert.Equal(Result.Reconnecting, ann.Client.SendChannelMessage(lobby, "meanwhile"));
                using (ScriptedPeer link = server.Accept(ann))
                {
                    Same(Opening(Key, 8 + 13 + 10), link.Read(14 + 27, ann));
                    byte[] late = Frame(0x20, Of(0, 0, 0, 7, 0), Text("late"));            // 11 bytes
                    byte[] state = Frame(0x00, Of(2, 3), Named("lobby"), U16(0), Of(5, 0, 1), Named("ann"),
                                         Of(7, 0, 0), Named("bob"));                       // 26 bytes
                    link.Write(Answer(2, 5, 8), Frame(0xD0, U32(2), U64(40)), late, state);
                    ann.Expect("Resumed peer=5 name=\"ann\" missed=2",
                               "ChannelMessage tcp tag=0 channel=0 sender=7 data=\"late\"",
                               "ChannelState channel=0 name=\"lobby\" members=[5:ann(master) 7:bob]");
                    Same(two, link.Read(8, ann)); // what the server had not taken, once more
                    System.Net.IPEndPoint again;
                    Same(Of(0x70, 5, 0).Concat(Key).ToArray(), server.ReceiveDatagram(ann, out again).Take(19).ToArray());
                    Assert.Equal("ann* bob", ann.Members("lobby"));
                    Assert.Equal(ClientState.Connected, ann.Client.State);
                    clock.Advance(2);
                    ann.ExpectNothing(50);
                    Same(Frame(0x90, U64(8 + 13 + 10 + 11 + 26)), link.Read(10, ann));
                }
            }
        }

        [Fact]
        public void RetentionKeepsWhatTheServerHasNotTakenUpToItsBound()
        {
            OutgoingStream stream = new OutgoingStream(1024, 1 << 20) { Retaining = true };
            byte[] data = new byte[1000];
            for (int i = 0; i < 200; ++i) // 200 messages of 1004 bytes framed: within the bound
                Assert.True(stream.Push(0x20, new byte[3], 3, data));
            stream.Consume(stream.PendingLength);
            stream.Acknowledge(100 * 1007);
            Assert.Equal(100 * 1007, stream.Kept);
            Assert.True(stream.Rewind(150 * 1007)); // all after the server's count is still held
            Assert.Equal(150 * 1007, stream.Sent);
            Assert.Equal(50 * 1007, stream.PendingLength);

            for (int i = 0; i < 300; ++i) // past 256 KiB unacknowledged: the oldest whole messages go
                Assert.True(stream.Push(0x20, new byte[3], 3, data));
            stream.Consume(stream.PendingLength);
            Assert.True(stream.Sent - stream.Kept <= OutgoingStream.RetentionLimit);
            Assert.Equal(0, (stream.Kept - 150 * 1007) % 1007); // cut at a message's start
            Assert.False(stream.Rewind(150 * 1007)); // the resume reports the loss
        }

        [Fact]
        public void FallsBackToTheShorterConnectRequestWhenTheServerRefusesTheLonger()
        {
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings()))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                ann.Client.SetName("ann");
                using (ScriptedPeer link = server.Accept(ann))
                {
                    link.Read(14 + 27, ann);
                    link.Write(Frame(0xC0, Of(5), Text("Protocol error")));
                }
                using (ScriptedPeer link = server.Accept(ann))
                {
                    Same(Handshake4.Concat(Of(0x00, 0x11, 0x00)).Concat(new byte[16]).ToArray(), link.Read(14 + 19, ann));
                    link.Write(Frame(0x00, Of(0, 1), U16(4), Key, Text(Banner)), Frame(0xB0));
                    ann.Expect("Connected peer=4 banner=\"" + Banner + "\"");
                    Same(Frame(0x00, Of(1), Text("ann")), link.Read(6, ann));
                    Assert.Equal(ProtocolRevision.Four, ann.Client.Revision);
                    Assert.False(ann.Client.Acknowledged);
                }
            }
        }

        [Fact]
        public void FallsBackToRevision3WhenTheOpeningIsClosedUnanswered()
        {
            using (ScriptedServer server = new ScriptedServer())
            using (Player ann = new Player(new Settings()))
            {
                ann.Client.Connect("127.0.0.1", server.Port);
                ann.Client.SetName("ann");
                using (ScriptedPeer link = server.Accept(ann))
                    link.Read(14 + 27, ann); // closed without a word
                using (ScriptedPeer link = server.Accept(ann))
                {
                    Same(Text("\0\0\u000b\0revision 3").Concat(Frame(0x00, Of(1), Text("ann"))).ToArray(),
                         link.Read(14 + 6, ann));
                    link.Write(Frame(0x00, Of(0, 1), U16(3), Text(Banner)));
                    ann.Expect("Connected peer=3 banner=\"" + Banner + "\"");
                    Assert.Equal(ProtocolRevision.Three, ann.Client.Revision);
                }
            }
        }

        [Fact]
        public void ResumeAfterTheLinkIsCut()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer())
            using (CuttingProxy proxy = new CuttingProxy(server.Port))
            {
                try
                {
                    Settings settings = server.Settings(reconnect: true);
                    Player ann = Player.Join(players, proxy.Port, settings, "ann", "lobby");
                    Player bob = Player.Join(players, server.Port, settings, "bob", "lobby");
                    ann.Expect("MemberUpdate channel=0 peer=1 name=\"bob\" master=0 joined");
                    proxy.Cut();
                    ann.Expect("Reconnecting attempt=1 after: Disconnected closed by the server");
                    // Acknowledged, Resumed comes first and the restatement after the replay;
                    // without, the restatement first and Resumed with a warning.
                    string state = "ChannelState channel=0 name=\"lobby\" members=[0:ann(master) 1:bob]";
                    if (server.Acknowledges)
                        ann.Expect("Resumed peer=0 name=\"ann\"", state);
                    else
                        ann.Expect(state, "Resumed peer=0 name=\"ann\" missed=0 sends-lost");
                    bob.ExpectNothing(); // the others saw nothing of it
                    Assert.Equal(Result.Ok, ann.Client.SendChannelMessage(new ChannelId(0), "back"));
                    bob.Expect("ChannelMessage tcp tag=0 channel=0 sender=0 data=\"back\"");
                    bob.Client.SendPeerMessage(new ChannelId(0), new PeerId(0), "welcome");
                    ann.Expect("PeerMessage tcp tag=0 channel=0 sender=1 data=\"welcome\"");
                    Assert.Equal("ann* bob", ann.Members("lobby"));
                }
                finally
                {
                    players.ForEach(p => p.Dispose());
                }
            }
        }

        [Fact]
        public void ServerRestartLosesTheSessionAndConnectsAsNew()
        {
            List<Player> players = new List<Player>();
            using (TestServer second = new TestServer())
            {
                TestServer first = new TestServer();
                using (CuttingProxy proxy = new CuttingProxy(first.Port))
                {
                    try
                    {
                        Player ann = Player.Join(players, proxy.Port, first.Settings(reconnect: true), "ann", "lobby");
                        proxy.Target = second.Port; // the server comes back where the proxy points
                        first.Dispose();
                        Assert.StartsWith("Reconnecting attempt=1 after: Disconnected closed by the server", ann.NextText(5000));
                        string lost = ann.NextText(5000);
                        Assert.True(lost == "SessionLost no such session" || lost == "SessionLost shutting down", lost);
                        Assert.Equal("Connected peer=0 banner=\"" + Banner + "\"", ann.NextText());
                        Assert.Empty(ann.Client.Channels);
                        Assert.Equal("", ann.Client.Name);
                        Assert.Equal(ClientState.Connected, ann.Client.State);
                        ann.Client.SetName("ann");
                        ann.Expect("NameSet \"ann\"");
                    }
                    finally
                    {
                        players.ForEach(p => p.Dispose());
                    }
                }
            }
        }
    }
}
