// The client against a real server: a game of three over TCP and UDP, and the allocation of a
// steady stream of messages.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using Ostavin;
using Xunit;

namespace Ostavin.Tests
{
    public class GameTests
    {
        private static readonly ChannelId Lobby = new ChannelId(0);

        [Fact]
        public void ThreePlayersNamesMembersMastersAndMessages()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer())
            {
                try
                {
                    Settings settings = server.Settings();
                    Player ann = new Player(settings, players);
                    Assert.Equal(ClientState.Idle, ann.Client.State);
                    Assert.Equal(Result.Ok, ann.Client.Connect("127.0.0.1", server.Port));
                    Assert.Equal(Result.AlreadyConnected, ann.Client.Connect("127.0.0.1", server.Port));
                    Assert.Equal(Result.Ok, ann.Client.SetName("ann")); // queued behind the opening
                    Assert.Equal(Result.Ok, ann.Client.JoinChannel("lobby"));
                    Connected connected = (Connected)ann.Next();
                    Assert.Equal(new PeerId(0), connected.PeerId);
                    Assert.Equal(Bytes.Banner, connected.Banner);
                    Assert.Equal(16, connected.SessionKey.Length);
                    Assert.Equal(ProtocolRevision.Four, ann.Client.Revision);
                    ann.Expect("NameSet \"ann\"", "ChannelJoined channel=0 name=\"lobby\" created=1 members=[]");

                    Player bob = Player.Join(players, server.Port, settings, "bob");
                    bob.Client.JoinChannel("lobby");
                    bob.Expect("ChannelJoined channel=0 name=\"lobby\" created=0 members=[0:ann(master)]");
                    ann.Expect("MemberUpdate channel=0 peer=1 name=\"bob\" master=0 joined");
                    Player cat = Player.Join(players, server.Port, settings, "cat", "lobby");
                    ann.Expect("MemberUpdate channel=0 peer=2 name=\"cat\" master=0 joined");
                    bob.Expect("MemberUpdate channel=0 peer=2 name=\"cat\" master=0 joined");
                    foreach (Player player in players)
                        Assert.Equal("ann* bob cat", player.Members("lobby"));

                    // Names: taken in the channel, then a new one everyone sees.
                    cat.Client.SetName("bob");
                    cat.Expect("RequestRefused SetName subject=\"bob\" error=\"Name already taken in channel lobby\"");
                    cat.Client.SetName("cy");
                    cat.Expect("NameSet \"cy\"");
                    ann.Expect("MemberUpdate channel=0 peer=2 name=\"cy\" master=0 renamed");
                    bob.Expect("MemberUpdate channel=0 peer=2 name=\"cy\" master=0 renamed");
                    Assert.Equal("ann* bob cy", cat.Members("lobby"));

                    // TCP: to the channel, and to one member.
                    Assert.Equal(Result.Ok, ann.Client.SendChannelMessage(Lobby, "hello", new Tag(7)));
                    bob.Expect("ChannelMessage tcp tag=7 channel=0 sender=0 data=\"hello\"");
                    cat.Expect("ChannelMessage tcp tag=7 channel=0 sender=0 data=\"hello\"");
                    Assert.Equal(Result.Ok, cat.Client.SendPeerMessage(Lobby, new PeerId(1), "psst"));
                    bob.Expect("PeerMessage tcp tag=0 channel=0 sender=2 data=\"psst\"");
                    ann.ExpectNothing();

                    // UDP: datagrams only once registered.
                    Assert.Equal(Result.UdpNotRegistered, ann.Client.SendChannelDatagram(Lobby, new byte[1]));
                    foreach (Player player in players)
                        Assert.Equal(Result.Ok, player.Client.RegisterUdp());
                    foreach (Player player in players)
                        Assert.StartsWith("UdpRegistered peer=", player.NextText());
                    Assert.Equal(Result.Ok, ann.Client.SendChannelDatagram(Lobby, Encoding.UTF8.GetBytes("at 1,2"), new Tag(5)));
                    bob.Expect("ChannelMessage udp tag=5 channel=0 sender=0 data=\"at 1,2\"");
                    cat.Expect("ChannelMessage udp tag=5 channel=0 sender=0 data=\"at 1,2\"");
                    Assert.Equal(Result.Ok, bob.Client.SendPeerDatagram(Lobby, new PeerId(2), Encoding.UTF8.GetBytes("hit")));
                    cat.Expect("PeerMessage udp tag=0 channel=0 sender=1 data=\"hit\"");

                    // The master leaves: the earliest-joined remaining member takes over.
                    Assert.Equal(Result.Ok, ann.Client.LeaveChannel(Lobby));
                    ann.Expect("ChannelLeft channel=0");
                    Assert.Null(ann.Client.Channel(Lobby));
                    Assert.Equal(Result.NotInChannel, ann.Client.SendChannelMessage(Lobby, "late"));
                    Assert.Equal(Result.NotInChannel, ann.Client.SendChannelDatagram(Lobby, new byte[1]));
                    Assert.Equal(Result.NotInChannel, ann.Client.LeaveChannel(Lobby));
                    bob.Expect("MemberLeft channel=0 peer=0", "MasterChanged channel=0 peer=1");
                    cat.Expect("MemberLeft channel=0 peer=0", "MasterChanged channel=0 peer=1");
                    Assert.Equal("bob* cy", cat.Members("lobby"));

                    // A closed-on-leave channel ends when its master leaves.
                    cat.Client.JoinChannel("quiz", ChannelFlags.ClosedOnLeave | ChannelFlags.Hidden);
                    cat.Expect("ChannelJoined channel=1 name=\"quiz\" created=1 members=[]");
                    bob.Client.JoinChannel("quiz");
                    bob.Expect("ChannelJoined channel=1 name=\"quiz\" created=0 members=[2:cy(master)]");
                    cat.Expect("MemberUpdate channel=1 peer=1 name=\"bob\" master=0 joined");
                    ann.Client.RequestChannelList(); // the hidden one is left out
                    ann.Expect("ChannelList [lobby:2]");
                    cat.Client.LeaveChannel(new ChannelId(1));
                    cat.Expect("ChannelLeft channel=1");
                    bob.Expect("ChannelClosed channel=1");
                    Assert.Equal(Result.NotInChannel, bob.Client.SendPeerMessage(new ChannelId(1), new PeerId(2), "gone"));
                    Assert.Equal("bob* cy", bob.Members("lobby"));

                    // Every connection ends with one Disconnected that says why.
                    Assert.Equal(Result.Ok, cat.Client.Finish());
                    Assert.Equal(ClientState.Finishing, cat.Client.State);
                    Assert.Equal(Result.Finishing, cat.Client.SendChannelMessage(Lobby, "late"));
                    Assert.Equal("Disconnected finished", cat.NextText());
                    bob.Expect("MemberLeft channel=0 peer=2");
                    bob.Client.Disconnect();
                    bob.Expect("Disconnected disconnected by the client");
                    Assert.Equal(ClientState.Idle, bob.Client.State);
                    Assert.Empty(bob.Client.Channels);
                    bob.ExpectNothing();
                }
                finally
                {
                    foreach (Player player in players)
                        player.Dispose();
                }
            }
        }

        // A stream of messages back and forth (with keep-alives and heartbeats) allocates nothing
        // once the buffers are warm: measured on the thread that sends and polls both clients.
        [Fact]
        public void SteadyStreamAllocatesNothing()
        {
            List<Player> players = new List<Player>();
            using (TestServer server = new TestServer())
            {
                try
                {
                    Settings settings = server.Settings();
                    settings.KeepAliveInterval = TimeSpan.FromMilliseconds(1); // a keep-alive every poll
                    Player ann = Player.Join(players, server.Port, settings, "ann", "lobby");
                    Player bob = Player.Join(players, server.Port, settings, "bob", "lobby");
                    ann.Expect("MemberUpdate channel=0 peer=1 name=\"bob\" master=0 joined");
                    foreach (Player player in players)
                        Assert.Equal(Result.Ok, player.Client.RegisterUdp());
                    players.ForEach(p => Assert.StartsWith("UdpRegistered", p.NextText()));
                    byte[] data = Encoding.UTF8.GetBytes("position 12.5 7.25 facing north");
                    long received = 0;
                    long checksum = 0;
                    Action round = () =>
                    {
                        ann.Client.SendChannelMessage(Lobby, new ReadOnlySpan<byte>(data), new Tag(1));
                        bob.Client.SendPeerMessage(Lobby, new PeerId(0), new ReadOnlySpan<byte>(data), new Tag(2));
                        ann.Client.SendChannelDatagram(Lobby, new ReadOnlySpan<byte>(data), new Tag(3));
                        for (int i = 0; i < 2; ++i)
                        {
                            IReadOnlyList<Event> events = players[i].Client.Poll();
                            for (int e = 0; e < events.Count; ++e)
                            {
                                Message message = events[e] as Message;
                                if (message == null)
                                    continue;
                                ++received;
                                checksum += message.Data.Span[0] + message.Tag.Value;
                            }
                        }
                    };
                    // Warm: buffers, and the runtime's own first calls.
                    for (int i = 0; i < 2000; ++i)
                        round();
                    long before = GC.GetAllocatedBytesForCurrentThread();
                    long receivedBefore = received;
                    for (int i = 0; i < 20000; ++i)
                        round();
                    long allocated = GC.GetAllocatedBytesForCurrentThread() - before;
                    Console.Error.WriteLine("allocation: " + allocated + " bytes over 20000 rounds, " +
                                            (received - receivedBefore) + " messages received");
                    Assert.True(received - receivedBefore > 20000, "messages flowed: " + (received - receivedBefore));
                    Assert.Equal(0, allocated);
                    Assert.NotEqual(0, checksum);
                }
                finally
                {
                    foreach (Player player in players)
                        player.Dispose();
                }
            }
        }
    }
}
