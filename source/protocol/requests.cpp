#include "protocol/requests.h"

#include <string>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "eventlog/event_log.h"
#include "protocol/byte_list.h"
#include "protocol/config.h"
#include "protocol/little_endian.h"

namespace {

// "SEND Wrote: [1 5 ...]". Rendering a frame of up to 64 KiB as text is the
// costly part, so it is skipped while the log is off and the line would be
// discarded anyway.
void logWritten(std::string_view context, const std::vector<std::uint8_t>& requestSlice) {
  if (!finishedInit.load(std::memory_order_acquire)) return;
  std::string text(context);
  appendByteList(text, requestSlice);
  logging(text);
}

// Why `data` cannot go out as a SEND, or none.
MaybeError refusal(std::string_view data) {
  // Sent unescaped, ETX or EOT would end the entry's item early in every later
  // FETCH answer, which no client could then read: the store would be broken
  // at that index for everyone. The server must see the format unchanged, so
  // such a message is refused, not escaped. Checked first, whatever the
  // length: the message page tells the user where the byte stands in the text
  // typed, and relies on no other reason coming before it.
  const char itemEnds[] = {static_cast<char>(config::Delims.ETX), static_cast<char>(config::Delims.EOT)};
  const std::size_t at = data.find_first_of(std::string_view(itemEnds, sizeof itemEnds));
  if (at != std::string_view::npos) {
    const bool etx = data[at] == static_cast<char>(config::Delims.ETX);
    return makeError("message holds the byte " + std::string(etx ? "3 (ETX)" : "4 (EOT)") + " at byte offset " +
                     std::to_string(at) + " of the SEND data, which no FETCH answer can carry back");
  }
  if (data.size() > maxSendDataLength) {
    // Past this the frame length would wrap, or the entry could be stored but
    // never fetched back; the message page keeps the text instead.
    return makeError("message of " + std::to_string(data.size()) + " bytes exceeds the limit of " +
                     std::to_string(maxSendDataLength) + " bytes");
  }
  return std::nullopt;
}

}  // namespace

MaybeError sendRequest(std::uint16_t dataId, std::string_view data, Connection& conn, PendingRequests& pending,
                       std::function<void(const Error&)> failedLater) {
  if (MaybeError err = refusal(data)) {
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
  requestSlice.insert(requestSlice.end(), data.begin(), data.end());
  requestSlice.push_back(config::Delims.ETX);
  requestSlice.push_back(config::Delims.EOT);

  // One write call, so the frame never interleaves with a FETCH from the poll
  // task. It only queues the frame: the UI thread never waits on the network.
  // The request counts as outstanding once its frame joins the write queue.
  Connection::WriteHooks hooks{
      .queued = [&pending](std::uint64_t receivedBefore) { pending.add(PendingRequests::Kind::send, receivedBefore); },
      .failedLater =
          [failedLater = std::move(failedLater)](const Error& failure) {
            logging("SEND Error: ", failure);
            if (failedLater) failedLater(failure);
          },
  };
  if (MaybeError err = conn.write(requestSlice, std::move(hooks), sendQueueBound)) {
    logging("SEND Error: ", err);
    return err;
  }
  logWritten("SEND Wrote: ", requestSlice);
  return std::nullopt;
}

void fetchRequest(std::uint16_t dataId, std::uint16_t after, std::uint16_t limit, Connection& conn,
                  PendingRequests& pending) {
  std::vector<std::uint8_t> requestSlice;
  requestSlice.reserve(config::Lengths.FETCH_REQ_LEN);
  requestSlice.push_back(config::Delims.SOH);
  requestSlice.push_back(config::RequestList.FETCH);
  appendLittleEndian16(requestSlice, dataId);
  appendLittleEndian16(requestSlice, after);
  appendLittleEndian16(requestSlice, limit);
  requestSlice.push_back(config::Delims.EOT);

  // At most one FETCH is ever outstanding (9 bytes), so it needs no bound;
  // on a closed connection it is lost, which the receive side has reported.
  Connection::WriteHooks hooks{
      .queued = [&pending](std::uint64_t receivedBefore) { pending.add(PendingRequests::Kind::fetch, receivedBefore); },
      .failedLater = {},
  };
  (void)conn.write(requestSlice, std::move(hooks));
  logWritten("FETCH Wrote: ", requestSlice);
}
