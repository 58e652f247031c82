#include "core/recv_loop.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "eventlog/ui_dispatch.h"
#include "protocol/config.h"
#include "protocol/little_endian.h"
#include "protocol/parse_incoming.h"

namespace {

// One deadline covers a whole response, header and body, counted from the
// start of the turn.
constexpr std::chrono::seconds readTimeout{3};

void logStatus(std::string_view context, std::uint16_t status) {
  std::string text(context);
  text += std::to_string(status);
  logging(text);
}

// Queues the entries of one answer for the message list: one line per entry,
// in order, the view following each. The list is the UI thread's alone; the
// receive task never touches it.
void queueAddMessageLabels(std::vector<std::string> totalData, LineStore& container, BottomScroller& scrollContainer) {
  auto addMessageLabels = [totalData = std::move(totalData), &container, &scrollContainer] {
    for (const std::string& item : totalData) {
      container.append(item);
      scrollContainer.scrollToBottom();
    }
  };
  runOnUiThread(std::move(addMessageLabels));
}

asio::awaitable<void> handleSendResponse(Connection& conn) {
  std::array<std::uint8_t, 3> sendRespBuf{};
  if (MaybeError err = co_await conn.readExact(sendRespBuf)) {
    // Past a read that failed inside a frame the stream cannot be followed:
    // the protocol has no marker to find the next frame by, and the rest of
    // this answer would be read as headers. Closing makes the next header read
    // fail, which ends this task, as a FETCH body that could not be read does.
    logging("SEND Parsing error: ", err);
    conn.close();
    co_return;
  }
  logStatus("SEND Status: ", littleEndian16(sendRespBuf.data()));
  conn.clearReadDeadline();
}

asio::awaitable<void> handleFetchResponse(Connection& conn, LineStore& container, BottomScroller& scrollContainer,
                                          FetchChannel& fetchChan) {
  FetchParseResult parsed = co_await parseFetch(conn);
  const MaybeError& err = parsed.error;
  const config::RequestStruct& request = parsed.request;
  const std::uint16_t status = request.Status;

  if (config::isFatalStatus(status)) {
    // Closing makes the next header read fail, which ends this task.
    logging("FETCH Fatal: ", err);
    conn.close();
  } else {
    conn.clearReadDeadline();
  }

  if (config::isErrorStatus(status)) {
    // Handed over before the line, so the poller's pause has begun when it is logged.
    co_await fetchChan.send(FetchResultStruct{0, true});
    logging("FETCH Error: ", err);
  }

  if (status == config::StatusCodes.VALID_OK) {
    logging("FETCH Valid");
    co_await fetchChan.send(FetchResultStruct{request.IndexCount, false});
    queueAddMessageLabels(std::move(parsed.totalData), container, scrollContainer);
  } else {
    logStatus("FETCH Status: ", status);
  }
}

}  // namespace

asio::awaitable<void> recvLoop(Connection& conn, LineStore& container, BottomScroller& scrollContainer,
                               FetchChannel& fetchChan, PendingRequests& pending) {
  // The deadline of the wait for the next answer: set by the turn that begins
  // the wait and kept until an answer has been read. A header of no known type
  // is no answer, so it must not move the deadline on; otherwise a server that
  // has stopped answering but sends such a header every few seconds would keep
  // the connection, and the outstanding requests, waiting for ever.
  std::optional<Connection::Clock::time_point> waitDeadline;
  auto beginWait = [&conn, &waitDeadline] {
    waitDeadline = Connection::Clock::now() + readTimeout;
    conn.setReadDeadline(*waitDeadline);
  };
  // A request written while a turn waits without a deadline (polling has
  // stopped, nothing was outstanding) is answered within the same 3 seconds
  // as any other, counted from when it was queued.
  pending.onLeavingIdle(beginWait);

  for (;;) {
    // Once the poller has stopped at the store's index limit and nothing is
    // outstanding, silence is no fault: the next answer can only follow a SEND
    // the user has yet to write.
    if (pending.idle()) {
      waitDeadline.reset();
      conn.clearReadDeadline();
    } else if (!waitDeadline) {
      beginWait();
    }
    const bool deadlineArmed = waitDeadline.has_value();

    const std::uint64_t answerStart = conn.bytesConsumed();
    std::array<std::uint8_t, 2> header{};
    if (MaybeError err = co_await conn.readExact(header)) {
      // The poller may have stopped after this turn armed its deadline: the
      // turn is read again without one (a timed-out read keeps what came).
      if (deadlineArmed && pending.idle()) continue;
      logging("Receive Error: ", err);
      conn.close();
      break;
    }

    // Byte 0 of the header carries nothing the client uses.
    const std::uint8_t responseType = header[1];
    if (responseType != config::RequestList.SEND && responseType != config::RequestList.FETCH) {
      // Any other type belongs to no frame the client knows: its two bytes are
      // dropped and the next two are read as a header, within the same wait.
      // A read is served from what has arrived even past the deadline, so a
      // server that floods such headers faster than they are read would never
      // let a read wait for the deadline: the clock is looked at here.
      if (waitDeadline && Connection::Clock::now() >= *waitDeadline) {
        logging("Receive Error: ", makeError(std::string(Connection::readTimedOut)));
        conn.close();
        break;
      }
      continue;
    }

    const bool isSend = responseType == config::RequestList.SEND;
    const std::string_view kind = isSend ? "SEND" : "FETCH";
    // An answer nobody asked for is a server out of step with the client:
    // taken as an answer it would show entries twice or skip them, and a
    // stream of them would grow the log without end.
    if (!pending.take(isSend ? PendingRequests::Kind::send : PendingRequests::Kind::fetch, answerStart)) {
      logging("Receive Error: ",
              makeError(std::string(kind) + " response with no " + std::string(kind) + " request outstanding"));
      conn.close();
      break;
    }
    if (isSend) {
      co_await handleSendResponse(conn);
    } else {
      co_await handleFetchResponse(conn, container, scrollContainer, fetchChan);
    }
    // The next turn waits for the next answer afresh.
    waitDeadline.reset();
  }
  pending.onLeavingIdle({});
}
