// A first game with Ostavin in Unity: add this component to an object in a scene, set the host and
// the port, and press Play. The client is polled once per frame from Update; nothing blocks.
using Ostavin;
using UnityEngine;

public sealed class FirstGame : MonoBehaviour
{
    public string host = "127.0.0.1";
    public int port = Client.DefaultPort;
    public string playerName = "player";
    public string channelName = "lobby";

    private Client client;

    private void Start()
    {
        client = new Client(new Settings { Reconnect = true }); // take the session back after a dropped link
        client.Connect(host, (ushort)port);
        client.SetName(playerName); // queued: goes out once the server has answered
        client.JoinChannel(channelName);
    }

    private void Update()
    {
        foreach (Ostavin.Event happened in client.Poll()) // UnityEngine has an Event of its own
        {
            switch (happened)
            {
            case ChannelJoined joined:
                client.SendChannelMessage(joined.ChannelId, "hello from " + playerName);
                break;
            case ChannelMessage message: // Data and Text are valid until the next Poll
                Debug.Log(message.SenderId + " says " + message.Text);
                break;
            case MasterChanged changed:
                Debug.Log(changed.Name + " is master of the channel now");
                break;
            case Disconnected end:
                Debug.Log("disconnected: " + end.Reason.Text());
                break;
            }
        }
    }

    private void OnDestroy()
    {
        client?.Dispose(); // says goodbye: the server ends the session at once
    }
}
