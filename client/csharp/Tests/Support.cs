// What the tests share: a real server per test (ostavin-test-server, named by the environment
// variable OSTAVIN_TEST_SERVER), players whose events a test reads one by one, a clock the test
// moves, a proxy that can cut a link, and a scripted server that speaks bytes.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Ostavin;
using Xunit;

namespace Ostavin.Tests
{
    /// <summary>ostavin-test-server in a child process: a real server on a free loopback port.</summary>
    sealed class TestServer : IDisposable
    {
        private readonly Process process;
        public readonly ushort Port;

        public TestServer(int maxPeers = 0)
        {
            string path = Environment.GetEnvironmentVariable("OSTAVIN_TEST_SERVER");
            Assert.False(string.IsNullOrEmpty(path), "OSTAVIN_TEST_SERVER names no test server (ctest sets it)");
            ProcessStartInfo start = new ProcessStartInfo(path);
            if (maxPeers > 0)
                start.Arguments = "--max-peers " + maxPeers;
            start.UseShellExecute = false;
            start.RedirectStandardInput = true;
            start.RedirectStandardOutput = true;
            process = Process.Start(start);
            Task<string> line = process.StandardOutput.ReadLineAsync();
            Assert.True(line.Wait(5000), "the test server said nothing");
            Assert.StartsWith("port ", line.Result);
            Port = ushort.Parse(line.Result.Substring(5));
        }

        public void Dispose()
        {
            process.StandardInput.Close(); // the launcher stops its server and exits
            if (!process.WaitForExit(5000))
                process.Kill();
            process.Dispose();
        }

        /// <summary>A loopback port that nothing listens on right now.</summary>
        public static ushort ClosedPort()
        {
            TcpListener probe = new TcpListener(IPAddress.Loopback, 0);
            probe.Start();
            ushort port = (ushort)((IPEndPoint)probe.LocalEndpoint).Port;
            probe.Stop();
            return port;
        }

        private static bool? acknowledges;

        /// <summary>Whether the server under test takes the acknowledged Connect request (servers
        /// before it refuse it, and the client falls back to the shorter one).</summary>
        public bool Acknowledges
        {
            get
            {
                if (acknowledges == null)
                {
                    using (Player probe = new Player(new Settings()))
                    {
                        probe.Client.Connect("127.0.0.1", Port);
                        Assert.True(probe.Next(3000) is Connected, "the probe connected");
                        Assert.Equal(ProtocolRevision.Four, probe.Client.Revision);
                        acknowledges = probe.Client.Acknowledged;
                        Console.Error.WriteLine("the test server " + (acknowledges.Value ? "takes" : "does not take") +
                                                " the acknowledged Connect request");
                    }
                }
                return acknowledges.Value;
            }
        }

        public Settings Settings(bool reconnect = false) { return new Settings { Reconnect = reconnect }; }
    }

    /// <summary>A clock the test moves by hand.</summary>
    sealed class ManualClock
    {
        public TimeSpan Now = TimeSpan.FromSeconds(1000);
        public Func<TimeSpan> Read { get { return () => Now; } }
        public void Advance(double seconds) { Now += TimeSpan.FromSeconds(seconds); }
    }

    /// <summary>A client and the events it received that the test has not read yet, as text
    /// (heartbeats left out: they come on the server's clock).</summary>
    sealed class Player : IDisposable
    {
        public readonly Client Client;
        private readonly Queue<KeyValuePair<Event, string>> unread = new Queue<KeyValuePair<Event, string>>();
        private readonly List<Player> company; // polled too while this one waits, so that their sends go out

        public Player(Settings settings, List<Player> company = null)
        {
            Client = new Client(settings);
            this.company = company ?? new List<Player>();
            this.company.Add(this);
        }

        private void PollCompany()
        {
            foreach (Player other in company)
                if (other != this)
                    other.Poll();
        }

        public void Dispose() { Client.Dispose(); }

        /// <summary>Polls this client (and the others named, so that they keep up).</summary>
        public void Poll()
        {
            foreach (Event happened in Client.Poll())
                if (!(happened is Heartbeat))
                    unread.Enqueue(new KeyValuePair<Event, string>(happened is Message ? null : happened, happened.ToString()));
        }

        private Event PollFor(Func<Event, bool> wanted)
        {
            foreach (Event happened in Client.Poll())
            {
                if (happened is Heartbeat)
                    continue;
                if (wanted(happened))
                    return happened;
                unread.Enqueue(new KeyValuePair<Event, string>(happened is Message ? null : happened, happened.ToString()));
            }
            return null;
        }

        /// <summary>The next event as an object (when no text of an earlier one waits), or null.</summary>
        public Event Next(int timeoutMs = 3000)
        {
            Assert.Empty(unread);
            Stopwatch waited = Stopwatch.StartNew();
            bool taken = false;
            Event found = null;
            while (found == null && waited.ElapsedMilliseconds < timeoutMs)
            {
                PollCompany();
                found = PollFor(e => { if (taken) return false; taken = true; return true; });
                if (found == null)
                    Thread.Sleep(1);
            }
            return found;
        }

        /// <summary>The next event's text, or "nothing" when none comes in time.</summary>
        public string NextText(int timeoutMs = 3000)
        {
            Stopwatch waited = Stopwatch.StartNew();
            while (unread.Count == 0 && waited.ElapsedMilliseconds < timeoutMs)
            {
                PollCompany();
                Poll();
                if (unread.Count == 0)
                    Thread.Sleep(1);
            }
            return unread.Count > 0 ? unread.Dequeue().Value : "nothing";
        }

        /// <summary>Reads events until one of the kind comes, and returns it; fails the test otherwise.</summary>
        public T WaitFor<T>(int timeoutMs = 3000) where T : Event
        {
            Stopwatch waited = Stopwatch.StartNew();
            while (unread.Count > 0)
            {
                T waiting = unread.Dequeue().Key as T;
                if (waiting != null)
                    return waiting;
            }
            while (waited.ElapsedMilliseconds < timeoutMs)
            {
                PollCompany();
                T found = (T)PollFor(e => e is T);
                if (found != null)
                    return found;
                Thread.Sleep(1);
            }
            throw new Xunit.Sdk.XunitException("no " + typeof(T).Name + " came");
        }

        /// <summary>The next events' texts, as many as expected.</summary>
        public void Expect(params string[] texts)
        {
            foreach (string text in texts)
                Assert.Equal(text, NextText());
        }

        /// <summary>Nothing more arrives within a short, bounded wait.</summary>
        public void ExpectNothing(int ms = 100) { Assert.Equal("nothing", NextText(ms)); }

        /// <summary>A member list as the room model has it: "name*" marks the master.</summary>
        public string Members(string channel)
        {
            ChannelRoster roster = Client.Channel(channel);
            if (roster == null)
                return "";
            return string.Join(" ", roster.Members.Select(m => m.Name + (roster.Master == m.PeerId ? "*" : "")));
        }

        /// <summary>A player that connected and took the name, and joined the channel when given.</summary>
        public static Player Join(List<Player> players, ushort port, Settings settings, string name, string channel = null,
                                  ChannelFlags flags = ChannelFlags.None)
        {
            Player player = new Player(settings, players);
            Assert.Equal(Result.Ok, player.Client.Connect("127.0.0.1", port));
            Assert.StartsWith("Connected", player.NextText());
            player.Client.SetName(name);
            Assert.Equal("NameSet \"" + name + "\"", player.NextText());
            if (channel != null)
            {
                player.Client.JoinChannel(channel, flags);
                Assert.StartsWith("ChannelJoined", player.NextText());
            }
            return player;
        }
    }

    /// <summary>A TCP proxy in front of a server: Cut resets every link on both sides; the target can
    /// change (a server that came back on another port).</summary>
    sealed class CuttingProxy : IDisposable
    {
        private readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        private readonly List<Socket> sockets = new List<Socket>();
        private volatile bool stopped;
        public volatile int Target;
        public readonly ushort Port;

        public CuttingProxy(int target)
        {
            Target = target;
            listener.Start();
            Port = (ushort)((IPEndPoint)listener.LocalEndpoint).Port;
            Task.Run(Accept);
        }

        private async Task Accept()
        {
            while (!stopped)
            {
                Socket client;
                try
                {
                    client = await listener.AcceptSocketAsync();
                }
                catch (Exception)
                {
                    return;
                }
                Socket upstream = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
                try
                {
                    upstream.Connect(IPAddress.Loopback, Target);
                }
                catch (SocketException)
                {
                    Reset(client);
                    continue;
                }
                lock (sockets)
                {
                    sockets.Add(client);
                    sockets.Add(upstream);
                }
                _ = Pump(client, upstream);
                _ = Pump(upstream, client);
            }
        }

        private static async Task Pump(Socket from, Socket to)
        {
            byte[] buffer = new byte[65536];
            try
            {
                for (;;)
                {
                    int read = await from.ReceiveAsync(buffer, SocketFlags.None);
                    if (read == 0)
                    {
                        to.Shutdown(SocketShutdown.Send);
                        return;
                    }
                    await to.SendAsync(new ArraySegment<byte>(buffer, 0, read), SocketFlags.None);
                }
            }
            catch (Exception)
            {
            }
        }

        private static void Reset(Socket socket)
        {
            try
            {
                socket.LingerState = new LingerOption(true, 0); // close with a reset
            }
            catch (Exception)
            {
            }
            socket.Close();
        }

        /// <summary>Resets every link the proxy carries, on both sides, as a dead route would end them.</summary>
        public void Cut()
        {
            lock (sockets)
            {
                foreach (Socket socket in sockets)
                    Reset(socket);
                sockets.Clear();
            }
        }

        public void Dispose()
        {
            stopped = true;
            listener.Stop();
            Cut();
        }
    }

    /// <summary>One connection of a scripted server: reads exact byte counts, writes bytes.</summary>
    sealed class ScriptedPeer : IDisposable
    {
        public readonly Socket Socket;
        public ScriptedPeer(Socket socket)
        {
            Socket = socket;
            Socket.ReceiveTimeout = 3000;
        }

        /// <summary>Reads exactly `count` bytes (three seconds at most), while the client is polled.</summary>
        public byte[] Read(int count, Player player)
        {
            byte[] bytes = new byte[count];
            int got = 0;
            Stopwatch waited = Stopwatch.StartNew();
            while (got < count && waited.ElapsedMilliseconds < 3000)
            {
                player.Poll();
                if (Socket.Poll(1000, SelectMode.SelectRead))
                {
                    int read = Socket.Receive(bytes, got, count - got, SocketFlags.None);
                    if (read == 0)
                        break;
                    got += read;
                }
            }
            Assert.True(got == count, "the client sent " + got + " of " + count + " bytes: " + Hex(bytes, got));
            return bytes;
        }

        /// <summary>True when the client closed its sending side (and sent nothing more) in time.</summary>
        public bool ReadsEnd(Player player)
        {
            byte[] one = new byte[1];
            Stopwatch waited = Stopwatch.StartNew();
            while (waited.ElapsedMilliseconds < 3000)
            {
                player.Poll();
                if (Socket.Poll(1000, SelectMode.SelectRead))
                    return Socket.Receive(one) == 0;
            }
            return false;
        }

        public void Write(params byte[][] parts)
        {
            Socket.Send(parts.SelectMany(p => p).ToArray()); // one segment: the client reads it in one go
        }

        public void Reset()
        {
            Socket.LingerState = new LingerOption(true, 0);
            Socket.Close();
        }

        public void Dispose() { Socket.Close(); }

        public static string Hex(byte[] bytes, int count = -1)
        {
            return BitConverter.ToString(bytes, 0, count < 0 ? bytes.Length : count).Replace("-", " ");
        }
    }

    /// <summary>A listener for a scripted server; Accept polls the client meanwhile.</summary>
    sealed class ScriptedServer : IDisposable
    {
        private readonly TcpListener listener = new TcpListener(IPAddress.Loopback, 0);
        public readonly ushort Port;

        public ScriptedServer()
        {
            listener.Start();
            Port = (ushort)((IPEndPoint)listener.LocalEndpoint).Port;
            udp = new UdpClient(new IPEndPoint(IPAddress.Loopback, Port));
        }

        private readonly UdpClient udp; // on the same port number, as the server's

        /// <summary>The next datagram to the server's port, while the client is polled; fails the
        /// test when none comes in three seconds.</summary>
        public byte[] ReceiveDatagram(Player player, out IPEndPoint from)
        {
            from = null;
            Stopwatch waited = Stopwatch.StartNew();
            while (waited.ElapsedMilliseconds < 3000)
            {
                player.Poll();
                if (udp.Available > 0)
                    return udp.Receive(ref from);
                Thread.Sleep(1);
            }
            throw new Xunit.Sdk.XunitException("no datagram came");
        }

        public void SendDatagram(byte[] datagram, IPEndPoint to) { udp.Send(datagram, datagram.Length, to); }

        public ScriptedPeer Accept(Player player)
        {
            Stopwatch waited = Stopwatch.StartNew();
            while (!listener.Pending())
            {
                Assert.True(waited.ElapsedMilliseconds < 3000, "the client did not connect");
                player.Poll();
                Thread.Sleep(1);
            }
            return new ScriptedPeer(listener.AcceptSocket());
        }

        public void Dispose()
        {
            listener.Stop();
            udp.Dispose();
        }
    }

    /// <summary>Server messages as the wire frames them.</summary>
    static class Bytes
    {
        public const string Banner = "Ostavin server build 7 (Linux/ARMv6)";

        public static byte[] Frame(byte type, params byte[][] parts)
        {
            byte[] payload = parts.SelectMany(p => p).ToArray();
            List<byte> framed = new List<byte> { type };
            if (payload.Length <= 253)
                framed.Add((byte)payload.Length);
            else
                framed.AddRange(new byte[] { 254, (byte)payload.Length, (byte)(payload.Length >> 8) });
            framed.AddRange(payload);
            return framed.ToArray();
        }

        public static byte[] Text(string text) { return Encoding.UTF8.GetBytes(text); }
        public static byte[] U16(int value) { return new[] { (byte)value, (byte)(value >> 8) }; }
        public static byte[] U32(long value) { return BitConverter.GetBytes((uint)value); }
        public static byte[] U64(long value) { return BitConverter.GetBytes((ulong)value); }
        public static byte[] Of(params byte[] bytes) { return bytes; }
        public static byte[] Named(string text) { return new[] { (byte)text.Length }.Concat(Text(text)).ToArray(); }

        public static readonly byte[] Handshake4 = Text("\0\0\u000b\0revision 4");
    }
}
