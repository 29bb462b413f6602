/*
 * Buffers received TCP bytes in fixed-capacity storage and hands out complete frames in place.
 * Callers fill it through room and commit or through append, then call next until it stops
 * returning Complete, then call compact to move the unread tail to the front. Frames returned
 * before compact point into the storage and are overwritten by it.
 */
#include "ostavin/IncomingStream.h"

#include <algorithm>
#include <cstring>

namespace ostavin::client {

IncomingStream::IncomingStream(std::size_t capacity) : storage_(capacity) {}

std::span<std::uint8_t> IncomingStream::room() { return std::span<std::uint8_t>(storage_).subspan(end_); }

// Clamped so a received count larger than the free room cannot push end_ past capacity.
void IncomingStream::commit(std::size_t received) { end_ += std::min(received, storage_.size() - end_); }

std::size_t IncomingStream::append(ByteView bytes) {
  const std::size_t count = std::min(bytes.size(), storage_.size() - end_);
  if (count > 0)
    std::memcpy(storage_.data() + end_, bytes.data(), count);
  end_ += count;
  return count;
}

CutResult IncomingStream::next(Frame& frame) {
  const ByteView unread = ByteView(storage_).subspan(start_, end_ - start_);
  // Passing the whole capacity as the limit makes any frame that could never fit report TooLarge
  // instead of Incomplete forever.
  const CutResult result = cutFrame(unread, storage_.size(), frame);
  if (result == CutResult::Complete)
    start_ += frame.framedLength;
  return result;
}

void IncomingStream::compact() {
  if (start_ == 0)
    return;
  // One overlap-safe move per poll, never one per message.
  std::memmove(storage_.data(), storage_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

}  // namespace ostavin::client
