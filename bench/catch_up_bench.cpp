// Catch-up: a server that already holds many entries, and the time until the
// client has them all in its message list, beside the raw client doing the
// same number of round trips against the same server.

#include <QMainWindow>
#include <memory>

#include "bench_cases.h"
#include "bench_client.h"
#include "main/event_log.h"
#include "main/line_store.h"
#include "main/startup.h"
#include "peer/peer_server.h"
#include "peer/test_certs.h"
#include "raw_client.h"

namespace bench {

MaybeError catchUpCase(const CaseOptions& options, Results& results) {
  using namespace std::chrono_literals;
  // The client shows a store up to its 65,536th entry (the index is 16 bits
  // wide), so the full case stays below that.
  const std::size_t entries = options.lines > 0 ? options.lines : options.smoke ? 2'000 : catchUpEntries;

  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  // The store answers each FETCH with the entry after the index asked for
  // ("entry N"), or with the one empty item past the end.
  peer::Options serverOptions;
  serverOptions.certFile = certs->localhost.cert;
  serverOptions.keyFile = certs->localhost.key;
  serverOptions.keepRequests = false;  // no growing record in the process whose heap is measured
  serverOptions.seed = static_cast<int>(entries);
  auto [server, serverError] = peer::PeerServer::start(serverOptions);
  if (serverError) return serverError;

  {
    auto [raw, rawError] = RawClient::open(server->port(), certs->caFile);
    if (rawError) return rawError;
    const auto start = Clock::now();
    // The index field has 16 bits: past 65535 the poller asks after 0 again,
    // and so does this.
    for (std::size_t i = 0; i < entries; ++i) {
      if (auto error = raw->roundTrip(static_cast<std::uint16_t>(i))) return error;
    }
    results["raw_seconds"] = secondsSince(start);
  }

  auto [scope, clientError] = buildClient(server->port(), certs->caFile);
  if (clientError) return clientError;
  runEventLoopFor(50ms);
  const std::size_t logBefore = logSlice().size();
  const std::int64_t heapBefore = heapInUse();
  const auto start = Clock::now();
  startTasks(*scope);
  const LineStore& messages = scope->messageContainer;
  const bool arrived = runEventLoopUntil([&] { return messages.size() >= entries; }, 600s);
  results["client_seconds"] = secondsSince(start);
  if (!arrived) return makeError("the entries did not all reach the message list");
  // Measured while the server still runs, so that its own memory (the seeded
  // store) stays out of the difference; at most a few entries are still on
  // their way to the UI thread at this moment.
  const std::int64_t heapAfter = heapInUse();
  const std::size_t received = messages.size();
  const std::size_t logAfter = logSlice().size();
  const double textBytes = static_cast<double>(messages.totalBytes());

  // Entries past the last one asked for would follow (the index wraps), so the
  // stream ends here, and what is still queued for the UI thread runs out.
  server.reset();
  runEventLoopFor(200ms);

  const auto perEntry = [received](double value) { return value / static_cast<double>(received); };
  {
    // The message list's own share: the same texts appended to a store of
    // their own, without the event log's lines around them.
    const std::int64_t before = heapInUse();
    auto alone = std::make_unique<LineStore>();
    for (std::size_t i = 0; i < received; ++i) alone->append(messages.at(i));
    results["list_heap_bytes_per_entry"] = perEntry(static_cast<double>(heapInUse() - before));
  }
  results["ratio"] = results["client_seconds"] / results["raw_seconds"];
  results["heap_bytes_per_entry"] = perEntry(static_cast<double>(heapAfter - heapBefore));
  results["log_lines_per_entry"] = perEntry(static_cast<double>(logAfter - logBefore));
  results["message_text_bytes_per_entry"] = perEntry(textBytes);
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
