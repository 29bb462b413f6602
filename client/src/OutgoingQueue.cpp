/*
 * Keeps outgoing bytes in one vector as the live range [start_, end_), never holding more than
 * limit_ bytes. Writers take room at the end through reserve(), which first slides waiting bytes
 * to the front and then grows the vector, at most to limit_. pushFront() puts bytes before
 * everything waiting, and consume() drops sent bytes from the front.
 */
#include "ostavin/OutgoingQueue.h"

#include <algorithm>
#include <cstring>

namespace ostavin::client {

OutgoingQueue::OutgoingQueue(std::size_t initialCapacity, std::size_t limit)
    : storage_(std::min(initialCapacity, limit)), limit_(limit) {}

std::uint8_t* OutgoingQueue::reserve(std::size_t count) {
  if (size() + count > limit_)
    return nullptr;
  if (end_ + count > storage_.size() && start_ > 0) {
    std::memmove(storage_.data(), storage_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ + count > storage_.size()) {
    // After the slide end_ equals size(), and size() + count <= limit_, so capping at limit_ still
    // leaves enough room.
    storage_.resize(std::min(limit_, std::max(storage_.size() * 2, end_ + count)));
  }
  std::uint8_t* place = storage_.data() + end_;
  end_ += count;
  return place;
}

bool OutgoingQueue::push(std::uint8_t typeByte, std::initializer_list<ByteView> parts) {
  std::size_t payloadSize = 0;
  for (const ByteView part : parts)
    payloadSize += part.size();
  // The header is built in a local buffer first, so its length is known before reserving; on
  // failure nothing is written.
  std::uint8_t header[wire::maxHeaderLength];
  const std::size_t headerSize = wire::writeHeader(header, typeByte, static_cast<std::uint32_t>(payloadSize));
  std::uint8_t* place = reserve(headerSize + payloadSize);
  if (place == nullptr)
    return false;
  std::memcpy(place, header, headerSize);
  place += headerSize;
  for (const ByteView part : parts) {
    if (part.empty())
      continue;
    std::memcpy(place, part.data(), part.size());
    place += part.size();
  }
  return true;
}

bool OutgoingQueue::pushRaw(ByteView bytes) {
  std::uint8_t* place = reserve(bytes.size());
  if (place == nullptr)
    return false;
  if (!bytes.empty())
    std::memcpy(place, bytes.data(), bytes.size());
  return true;
}

bool OutgoingQueue::pushFront(ByteView bytes) {
  const std::size_t queued = size();
  if (queued + bytes.size() > limit_)
    return false;
  // Example: 5 queued from 0 and 3 to put in front: storage grows to at least 8, the 5 move to
  // 3..8, then start_ drops to 0.
  if (start_ < bytes.size()) {  // no room in front: move what waits back
    if (storage_.size() < queued + bytes.size())
      storage_.resize(std::min(limit_, std::max(storage_.size() * 2, queued + bytes.size())));
    if (queued > 0)
      std::memmove(storage_.data() + bytes.size(), storage_.data() + start_, queued);
    start_ = bytes.size();
    end_ = start_ + queued;
  }
  start_ -= bytes.size();
  if (!bytes.empty())
    std::memcpy(storage_.data() + start_, bytes.data(), bytes.size());
  return true;
}

void OutgoingQueue::consume(std::size_t sent) {
  // Clamped to what is queued; once everything is sent both indices go back to 0, so later
  // reserves start at the front without moving bytes.
  start_ += std::min(sent, end_ - start_);
  if (start_ == end_)
    start_ = end_ = 0;
}

}  // namespace ostavin::client
