/*
 * Tries to cut one whole frame from the front of a byte run. It reports Incomplete until the
 * header and the full frame are present.
 */
#include "ostavin/Frame.h"

namespace ostavin::client {

CutResult cutFrame(ByteView bytes, std::size_t largestFramed, Frame& frame) {
  const std::optional<wire::Header> header = wire::readHeader(bytes.data(), bytes.size());
  if (!header)
    return CutResult::Incomplete;
  const std::uint64_t framed = header->framedLength();
  // Checked before completeness, so an oversized frame is rejected at once instead of waiting for
  // bytes that will never fit.
  if (framed > largestFramed)
    return CutResult::TooLarge;
  if (framed > bytes.size())
    return CutResult::Incomplete;
  frame.type = header->type;
  // The payload is a view into bytes, starting right after the header.
  frame.payload = bytes.subspan(header->length, header->payloadSize);
  frame.framedLength = static_cast<std::size_t>(framed);
  return CutResult::Complete;
}

}  // namespace ostavin::client
