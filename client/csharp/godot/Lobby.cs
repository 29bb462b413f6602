// A first game with Ostavin in Godot 4 (.NET): attach this script to a Node in a scene of a C#
// project that references the Ostavin.Client package (dotnet add package Ostavin.Client). The
// client is polled once per frame from _Process; nothing blocks and no thread is started.
using Godot;
using Ostavin;

public partial class Lobby : Node
{
    [Export] public string Host = "127.0.0.1";
    [Export] public int Port = Client.DefaultPort;
    [Export] public string PlayerName = "player";

    private Client client;

    public override void _Ready()
    {
        client = new Client(new Settings { Reconnect = true });
        client.Connect(Host, (ushort)Port);
        client.SetName(PlayerName);
        client.JoinChannel("lobby");
    }

    public override void _Process(double delta)
    {
        foreach (Ostavin.Event happened in client.Poll())
        {
            switch (happened)
            {
            case ChannelJoined joined:
                client.SendChannelMessage(joined.ChannelId, "hello from " + PlayerName);
                break;
            case ChannelMessage message: // Data and Text are valid until the next Poll
                GD.Print(message.SenderId, " says ", message.Text);
                break;
            case Resumed resumed:
                GD.Print(resumed.MayHaveMissed ? "back; something may be lost" : "back; nothing lost");
                break;
            case Disconnected end:
                GD.Print("disconnected: ", end.Reason.Text());
                break;
            }
        }
    }

    public override void _ExitTree()
    {
        client?.Dispose(); // says goodbye: the server ends the session at once
    }
}
