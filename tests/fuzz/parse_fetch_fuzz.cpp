// libFuzzer target for the FETCH decoder: every input is what the server sends
// after a FETCH response header. Besides the sanitizers' findings, it stops on
// any result that breaks what the receive loop relies on.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "main/little_endian.h"
#include "parse_incoming/parse_incoming.h"
#include "support/memory_connection.h"

namespace {

// The fuzz run closes standard error to silence the decoder's diagnostic
// lines; broken invariants are reported on a copy of it taken before that.
int reportFd = -1;

[[noreturn]] void broken(const char* what, int line) {
  char text[256];
  const int n = std::snprintf(text, sizeof text, "parse_fetch_fuzz:%d: invariant broken: %s\n", line, what);
  if (n > 0) (void)!::write(reportFd >= 0 ? reportFd : STDERR_FILENO, text, static_cast<std::size_t>(n));
  std::abort();
}

#define CHECK(condition)                            \
  do {                                              \
    if (!(condition)) broken(#condition, __LINE__); \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  reportFd = ::dup(STDERR_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  MemoryConnection conn(input);
  conn.setReadDeadline(Connection::Clock::now() + std::chrono::seconds(3));
  const auto [error, request, totalData] = parseFetch(conn);

  // Fields the decoder never sets.
  CHECK(request.RequestType == 0 && request.DataLength == 0 && request.After == 0 && request.Limit == 0);
  CHECK(request.Data.empty());

  // At most the two reads, and never past the frame.
  CHECK(conn.readCount() >= 1 && conn.readCount() <= 2);
  const auto clears = conn.deadlineCalls().size() - 1;  // the set above is the first call

  if (size < 2) {
    CHECK(error && request.Status == 702 && conn.readCount() == 1);
  }
  const std::uint16_t length = size >= 2 ? littleEndian16(data) : 0;
  const std::size_t bodySize = length >= 4 ? length - 4u : 0u;
  const bool bodyArrived = size >= 2 && size - 2 >= bodySize;
  if (size >= 2 && length >= 4) {
    if (bodyArrived) {
      // Exactly the frame was consumed: the next frame starts where it should.
      CHECK(conn.consumed() == 2 + bodySize);
    } else {
      CHECK(error && request.Status == 702 && request.DataId == 0 && request.IndexCount == 0);
    }
  }
  if (size >= 2 && length < 4) CHECK(conn.consumed() == 2 && error && request.Status == 700);
  if (size >= 2 && length < 10 && bodyArrived) CHECK(error && request.Status == 700);

  if (error) {
    CHECK(totalData.empty());
    CHECK(clears == 0);
    CHECK(request.Status == 604 || request.Status == 700 || request.Status == 701 || request.Status == 702);
    CHECK(!error->text.empty());
  } else {
    const std::span<const std::uint8_t> body = input.subspan(2, bodySize);
    CHECK(length >= 12);
    CHECK(clears == 1);
    CHECK(request.Status == littleEndian16(&body[0]));
    CHECK(request.DataId == littleEndian16(&body[2]));
    CHECK(request.IndexCount == totalData.size());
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
