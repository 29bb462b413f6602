// The room model: each channel the client is in, its members in join order and its master, as the
// client follows them from the server's messages.
using System.Collections.Generic;

namespace Ostavin
{
    /// <summary>One member of a channel the client is in.</summary>
    public sealed class RosterMember
    {
        public PeerId PeerId { get; private set; }
        public string Name { get; internal set; }
        internal RosterMember(PeerId peerId, string name) { PeerId = peerId; Name = name; }
        public override string ToString() { return PeerId + ":" + Name; }
    }

    /// <summary>A channel the client is in.</summary>
    public sealed class ChannelRoster
    {
        internal readonly List<RosterMember> members = new List<RosterMember>();

        public ChannelId Id { get; private set; }
        public string Name { get; internal set; }
        /// <summary>Every member in the order they joined, this client included: the first is the
        /// longest-standing one, who becomes master when the master leaves.</summary>
        public IReadOnlyList<RosterMember> Members { get { return members; } }
        /// <summary>Null only when the server told of none.</summary>
        public PeerId? Master { get; internal set; }

        internal ChannelRoster(ChannelId id, string name) { Id = id; Name = name; }

        public RosterMember Member(PeerId peer)
        {
            foreach (RosterMember member in members)
                if (member.PeerId == peer)
                    return member;
            return null;
        }

        public RosterMember Member(string name)
        {
            foreach (RosterMember member in members)
                if (member.Name == name)
                    return member;
            return null;
        }
    }
}
