#include "GatewayLog.h"

#include <ctime>

namespace ostavin::gateway {

void GatewayLog::write(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  line_.assign(stamp, length);
  line_ += text;
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), output_);
  std::fflush(output_);
}

std::string printable(std::string_view bytes, std::size_t limit) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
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
