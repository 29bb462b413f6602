// What the C# binding's tests share: a small runner, checks, a real server per test
// (ostavin-test-server, named by the environment variable OSTAVIN_TEST_SERVER) and clients whose
// events a test reads one by one.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;
using Ostavin;

sealed class CheckFailed : Exception
{
    public CheckFailed(string message) : base(message) { }
}

static class Expect
{
    public static void Equal<T>(T expected, T actual, [CallerLineNumber] int line = 0)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new CheckFailed("line " + line + ": expected " + expected + ", got " + actual);
    }

    public static void True(bool condition, string what, [CallerLineNumber] int line = 0)
    {
        if (!condition)
            throw new CheckFailed("line " + line + ": " + what);
    }

    public static void Throws<E>(Action call, [CallerLineNumber] int line = 0) where E : Exception
    {
        try
        {
            call();
        }
        catch (E)
        {
            return;
        }
        catch (Exception other)
        {
            throw new CheckFailed("line " + line + ": expected " + typeof(E).Name + ", got " + other.GetType().Name);
        }
        throw new CheckFailed("line " + line + ": expected " + typeof(E).Name + ", nothing was thrown");
    }
}

/// <summary>ostavin-test-server in a child process: a real server on a free loopback port.</summary>
sealed class TestServer : IDisposable
{
    private readonly Process process;
    public readonly ushort Port;

    public TestServer(int maxPeers = 0)
    {
        ProcessStartInfo start = new ProcessStartInfo(Environment.GetEnvironmentVariable("OSTAVIN_TEST_SERVER"));
        if (maxPeers > 0)
            start.Arguments = "--max-peers " + maxPeers;
        start.UseShellExecute = false;
        start.RedirectStandardInput = true;
        start.RedirectStandardOutput = true;
        process = Process.Start(start);
        string line = Answer();
        if (line == null || !line.StartsWith("port "))
            throw new CheckFailed("the test server said " + line);
        Port = ushort.Parse(line.Substring(5));
    }

    private string Answer()
    {
        Task<string> reading = process.StandardOutput.ReadLineAsync();
        return reading.Wait(5000) ? reading.Result : null;
    }

    /// <summary>"pause" freezes the server (the kernel still accepts connections); "resume".</summary>
    public void Command(string command)
    {
        process.StandardInput.WriteLine(command);
        process.StandardInput.Flush();
        Expect.Equal(command + "d", Answer());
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
}

/// <summary>A client and the events it received that the test has not read yet (heartbeats left
/// out: they come on the server's clock).</summary>
sealed class Peer : IDisposable
{
    public readonly Client Client;
    private readonly Queue<Event> unread = new Queue<Event>();

    public Peer(Settings settings = null)
    {
        Client = new Client(settings ?? new Settings());
    }

    public void Dispose() { Client.Dispose(); }

    /// <summary>The next event, or null when none comes in time.</summary>
    public Event Next(int timeoutMs = 3000)
    {
        Stopwatch waited = Stopwatch.StartNew();
        for (;;)
        {
            foreach (Event happened in Client.Poll())
                if (!(happened is Heartbeat))
                    unread.Enqueue(happened);
            if (unread.Count > 0)
                return unread.Dequeue();
            if (waited.ElapsedMilliseconds >= timeoutMs)
                return null;
            Thread.Sleep(1);
        }
    }

    /// <summary>The next event described as its ToString gives it, or "nothing".</summary>
    public string NextText(int timeoutMs = 3000)
    {
        Event next = Next(timeoutMs);
        return next == null ? "nothing" : next.ToString();
    }

    /// <summary>Reads events until one of the kind comes; fails the test when none does.</summary>
    public T WaitFor<T>() where T : Event
    {
        Stopwatch waited = Stopwatch.StartNew();
        for (;;)
        {
            Event next = Next((int)Math.Max(0, 3000 - waited.ElapsedMilliseconds));
            if (next == null)
                throw new CheckFailed("no " + typeof(T).Name + " came");
            T wanted = next as T;
            if (wanted != null)
                return wanted;
        }
    }

    /// <summary>A client that connected, took the name and joined the channel (each when given).</summary>
    public static Peer Connect(List<Peer> peers, TestServer server, string name = null, string channel = null)
    {
        Peer peer = new Peer();
        peers.Add(peer);
        Expect.Equal(Result.Ok, peer.Client.Connect("127.0.0.1", server.Port));
        Expect.True(peer.Next() is Connected, "Connected");
        if (name != null)
        {
            peer.Client.SetName(name);
            Expect.Equal("NameSet \"" + name + "\"", peer.NextText());
        }
        if (channel != null)
        {
            peer.Client.JoinChannel(channel);
            Expect.True(peer.Next() is ChannelJoined, "ChannelJoined");
        }
        return peer;
    }
}

static class Socket
{
    [DllImport("libc", SetLastError = true)]
    private static extern IntPtr recv(int descriptor, byte[] buffer, UIntPtr length, int flags);

    private const int Peek = 2;      // MSG_PEEK
    private const int DontWait = 64; // MSG_DONTWAIT

    /// <summary>Waits (three seconds at most) until `count` bytes wait in the socket, left there.</summary>
    public static bool WaitUntilWaiting(int descriptor, int count)
    {
        byte[] buffer = new byte[count];
        Stopwatch waited = Stopwatch.StartNew();
        while (waited.ElapsedMilliseconds < 3000)
        {
            if ((long)recv(descriptor, buffer, (UIntPtr)count, Peek | DontWait) >= count)
                return true;
            Thread.Sleep(1);
        }
        return false;
    }
}

static class Runner
{
    /// <summary>Runs the test named by the first argument, or all of them.</summary>
    public static int Run(string[] arguments, IList<KeyValuePair<string, Action>> tests)
    {
        int ran = 0;
        int failed = 0;
        foreach (KeyValuePair<string, Action> test in tests)
        {
            if (arguments.Length > 0 && arguments[0] != test.Key)
                continue;
            ++ran;
            try
            {
                test.Value();
                Console.WriteLine(test.Key + ": passed");
            }
            catch (Exception failure)
            {
                ++failed;
                Console.WriteLine(test.Key + ": FAILED: " + failure.Message);
                if (!(failure is CheckFailed))
                    Console.WriteLine(failure);
            }
        }
        if (ran == 0)
        {
            Console.Error.WriteLine("no test named " + (arguments.Length > 0 ? arguments[0] : ""));
            return 2;
        }
        return failed == 0 ? 0 : 1;
    }
}
