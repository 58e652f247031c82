#include "protocol/parse_incoming.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "connection/connection.h"
#include "eventlog/time_stamp.h"
#include "platform/platform.h"
#include "protocol/byte_list.h"
#include "protocol/little_endian.h"

namespace {

// The response header, the frame length, the status, the data id and the
// entry count: the 10 bytes in front of the first STX. A shorter frame cannot
// hold its fixed fields; one of 10 or 11 bytes holds them but not its STX and
// EOT, and fails the checks on those with their own texts.
constexpr std::uint16_t minimumFrameLength = 10;
constexpr std::size_t lengthFieldSize = 2;
constexpr std::size_t firstItemOffset = 6;  // body offset of the STX that opens the data section

FetchParseResult fail(FetchParseResult result, std::uint16_t status, MaybeError error) {
  result.request.Status = status;
  result.error = std::move(error);
  result.totalData.clear();
  return result;
}

// Written in one call so that the line never mixes with other output on
// standard error.
void writeDiagnosticLine(std::span<const std::uint8_t> body, std::size_t itemsFound) {
  std::string line = formatLocalTimeNow('/', ' ');
  line += ' ';
  line = formatDebugLine(std::move(line), {"debug ", renderByteList(body), "count ", std::to_string(itemsFound)});
  platform::writeStandardError(line);
}

}  // namespace

FetchParseResult decodeFetch(std::uint16_t frameLength, std::span<const std::uint8_t> body, std::size_t* itemsFound) {
  const auto& codes = config::StatusCodes;
  const auto& delims = config::Delims;
  FetchParseResult result;
  config::RequestStruct& request = result.request;

  // The frame length counts the 2 header bytes and the length field itself.
  // Below 4 no body size follows from it.
  if (frameLength < lengthFieldSize + 2) {
    return fail(std::move(result), codes.FATAL_MAFORMED_REQ,
                makeError("frame length " + std::to_string(frameLength) + " is too short for a FETCH response"));
  }

  // The fixed fields, as far as the body holds them: a short body is still
  // reported with whatever header fields it carries.
  if (body.size() >= 4) request.DataId = littleEndian16(&body[2]);
  if (body.size() >= 6) request.IndexCount = littleEndian16(&body[4]);

  if (frameLength < minimumFrameLength) {
    return fail(std::move(result), codes.FATAL_MAFORMED_REQ,
                makeError("frame length " + std::to_string(frameLength) + " is too short for a FETCH response"));
  }
  request.Status = littleEndian16(&body[0]);

  if (body.back() != delims.EOT) {
    return fail(std::move(result), codes.FATAL_MAFORMED_REQ, makeError("EOT does not exist or is misplaced"));
  }
  if (body.size() <= firstItemOffset || body[firstItemOffset] != delims.STX) {
    return fail(std::move(result), codes.FATAL_MAFORMED_REQ, makeError("STX does not exist or is misplaced"));
  }

  // One pass over the data section. The scan stops at the first EOT, inside or
  // between items; the body ends in EOT, so it never runs past the body. An
  // item still open at that EOT is dropped, and whatever follows that EOT is
  // ignored. Each item is taken from the body in one piece when its ETX comes.
  std::vector<std::string>& totalData = result.totalData;
  bool searching = false;
  std::size_t currentDataStart = 0;
  for (std::size_t i = firstItemOffset; body[i] != delims.EOT; ++i) {
    const std::uint8_t byte = body[i];
    if (searching) {
      // STX and SOH inside an item are content.
      if (byte == delims.ETX) {
        totalData.emplace_back(reinterpret_cast<const char*>(&body[currentDataStart]), i - currentDataStart);
        searching = false;
      }
    } else if (byte == delims.STX) {
      searching = true;
      currentDataStart = i + 1;
    } else {
      return fail(std::move(result), codes.FATAL_MAFORMED_REQ, makeError("STX is missing after ETX"));
    }
  }
  if (itemsFound != nullptr) *itemsFound = totalData.size();

  if (totalData.size() != request.IndexCount) {
    return fail(std::move(result), codes.FATAL_INFORMATIONAL_MISMATCH,
                makeError("Index count does not match the data given"));
  }

  // The server's answer when the store holds nothing after the index asked
  // for: an error outcome (the poller waits and asks again), not a fatal one.
  if (totalData.size() == 1 && totalData.front().empty()) {
    return fail(std::move(result), codes.ERR_UNKNOWN, makeError("No data"));
  }
  return result;
}

asio::awaitable<FetchParseResult> parseFetch(Connection& conn) {
  std::array<std::uint8_t, lengthFieldSize> lengthBuf{};
  if (MaybeError err = co_await conn.readExact(lengthBuf)) {
    co_return fail(FetchParseResult{}, config::StatusCodes.FATAL_UNKNOWN, std::move(err));
  }
  const std::uint16_t frameLength = littleEndian16(lengthBuf.data());

  // Exactly the body, in one read into a buffer of its size: the next frame
  // starts with the byte after it. An empty body (frame length 4) needs no
  // read, and below 4 nothing more is read at all.
  const std::size_t lengthToRead = frameLength >= lengthFieldSize + 2 ? frameLength - 4u : 0u;
  auto remainingRequestBuf = std::make_unique_for_overwrite<std::uint8_t[]>(lengthToRead);
  const std::span<std::uint8_t> body(remainingRequestBuf.get(), lengthToRead);
  if (!body.empty()) {
    if (MaybeError err = co_await conn.readExact(body)) {
      co_return fail(FetchParseResult{}, config::StatusCodes.FATAL_UNKNOWN, std::move(err));
    }
  }

  std::size_t itemsFound = 0;
  FetchParseResult result = decodeFetch(frameLength, body, &itemsFound);
  // A server's own well-formed 701 carries no error; only the decoder's does.
  if (result.error && result.request.Status == config::StatusCodes.FATAL_INFORMATIONAL_MISMATCH) {
    writeDiagnosticLine(body, itemsFound);
  }
  if (!result.error) conn.clearReadDeadline();
  co_return result;
}

std::string formatDebugLine(std::string line, std::initializer_list<std::string_view> operands) {
  bool first = true;
  for (const std::string_view operand : operands) {
    if (!first) line += ' ';
    first = false;
    line += operand;
  }
  line += '\n';
  return line;
}
