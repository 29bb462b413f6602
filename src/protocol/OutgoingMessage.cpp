/*
 * Composes one message at a time in a growable buffer whose first six bytes stay free, so the
 * header, whose length depends on the finished payload size, is written just in front of it. Start
 * resets, the appends grow the payload, frame writes the header and returns the span.
 */
#include "protocol/OutgoingMessage.h"

#include <cstring>

namespace ostavin {

OutgoingMessage::OutgoingMessage() : storage_(new std::uint8_t[outgoingInitialCapacity]) {}

void OutgoingMessage::start(std::uint8_t messageType) {
  type_ = messageType;
  length_ = 0;
}

void OutgoingMessage::reserve(std::uint32_t extra) {
  // Summed in 64 bits so a large extra cannot wrap; the six header bytes count too.
  std::uint64_t needed = std::uint64_t{wire::maxHeaderLength} + length_ + extra;
  if (needed <= capacity_)
    return;
  std::uint64_t grown = capacity_;
  // Doubles until it fits: a capacity of 1024 that needs 3000 becomes 4096.
  while (grown < needed)
    grown *= 2;
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
  std::memcpy(bigger.get(), storage_.get(), wire::maxHeaderLength + length_);
  storage_ = std::move(bigger);
  capacity_ = static_cast<std::uint32_t>(grown);
}

void OutgoingMessage::appendByte(std::uint8_t value) {
  reserve(1);
  storage_[wire::maxHeaderLength + length_++] = value;
}

void OutgoingMessage::appendUint16(std::uint16_t value) {
  reserve(2);
  wire::writeU16(&storage_[wire::maxHeaderLength + length_], value);
  length_ += 2;
}

void OutgoingMessage::appendBytes(std::string_view bytes) {
  if (bytes.empty())
    return;
  reserve(static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(&storage_[wire::maxHeaderLength + length_], bytes.data(), bytes.size());
  length_ += static_cast<std::uint32_t>(bytes.size());
}

std::uint32_t OutgoingMessage::framedLength() const {
  return static_cast<std::uint32_t>(wire::headerLength(length_)) + length_;
}

std::uint32_t OutgoingMessage::writeHeader() {
  // Right-aligns the header against offset 6: a 2-byte header starts at 4, a 6-byte one at 0.
  std::uint32_t position = static_cast<std::uint32_t>(wire::maxHeaderLength - wire::headerLength(length_));
  wire::writeHeader(&storage_[position], type_, length_);
  return position;
}

std::span<const std::uint8_t> OutgoingMessage::frame() {
  std::uint32_t position = writeHeader();
  return {&storage_[position], framedLength()};
}

}  // namespace ostavin
