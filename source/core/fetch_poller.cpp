#include "core/fetch_poller.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "eventlog/event_log.h"
#include "protocol/requests.h"

namespace {
constexpr std::uint16_t entriesPerRequest = 1;
}  // namespace

std::optional<std::uint16_t> nextAfter(std::uint16_t after, FetchResultStruct outcome) {
  if (outcome.ErrFlag) return after;
  // Counts 0 and 1 both move on by one.
  const std::uint32_t next = std::uint32_t{after} + std::max<std::uint32_t>(outcome.IndexCount, 1);
  if (next > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(next);
}

asio::awaitable<void> constantFetch(Connection& conn, FetchChannel& fetchChannel, PendingRequests& pending) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::uint16_t after = 0;
  for (;;) {
    fetchRequest(messageStoreId, after, entriesPerRequest, conn, pending);
    // At most one request is outstanding: the next is written only once this
    // one's outcome has arrived. Without an outcome this waits for the rest of the run.
    const FetchResultStruct outcome = co_await fetchChannel.receive();
    if (outcome.ErrFlag) {
      pause.expires_after(fetchRetryDelay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    const std::optional<std::uint16_t> next = nextAfter(after, outcome);
    if (!next) break;
    after = *next;
  }
  // A context of its own: "FETCH Error: " belongs to the server's error
  // answers, each followed by its "FETCH Status: " line, and a saved log is
  // read by counting those.
  logging("FETCH Stopped: ", makeError("message store index limit reached: no index after 65535 can be asked for, "
                                       "so no further FETCH is written"));
  // Sending, the pages and the log go on; the receive task no longer expects
  // an answer it did not ask for.
  pending.endPolling();
  // With no FETCH outstanding nothing is ever handed over again: the task
  // waits here for the rest of the run, as it does after a lost connection.
  for (;;) (void)co_await fetchChannel.receive();
}
