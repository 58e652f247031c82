#include "requests.h"

#include <string>
#include <vector>

#include "byte_list.h"
#include "config/config.h"
#include "connection.h"
#include "event_log.h"

namespace {

void appendLittleEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// "SEND Wrote: [1 5 ...]". Rendering a frame of up to 64 KiB as text is the
// costly part, so it is skipped while the log is off and the line would be
// discarded anyway.
void logWritten(std::string_view context, const std::vector<std::uint8_t>& requestSlice) {
  if (!finishedInit.load(std::memory_order_acquire)) return;
  std::string text(context);
  appendByteList(text, requestSlice);
  logging(text);
}

}  // namespace

MaybeError sendRequest(std::uint16_t dataId, std::string_view data, Connection& conn) {
  if (data.size() > maxSendDataLength) {
    // The frame length would wrap round and the server would take the frame
    // apart at the wrong place; the message page keeps the text instead.
    MaybeError err = makeError("message of " + std::to_string(data.size()) + " bytes exceeds the limit of " +
                               std::to_string(maxSendDataLength) + " bytes");
    logging("SEND Error: ", err);
    return err;
  }

  const auto requestLength = static_cast<std::uint16_t>(config::Lengths.SEND_REQ_LEN + data.size());

  std::vector<std::uint8_t> requestSlice;
  requestSlice.reserve(requestLength);
  requestSlice.push_back(config::Delims.SOH);
  requestSlice.push_back(config::RequestList.SEND);
  appendLittleEndian16(requestSlice, requestLength);
  appendLittleEndian16(requestSlice, dataId);
  requestSlice.push_back(config::Delims.STX);
  // The bytes go as they are: no escaping, so a data byte equal to a delimiter
  // is sent unchanged and the frame length alone tells the server where the
  // data ends.
  requestSlice.insert(requestSlice.end(), data.begin(), data.end());
  requestSlice.push_back(config::Delims.ETX);
  requestSlice.push_back(config::Delims.EOT);

  // One write call, so the frame never interleaves with a FETCH from the poll
  // task. A failed write shows only on the receive side.
  (void)conn.write(requestSlice);
  logWritten("SEND Wrote: ", requestSlice);
  return std::nullopt;
}

void fetchRequest(std::uint16_t dataId, std::uint16_t after, std::uint16_t limit, Connection& conn) {
  std::vector<std::uint8_t> requestSlice;
  requestSlice.reserve(config::Lengths.FETCH_REQ_LEN);
  requestSlice.push_back(config::Delims.SOH);
  requestSlice.push_back(config::RequestList.FETCH);
  appendLittleEndian16(requestSlice, dataId);
  appendLittleEndian16(requestSlice, after);
  appendLittleEndian16(requestSlice, limit);
  requestSlice.push_back(config::Delims.EOT);

  (void)conn.write(requestSlice);
  logWritten("FETCH Wrote: ", requestSlice);
}
