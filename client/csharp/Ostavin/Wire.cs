// The bytes on the wire: framing, type bytes, request codes, and the outgoing stream with what it
// keeps for a resume.
using System;

namespace Ostavin
{
    internal static class Wire
    {
        public const int HandshakeSize = 14;
        public const byte Request = 0x00;
        public const byte ChannelMessage = 0x20;
        public const byte PeerMessage = 0x30;
        public const byte UdpRegistration = 0x70;
        public const byte KeepAlive = 0x90;    // from the client; from the server 0x90 is a member notice
        public const byte MemberNotice = 0x90;
        public const byte RegistrationReply = 0xA0;
        public const byte Heartbeat = 0xB0;
        public const byte Closing = 0xC0;
        public const byte Missed = 0xD0;

        public const byte ConnectCode = 0;
        public const byte SetNameCode = 1;
        public const byte JoinCode = 2;
        public const byte LeaveCode = 3;
        public const byte ListCode = 4;
        public const byte GoodbyeCode = 5;
        public const byte ChannelStateStatus = 3;

        public const int SessionKeySize = 16;
        // The server cuts messages out of a 65536-byte buffer: a longer framed message never completes.
        public const int LargestFramedToServer = 65536;
        public const int LargestDatagram = 65507;
        // Connect requests after the revision-4 handshake: [0][key] and, acknowledged, [0][key][received u64].
        public const int ConnectRequestSize = 1 + SessionKeySize;
        public const int AcknowledgedConnectRequestSize = ConnectRequestSize + 8;

        public static readonly byte[] Handshake3 = { 0x00, 0x00, 0x0B, 0x00, 0x72, 0x65, 0x76, 0x69, 0x73, 0x69, 0x6F, 0x6E, 0x20, 0x33 };
        public static readonly byte[] Handshake4 = { 0x00, 0x00, 0x0B, 0x00, 0x72, 0x65, 0x76, 0x69, 0x73, 0x69, 0x6F, 0x6E, 0x20, 0x34 };

        public static int HeaderLength(long payloadSize)
        {
            return payloadSize <= 253 ? 2 : payloadSize <= 65534 ? 4 : 6;
        }

        /// <summary>The shortest header; returns its length.</summary>
        public static int WriteHeader(byte[] to, int at, byte type, int payloadSize)
        {
            to[at] = type;
            if (payloadSize <= 253)
            {
                to[at + 1] = (byte)payloadSize;
                return 2;
            }
            if (payloadSize <= 65534)
            {
                to[at + 1] = 254;
                WriteU16(to, at + 2, payloadSize);
                return 4;
            }
            to[at + 1] = 255;
            WriteU32(to, at + 2, (uint)payloadSize);
            return 6;
        }

        /// <summary>The header at `at` among `available` bytes: its length and the payload size, or
        /// false when it is not all there yet.</summary>
        public static bool ReadHeader(byte[] from, int at, int available, out int headerLength, out long payloadSize)
        {
            headerLength = 0;
            payloadSize = 0;
            if (available < 2)
                return false;
            byte marker = from[at + 1];
            if (marker <= 253)
            {
                headerLength = 2;
                payloadSize = marker;
                return true;
            }
            headerLength = marker == 254 ? 4 : 6;
            if (available < headerLength)
                return false;
            payloadSize = marker == 254 ? ReadU16(from, at + 2) : ReadU32(from, at + 2);
            return true;
        }

        public static void WriteU16(byte[] to, int at, int value)
        {
            to[at] = (byte)value;
            to[at + 1] = (byte)(value >> 8);
        }

        public static void WriteU32(byte[] to, int at, uint value)
        {
            for (int i = 0; i < 4; ++i)
                to[at + i] = (byte)(value >> (8 * i));
        }

        public static void WriteU64(byte[] to, int at, ulong value)
        {
            for (int i = 0; i < 8; ++i)
                to[at + i] = (byte)(value >> (8 * i));
        }

        public static ushort ReadU16(byte[] from, int at) { return (ushort)(from[at] | from[at + 1] << 8); }

        public static uint ReadU32(byte[] from, int at)
        {
            return (uint)(from[at] | from[at + 1] << 8 | from[at + 2] << 16 | from[at + 3] << 24);
        }

        public static ulong ReadU64(byte[] from, int at)
        {
            return ReadU32(from, at) | (ulong)ReadU32(from, at + 4) << 32;
        }
    }

    /// <summary>
    /// The framed messages a client sends on one session, counted from the first after its Connect
    /// request: what waits to go out, and, when acknowledged, what went out that the server has not
    /// yet taken (kept up to a bound, so that a resume can send it again). Offsets count bytes from
    /// the start of the stream, across connections. One array, moved down or grown only while the
    /// server lags: nothing is allocated per message.
    /// </summary>
    internal sealed class OutgoingStream
    {
        public const int RetentionLimit = 256 << 10;

        private byte[] buffer;
        private int first;          // buffer index of offset Kept
        private int end;            // buffer index past the last byte
        private readonly long maxQueued;

        public OutgoingStream(int initial, long maxQueued)
        {
            buffer = new byte[initial];
            this.maxQueued = maxQueued;
        }

        /// <summary>Keep what went out until the server acknowledges it.</summary>
        public bool Retaining { get; set; }
        /// <summary>The oldest byte still held.</summary>
        public long Kept { get; private set; }
        /// <summary>The next byte to hand to the socket.</summary>
        public long Sent { get; private set; }
        /// <summary>Where the message that holds Sent starts (equal to Sent between messages).</summary>
        private long boundary;
        public long Produced { get { return Kept + (end - first); } }
        public long Queued { get { return Produced - Sent; } }
        /// <summary>Whole messages dropped past the retention bound since the last Rewind.</summary>
        public bool Overflowed { get; private set; }

        public void Clear()
        {
            first = end = 0;
            Kept = Sent = boundary = 0;
            Overflowed = false;
        }

        /// <summary>Appends one framed message, or refuses it (false) past the queue bound.</summary>
        public bool Push(byte type, byte[] head, int headLength, ReadOnlySpan<byte> data)
        {
            int payload = headLength + data.Length;
            int framed = Wire.HeaderLength(payload) + payload;
            if (Queued + framed > maxQueued)
                return false;
            Reserve(framed);
            end += Wire.WriteHeader(buffer, end, type, payload);
            if (headLength > 0)
                Buffer.BlockCopy(head, 0, buffer, end, headLength);
            end += headLength;
            data.CopyTo(new Span<byte>(buffer, end, data.Length));
            end += data.Length;
            return true;
        }

        private void Reserve(int bytes)
        {
            if (buffer.Length - end >= bytes)
                return;
            int held = end - first;
            if (buffer.Length - held < bytes)
            {
                byte[] larger = new byte[Math.Max(buffer.Length * 2, held + bytes)];
                Buffer.BlockCopy(buffer, first, larger, 0, held);
                buffer = larger;
            }
            else
            {
                Buffer.BlockCopy(buffer, first, buffer, 0, held);
            }
            first = 0;
            end = held;
        }

        /// <summary>Room for `bytes` held at once without growing (once, when retention starts).</summary>
        public void Provide(int bytes)
        {
            if (buffer.Length >= bytes)
                return;
            byte[] larger = new byte[bytes];
            Buffer.BlockCopy(buffer, first, larger, 0, end - first);
            end -= first;
            first = 0;
            buffer = larger;
        }

        public byte[] Bytes { get { return buffer; } }
        public int PendingIndex { get { return first + (int)(Sent - Kept); } }
        public int PendingLength { get { return (int)(Produced - Sent); } }

        private long MessageEnd(long at)
        {
            int index = first + (int)(at - Kept);
            int header;
            long payload;
            Wire.ReadHeader(buffer, index, end - index, out header, out payload);
            return at + header + payload;
        }

        /// <summary>The socket took `count` bytes.</summary>
        public void Consume(int count)
        {
            Sent += count;
            while (boundary < Sent && MessageEnd(boundary) <= Sent)
                boundary = MessageEnd(boundary);
            if (!Retaining)
            {
                Release(boundary);
                return;
            }
            // Past the bound the oldest whole messages go; a resume reports it.
            while (Sent - Kept > RetentionLimit && Kept < boundary)
            {
                Release(MessageEnd(Kept));
                Overflowed = true;
            }
        }

        private void Release(long upTo)
        {
            if (upTo <= Kept)
                return;
            first += (int)(upTo - Kept);
            Kept = upTo;
            if (first == end)
                first = end = 0;
        }

        /// <summary>The server has taken everything before `taken`; acknowledgements only move forward.</summary>
        public void Acknowledge(long taken)
        {
            Release(Math.Min(taken, boundary));
        }

        /// <summary>A new connection of the session: the server took everything before `taken`;
        /// the rest goes out again. False when some of it is no longer held.</summary>
        public bool Rewind(long taken)
        {
            Acknowledge(taken);
            bool whole = !Overflowed && taken >= Kept;
            Sent = boundary = Kept;
            Overflowed = false;
            return whole;
        }

        /// <summary>Everything but the message under way is dropped (the game disconnects).</summary>
        public void DropUnsent()
        {
            long keep = boundary < Sent ? MessageEnd(boundary) : Sent;
            end = first + (int)(keep - Kept);
        }
    }
}
