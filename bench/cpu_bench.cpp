// CPU time per round trip at rest: the client (every FETCH answered "No
// data", one every 500 ms) beside the raw client at the same pace. The server
// runs in a process of its own (the local server's own program), so that the
// process's CPU clock counts the client and the raw client's thread alone.

#include <time.h>

#include <QMainWindow>
#include <string_view>
#include <thread>

#include "app/startup.h"
#include "bench_cases.h"
#include "bench_client.h"
#include "core/fetch_poller.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "peer/test_certs.h"
#include "processes.h"
#include "raw_client.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// FETCH requests the client has written since `from`, by its own log.
std::size_t fetchesLoggedSince(std::size_t from) {
  const LineStore& log = logSlice();
  std::size_t count = 0;
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log.at(i).find("FETCH Wrote: ") != std::string_view::npos) ++count;
  }
  return count;
}

}  // namespace

MaybeError restCase(const CaseOptions& options, Results& results) {
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  // An empty store: every FETCH gets the answer with one empty item, which the
  // client logs as "No data" and answers with its 500 ms pause.
  auto [server, serverError] = ServerProcess::start(*certs, {});
  if (serverError) return serverError;

  auto [scope, clientError] = buildClient(server->port(), certs->caFile);
  if (clientError) return clientError;
  startTasks(*scope);
  // Past the first round trips, which also load what the first log lines and
  // paints need.
  runEventLoopFor(1200ms);

  // The raw client keeps the same pace on a thread of its own over the same
  // window; its thread's CPU clock counts it alone, and the process's clock
  // less that thread is the client's.
  const auto window = options.holdSeconds > 0 ? std::chrono::seconds(options.holdSeconds)
                      : options.smoke         ? std::chrono::seconds(2)
                                              : std::chrono::seconds(30);
  auto [raw, rawError] = RawClient::open(server->port(), certs->caFile);
  if (rawError) return rawError;
  if (auto error = raw->roundTrip(0)) return error;
  double rawCpu = 0;
  std::uint64_t rawTrips = 0;
  MaybeError rawFailure;
  const auto start = Clock::now();
  const std::size_t logBefore = logSlice().size();
  const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::thread rawThread([&, rawClient = raw.get()] {
    const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto next = start; next < start + window; next += fetchRetryDelay) {
      std::this_thread::sleep_until(next);
      if ((rawFailure = rawClient->roundTrip(0))) break;
      ++rawTrips;
    }
    rawCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
  });
  runEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(window));
  const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
  const std::size_t clientTrips = fetchesLoggedSince(logBefore);
  rawThread.join();
  if (rawFailure) return rawFailure;
  if (rawTrips == 0 || clientTrips == 0) return makeError("no round trips in the window");

  results["raw_round_trips"] = static_cast<double>(rawTrips);
  results["client_round_trips"] = static_cast<double>(clientTrips);
  results["raw_cpu_us_per_round_trip"] = rawCpu * 1e6 / static_cast<double>(rawTrips);
  results["client_cpu_us_per_round_trip"] = (processCpu - rawCpu) * 1e6 / static_cast<double>(clientTrips);
  results["ratio"] = results["client_cpu_us_per_round_trip"] / results["raw_cpu_us_per_round_trip"];
  results["client_core_percent"] = (processCpu - rawCpu) * 100 / secondsSince(start);
  server->stop();
  runEventLoopFor(200ms);
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
