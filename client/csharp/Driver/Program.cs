// The behaviour table's driver for the C# client (client/behaviour/table.txt): reads commands one
// per line on standard input and answers each with exactly one line on standard output. Each player
// is one Client, with reconnection on; inside `next` every client is polled, and each one's events
// wait in its own queue as the table's event lines.
//   dotnet Ostavin.Driver.dll
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Text;
using System.Threading;
using Ostavin;

namespace Ostavin.Driver
{
    sealed class Player
    {
        public readonly Client Client;
        public readonly Queue<string> Events = new Queue<string>();

        public Player()
        {
            Client = new Client(new Settings { Reconnect = true });
        }

        public void Poll()
        {
            foreach (Event happened in Client.Poll())
            {
                string line = Line(happened);
                if (line != null)
                    Events.Enqueue(line);
            }
        }

        private string ChannelName(ChannelId id)
        {
            ChannelRoster roster = Client.Channel(id);
            return roster != null ? roster.Name : "#" + id.Value;
        }

        private string MemberName(ChannelId channel, PeerId peer)
        {
            ChannelRoster roster = Client.Channel(channel);
            RosterMember member = roster == null ? null : roster.Member(peer);
            return member != null ? member.Name : "#" + peer.Value;
        }

        private static string Known(string name, ushort id) { return string.IsNullOrEmpty(name) ? "#" + id : name; }

        private string Line(Event happened)
        {
            switch (happened)
            {
            case Connected _: return "connected";
            case Resumed _: return "resumed";
            case SessionLost _: return "session-lost";
            case Reconnecting _: return "reconnecting";
            case UdpRegistered _: return "udp-ready";
            case NameSet set: return "name-set " + set.Name;
            case RequestRefused refused:
                return (refused.Request == Request.SetName ? "name-refused " : "join-refused ") + refused.Subject + " " +
                       refused.Error;
            case ChannelJoined joined: return "joined " + joined.ChannelName;
            case ChannelLeft left: return "left " + Known(left.ChannelName, left.ChannelId.Value);
            case ChannelClosed closed: return "channel-closed " + Known(closed.ChannelName, closed.ChannelId.Value);
            case MemberUpdate update:
                return (update.Joined ? "member-joined " : "member-renamed ") + ChannelName(update.ChannelId) + " " +
                       update.Name;
            case MemberLeft left:
                return "member-left " + ChannelName(left.ChannelId) + " " + Known(left.Name, left.PeerId.Value);
            case MasterChanged changed:
                return "master-changed " + ChannelName(changed.ChannelId) + " " + Known(changed.Name, changed.PeerId.Value);
            case Message message:
                return (message is ChannelMessage ? "channel-message " : "peer-message ") + ChannelName(message.ChannelId) +
                       " " + MemberName(message.ChannelId, message.SenderId) + " " + message.Tag.Value + " " +
                       (message.Transport == Transport.Tcp ? "tcp " : "udp ") + message.Text;
            case ChannelList list:
                return string.Concat(new[] { "channel-list" }.Concat(list.Channels.Select(c => " " + c.Name + ":" + c.MemberCount)));
            case Disconnected end: return "disconnected " + Reason(end.Reason);
            default: return null; // heartbeats, restatements, refusals told by their Disconnected, unknown messages
            }
        }

        private static string Reason(DisconnectReason reason)
        {
            switch (reason)
            {
            case DisconnectReason.Finished: return "finished";
            case DisconnectReason.Disconnected: return "disconnected";
            case DisconnectReason.Refused: return "refused";
            case DisconnectReason.ClosedByServer: return "server-closed";
            case DisconnectReason.ServerSilent: return "server-silent";
            case DisconnectReason.ProtocolError: return "protocol-error";
            case DisconnectReason.SocketError: return "socket-error";
            default: return "connect-failed"; // refused, failed or timed out before the server answered
            }
        }
    }

    static class Program
    {
        private static readonly Dictionary<string, Player> players = new Dictionary<string, Player>();

        private static string Answer(Result result)
        {
            switch (result)
            {
            case Result.Ok: return "ok";
            case Result.NotConnected: return "error not-connected";
            case Result.AlreadyConnected: return "error already-connected";
            case Result.Finishing: return "error finishing";
            case Result.TooLarge: return "error too-large";
            case Result.QueueFull: return "error queue-full";
            case Result.UdpNotRegistered: return "error udp-not-registered";
            case Result.NotInChannel: return "error not-in-channel";
            case Result.Reconnecting: return "error reconnecting";
            case Result.UnknownHost: return "error unknown-host";
            default: return "error system-error";
            }
        }

        private static Player Of(string name)
        {
            Player player;
            if (!players.TryGetValue(name, out player))
            {
                player = new Player();
                players.Add(name, player);
            }
            return player;
        }

        // The rest of the line after `skip` tokens: a TEXT that may hold spaces.
        private static string Rest(string line, int skip)
        {
            int at = 0;
            for (int i = 0; i < skip && at >= 0; ++i)
            {
                at = line.IndexOf(' ', at);
                if (at >= 0)
                    ++at;
            }
            return at < 0 ? "" : line.Substring(at);
        }

        private static string Run(string line)
        {
            string[] words = line.Split(' ');
            string command = words[0];
            if (command == "quit")
                return "ok";
            if (words.Length < 2)
                return "error unknown-command";
            Player player = Of(words[1]);
            Client client = player.Client;
            ChannelRoster roster = words.Length > 2 ? client.Channel(words[2]) : null;
            switch (command)
            {
            case "connect":
                return Answer(client.Connect(words[2], ushort.Parse(words[3])));
            case "name":
                return Answer(client.SetName(Rest(line, 2)));
            case "join":
            {
                ChannelFlags flags = ChannelFlags.None;
                if (words.Contains("hidden"))
                    flags |= ChannelFlags.Hidden;
                if (words.Contains("closed-on-leave"))
                    flags |= ChannelFlags.ClosedOnLeave;
                return Answer(client.JoinChannel(words[2], flags));
            }
            case "leave":
                return roster == null ? "error not-in-channel" : Answer(client.LeaveChannel(roster.Id));
            case "udp":
                return Answer(client.RegisterUdp());
            case "channel":
            case "channel-size":
            {
                if (roster == null)
                    return "error not-in-channel";
                byte[] data = command == "channel" ? Encoding.UTF8.GetBytes(Rest(line, 5))
                                                   : Enumerable.Repeat((byte)'x', int.Parse(words[4])).ToArray();
                Tag tag = command == "channel" ? new Tag(byte.Parse(words[4])) : default(Tag);
                return Answer(words[3] == "udp" ? client.SendChannelDatagram(roster.Id, data, tag)
                                                : client.SendChannelMessage(roster.Id, data, tag));
            }
            case "peer":
            {
                if (roster == null)
                    return "error not-in-channel";
                RosterMember target = roster.Member(words[3]);
                if (target == null)
                    return "error no-such-member";
                byte[] data = Encoding.UTF8.GetBytes(Rest(line, 6));
                Tag tag = new Tag(byte.Parse(words[5]));
                return Answer(words[4] == "udp" ? client.SendPeerDatagram(roster.Id, target.PeerId, data, tag)
                                                : client.SendPeerMessage(roster.Id, target.PeerId, data, tag));
            }
            case "members":
                if (roster == null)
                    return "members";
                return "members " + string.Join(" ", roster.Members.Select(m => m.Name + (roster.Master == m.PeerId ? "*" : "")));
            case "list":
                return Answer(client.RequestChannelList());
            case "disconnect":
                client.Disconnect();
                return "ok";
            case "next":
            {
                Stopwatch waited = Stopwatch.StartNew();
                int limit = int.Parse(words[2]);
                for (;;)
                {
                    foreach (Player each in players.Values)
                        each.Poll();
                    if (player.Events.Count > 0)
                        return "event " + player.Events.Dequeue();
                    if (waited.ElapsedMilliseconds >= limit)
                        return "none";
                    Thread.Sleep(1);
                }
            }
            default:
                return "error unknown-command";
            }
        }

        public static int Main()
        {
            string line;
            while ((line = Console.In.ReadLine()) != null)
            {
                line = line.TrimEnd('\r');
                if (line.Length == 0)
                    continue;
                string answer;
                try
                {
                    answer = Run(line);
                }
                catch (Exception failure) // a malformed command: say so, and go on
                {
                    Console.Error.WriteLine(line + ": " + failure.Message);
                    answer = "error bad-command";
                }
                Console.Out.WriteLine(answer);
                Console.Out.Flush();
                if (line == "quit")
                    break;
            }
            foreach (Player player in players.Values)
                player.Client.Dispose();
            return 0;
        }
    }
}
