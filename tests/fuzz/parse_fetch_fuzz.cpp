// libFuzzer target for the FETCH decoder's work on one frame: every input is
// what the server sends after a FETCH response header (the frame length, then
// the body), handed to the pure decoding function as the receive task hands it
// the bytes it read. Besides the sanitizers' findings, it stops on any result
// that breaks what the receive loop relies on.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/little_endian.h"
#include "protocol/parse_incoming.h"

namespace {

[[noreturn]] void broken(const char* what, int line) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, "parse_fetch_fuzz:%d: invariant broken: %s\n", line, what);
  if (n > 0) (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(n));
  std::abort();
}

#define CHECK(condition)                            \
  do {                                              \
    if (!(condition)) broken(#condition, __LINE__); \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The frame length field, then the body that length names; an input too short
  // for either is a read that failed, which never reaches the decoder.
  if (size < 2) return 0;
  const std::uint16_t length = littleEndian16(data);
  const std::size_t bodySize = length >= 4 ? length - 4u : 0u;
  if (size - 2 < bodySize) return 0;
  // The body in a buffer of its own exact size, as the receive task reads it,
  // so the sanitizer sees any read past the frame.
  const std::vector<std::uint8_t> body(data + 2, data + 2 + bodySize);
  std::size_t itemsFound = 0;
  const auto [error, request, totalData] = decodeFetch(length, body, &itemsFound);

  // Fields the decoder never sets.
  CHECK(request.RequestType == 0 && request.DataLength == 0 && request.After == 0 && request.Limit == 0);
  CHECK(request.Data.empty());

  if (length < 10) CHECK(error && request.Status == 700);

  if (error) {
    CHECK(totalData.empty());
    CHECK(request.Status == 604 || request.Status == 700 || request.Status == 701);
    CHECK(!error->text.empty());
    if (request.Status == 701) CHECK(itemsFound != request.IndexCount);
  } else {
    CHECK(length >= 12);
    CHECK(request.Status == littleEndian16(&body[0]));
    CHECK(request.DataId == littleEndian16(&body[2]));
    CHECK(request.IndexCount == totalData.size() && itemsFound == totalData.size());
    CHECK(!(totalData.size() == 1 && totalData.front().empty()));
    // The items fit the frame with their delimiters and hold neither ETX nor EOT.
    std::size_t framed = 11;
    for (const std::string& item : totalData) {
      framed += item.size() + 2;
      CHECK(item.find('\x03') == std::string::npos && item.find('\x04') == std::string::npos);
    }
    CHECK(framed <= length);
    CHECK(body.back() == 4 && body[6] == 2);
    // Framed again, the items are the start of the data section, in order;
    // after them comes the EOT that ended the scan or an item it dropped.
    std::vector<std::uint8_t> reframed;
    for (const std::string& item : totalData) {
      reframed.push_back(2);
      reframed.insert(reframed.end(), item.begin(), item.end());
      reframed.push_back(3);
    }
    CHECK(6 + reframed.size() < body.size());
    CHECK(std::equal(reframed.begin(), reframed.end(), body.begin() + 6));
    const std::uint8_t after = body[6 + reframed.size()];
    CHECK(after == 4 || after == 2);
  }
  return 0;
}
