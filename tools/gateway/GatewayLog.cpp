/*
 * Writes stamped log lines through a rate budget, then either straight to the output or through a
 * non-blocking path with a bounded byte queue. Lines go out directly only while nothing waits,
 * which keeps their order; the rest are queued, and writeQueued drains the queue when the
 * Gateway's loop sees room. Lines left out over the budget or dropped on a full queue are counted
 * and reported by a notice line.
 */
#include "GatewayLog.h"

#include <cstring>
#include <ctime>

#include "RateBudget.h"
#include "net/OutputStream.h"

namespace ostavin::gateway {

GatewayLog::GatewayLog(int output, Clock clock)
    : output_(std::make_unique<OutputStream>(output)), clock_(clock),
      budget_(std::make_unique<RateBudget>(logLinesPerSecond, logLineBurst)) {
  line_.reserve(512);
}

GatewayLog::~GatewayLog() = default;

void GatewayLog::compose(std::string& into, std::string_view text) const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16];
  // "[HH:MM:SS] " is 11 characters, well inside the 16-byte stamp.
  const std::size_t length = std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  into.assign(stamp, length);
  into += text;
  into += '\n';
}

void GatewayLog::write(std::string_view text) {
  if (!budget_->take(clock_.now())) {
    ++overLimit_;
    return;
  }
  if (overLimit_ > 0) {
    // Outside the budget: it is what tells the operator that lines are missing.
    compose(notice_, "Log: " + std::to_string(overLimit_) + " lines left out, over the limit of " +
                         std::to_string(logLinesPerSecond) + " lines a second");
    overLimit_ = 0;
    emit(notice_);
  }
  compose(line_, text);
  emit(line_);
}

void GatewayLog::emit(std::string_view bytes) {
  if (!queueing_) {
    output_->writeWhole(bytes);
    return;
  }
  if (dropped_ > 0) {
    // Past a full queue: lines are taken again only once it is down to half, the count first.
    if (queueEnd_ - queueHead_ > logQueueBytes / 2) {
      ++dropped_;
      return;
    }
    reportDropped();
  }
  offer(bytes);
}

void GatewayLog::offer(std::string_view bytes) {
  // A direct write happens only while nothing waits, so this line cannot overtake queued ones; any
  // part the output did not take is queued.
  if (!hasQueued()) {
    const long written = output_->writeSome(bytes);
    if (written < 0)
      return;  // the reader has gone: nobody will read this line
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (bytes.empty())
      return;
  }
  if (!enqueue(bytes))
    ++dropped_;
}

bool GatewayLog::enqueue(std::string_view bytes) {
  const std::size_t queued = queueEnd_ - queueHead_;
  if (queued + bytes.size() > queue_.size())
    return false;
  // When the free tail is too short but the total fits, the waiting bytes move to the front: with
  // 200 to 250 KiB in use, a 10 KiB line moves them to 0 first.
  if (queueEnd_ + bytes.size() > queue_.size()) {
    std::memmove(queue_.data(), queue_.data() + queueHead_, queued);
    queueHead_ = 0;
    queueEnd_ = queued;
  }
  std::memcpy(queue_.data() + queueEnd_, bytes.data(), bytes.size());
  queueEnd_ += bytes.size();
  return true;
}

void GatewayLog::reportDropped() {
  compose(notice_, "Log: " + std::to_string(dropped_) + " lines dropped while standard output was blocked");
  dropped_ = 0;
  offer(notice_);
}

void GatewayLog::writeQueued() {
  while (hasQueued()) {
    const long written = output_->writeSome({queue_.data() + queueHead_, queueEnd_ - queueHead_});
    if (written == 0)
      break;  // full again: the loop waits for room
    if (written < 0) {
      queueHead_ = queueEnd_ = 0;  // the reader has gone, and what waited for it with it
      return;
    }
    queueHead_ += static_cast<std::size_t>(written);
  }
  if (!hasQueued())
    queueHead_ = queueEnd_ = 0;
  if (dropped_ > 0 && queueEnd_ - queueHead_ <= logQueueBytes / 2)
    reportDropped();
}

bool GatewayLog::queueWhenBlocked() {
  if (!output_->neverBlock())
    return false;
  queue_.resize(logQueueBytes);
  queueing_ = true;
  return true;
}

int GatewayLog::outputHandle() const { return output_->handle(); }

std::string printable(std::string_view bytes, std::size_t limit) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so client text can never look like one of these escapes; a
    // newline becomes \x0a.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  if (bytes.size() > limit)
    out += "...";
  return out;
}

}  // namespace ostavin::gateway
