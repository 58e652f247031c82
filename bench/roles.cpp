// The clients the cases measure, each run in a process of its own against a
// server in another: the raw client, and the client as start-up wires it. Each
// prints its own figures; the round trips a second are counted at the server.

#include <QMainWindow>
#include <memory>
#include <thread>

#include "app/startup.h"
#include "bench_cases.h"
#include "bench_client.h"
#include "core/fetch_poller.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "processes.h"
#include "raw_client.h"

namespace bench {

using namespace std::chrono_literals;

MaybeError rawRole(const CaseOptions& options, Results& results) {
  auto [raw, error] = RawClient::open(options.port, options.caFile);
  if (error) return error;
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  std::uint64_t trips = 0;
  if (options.variant == "rest") {
    // The at-rest reference: one round trip, the client's pause, and again.
    const auto end = start + std::chrono::seconds(options.seconds > 0 ? options.seconds : 10);
    while (Clock::now() < end) {
      if (auto tripError = raw->roundTrip(0)) return tripError;
      ++trips;
      std::this_thread::sleep_for(fetchRetryDelay);
    }
  } else if (options.lines > 0) {
    // The index field has 16 bits: past 65535 the poller asks after 0 again,
    // and so does this.
    for (; trips < options.lines; ++trips) {
      if (auto tripError = raw->roundTrip(static_cast<std::uint16_t>(trips))) return tripError;
    }
  } else {
    trips = raw->runFor(std::chrono::seconds(options.seconds > 0 ? options.seconds : 10));
  }
  results["seconds"] = secondsSince(start);
  results["cpu_seconds"] = processCpuSeconds() - cpuBefore;
  results["round_trips"] = static_cast<double>(trips);
  return std::nullopt;
}

MaybeError clientRole(const CaseOptions& options, Results& results) {
  auto [scope, error] = buildClient(options.port, options.caFile);
  if (error) return error;
  if (options.lines == 0) {
    // Polling: counted at the server, until the case ends this process.
    startTasks(*scope);
    runEventLoopFor(std::chrono::seconds(options.seconds > 0 ? options.seconds : 10));
    return std::nullopt;
  }

  // A catch-up: the time from starting the two tasks until the message list
  // holds `lines` entries.
  const std::size_t entries = options.lines;
  runEventLoopFor(50ms);
  const std::size_t logBefore = logSlice().size();
  const std::int64_t heapBefore = heapInUse();
  const double cpuBefore = processCpuSeconds();
  const auto start = Clock::now();
  startTasks(*scope);
  const LineStore& messages = scope->messageContainer;
  const auto limit = std::chrono::seconds(options.seconds > 0 ? options.seconds : 600);
  const bool arrived = runEventLoopUntil([&] { return messages.size() >= entries; }, limit);
  results["seconds"] = secondsSince(start);
  results["cpu_seconds"] = processCpuSeconds() - cpuBefore;
  if (!arrived) return makeError("the entries did not all reach the message list");
  // At most a few entries are still on their way to the UI thread here.
  const std::int64_t heapAfter = heapInUse();
  const std::size_t received = messages.size();
  const std::size_t logAfter = logSlice().size();
  const double textBytes = static_cast<double>(messages.totalBytes());

  const auto perEntry = [received](double value) { return value / static_cast<double>(received); };
  {
    // The message list's own share: the same texts appended to a store of
    // their own, without the event log's lines around them.
    const std::int64_t before = heapInUse();
    auto alone = std::make_unique<LineStore>();
    for (std::size_t i = 0; i < received; ++i) alone->append(messages.at(i));
    results["list_heap_bytes_per_entry"] = perEntry(static_cast<double>(heapInUse() - before));
  }
  results["round_trips"] = static_cast<double>(received);
  results["heap_bytes_per_entry"] = perEntry(static_cast<double>(heapAfter - heapBefore));
  results["log_lines_per_entry"] = perEntry(static_cast<double>(logAfter - logBefore));
  results["message_text_bytes_per_entry"] = perEntry(textBytes);
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
