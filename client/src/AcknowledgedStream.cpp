#include "ostavin/AcknowledgedStream.h"

#include <algorithm>
#include <optional>

namespace ostavin::client {

namespace {
// Enough for the usual backlog; grows to the bound only while the server lags.
constexpr std::size_t initialRoom = std::size_t{64} << 10;
}  // namespace

AcknowledgedStream::AcknowledgedStream() : kept_(initialRoom, retentionLimit) {}

void AcknowledgedStream::keep(ByteView bytes) {
  while (kept_.size() > 0 && kept_.size() + bytes.size() > retentionLimit) {
    const ByteView kept = kept_.pending();
    const std::optional<wire::Header> header = wire::readHeader(kept.data(), kept.size());
    const std::size_t dropped =
        header ? static_cast<std::size_t>(std::min<std::uint64_t>(header->framedLength(), kept.size())) : kept.size();
    kept_.consume(dropped);
    keptFrom_ += dropped;
  }
  if (kept_.pushRaw(bytes))
    return;
  lost_ = true;  // longer than the bound alone: cannot be sent again
  keptFrom_ += kept_.size() + bytes.size();
  kept_.clear();
}

void AcknowledgedStream::taken(std::uint64_t position) {
  if (position <= keptFrom_)
    return;
  const std::uint64_t upTo = std::min<std::uint64_t>(position, keptFrom_ + kept_.size());
  kept_.consume(static_cast<std::size_t>(upTo - keptFrom_));
  keptFrom_ = upTo;
}

ByteView AcknowledgedStream::resume(std::uint64_t position) {
  lost_ = lost_ || position < keptFrom_;  // the server lacks sends the client no longer has
  taken(position);
  resumedAt_ = position;
  return kept_.pending();
}

bool AcknowledgedStream::takeMayHaveMissed() {
  const bool mayHaveMissed = missed_ || lost_;
  missed_ = lost_ = false;
  return mayHaveMissed;
}

void AcknowledgedStream::restart(ByteView waiting) {
  clear();
  keep(waiting);
}

void AcknowledgedStream::clear() {
  received_ = acknowledgedReceived_ = keptFrom_ = resumedAt_ = 0;
  kept_.clear();
  missed_ = lost_ = false;
}

}  // namespace ostavin::client
