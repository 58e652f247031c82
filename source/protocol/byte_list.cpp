#include "protocol/byte_list.h"

std::string renderByteList(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendByteList(out, bytes);
  return out;
}

void appendByteList(std::string& out, std::span<const std::uint8_t> bytes) {
  // At most three digits and one blank per byte, plus the brackets: one
  // allocation for the whole rendering.
  out.reserve(out.size() + 2 + 4 * bytes.size());
  out += '[';
  bool first = true;
  for (const std::uint8_t byte : bytes) {
    if (!first) out += ' ';
    first = false;
    if (byte >= 100) out += static_cast<char>('0' + byte / 100);
    if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
    out += static_cast<char>('0' + byte % 10);
  }
  out += ']';
}
