// Catch-up: a server that already holds many entries, and the time until the
// client has them all in its message list, beside the raw client doing the
// same number of round trips against the same server. And the same from a
// server that answers a millisecond late, for the CPU each spends per round
// trip at a pace neither sets. The server, the client and the raw client each
// run in a process of their own, in the order raw, client, client, raw.

#include <array>

#include "bench_cases.h"
#include "peer/test_certs.h"
#include "processes.h"

namespace bench {

namespace {

// The four runs' figures (raw, client, client, raw) of `entries` round trips
// against a server started with `serverArgs`.
std::pair<std::array<Results, 4>, MaybeError> catchUpRuns(std::vector<std::string> serverArgs, std::size_t entries) {
  std::array<Results, 4> runs;
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return {runs, certError};
  serverArgs.push_back("--seed");
  serverArgs.push_back(std::to_string(entries));
  auto [server, serverError] = ServerProcess::start(*certs, serverArgs);
  if (serverError) return {runs, serverError};
  const std::vector<std::string> roleArgs = {"--lines", std::to_string(entries), "--seconds", "600"};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const bool isClient = i == 1 || i == 2;
    auto [child, error] = isClient ? startSubject(Subject::client, server->port(), certs->caFile, roleArgs)
                                   : startRaw(server->port(), certs->caFile, roleArgs);
    if (error) return {runs, error};
    auto [results, runError] = child->readResults(std::chrono::seconds(620));
    if (runError)
      return {runs, makeError(std::string(isClient ? "the client" : "the raw client") + ": " + runError->text)};
    runs[i] = std::move(results);
  }
  return {runs, std::nullopt};
}

// One figure's mean over the raw runs and over the client runs.
std::pair<double, double> rawAndClient(const std::array<Results, 4>& runs, const char* key) {
  return {mean({runs[0].at(key), runs[3].at(key)}), mean({runs[1].at(key), runs[2].at(key)})};
}

}  // namespace

MaybeError catchUpCase(const CaseOptions& options, Results& results) {
  // The client shows a store up to its 65,536th entry (the index is 16 bits
  // wide), so the full case stays below that.
  const std::size_t entries = options.lines > 0 ? options.lines : options.smoke ? 2'000 : catchUpEntries;
  auto [runs, error] = catchUpRuns({}, entries);
  if (error) return error;
  std::tie(results["raw_seconds"], results["client_seconds"]) = rawAndClient(runs, "seconds");
  results["ratio"] = results["client_seconds"] / results["raw_seconds"];
  for (const char* key :
       {"heap_bytes_per_entry", "list_heap_bytes_per_entry", "log_lines_per_entry", "message_text_bytes_per_entry"}) {
    results[key] = mean({runs[1].at(key), runs[2].at(key)});
  }
  return std::nullopt;
}

MaybeError lateCatchUpCase(const CaseOptions& options, Results& results) {
  const std::size_t entries = options.lines > 0 ? options.lines : options.smoke ? 50 : 1'000;
  auto [runs, error] = catchUpRuns({"--delay", "1"}, entries);
  if (error) return error;
  const auto [rawCpu, clientCpu] = rawAndClient(runs, "cpu_seconds");
  const auto [rawSeconds, clientSeconds] = rawAndClient(runs, "seconds");
  const double trips = static_cast<double>(entries);
  results["raw_cpu_us_per_round_trip"] = rawCpu * 1e6 / trips;
  results["client_cpu_us_per_round_trip"] = clientCpu * 1e6 / trips;
  results["ratio"] = clientCpu / rawCpu;
  results["raw_round_trips_per_second"] = trips / rawSeconds;
  results["client_round_trips_per_second"] = trips / clientSeconds;
  results["client_cores"] = clientCpu / clientSeconds;
  return std::nullopt;
}

}  // namespace bench
