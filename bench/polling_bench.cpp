// Polling speed: FETCH round trips a second that a server in a process of its
// own answers, for the client and for the raw client, each in a process of
// its own, one after the other in the order raw, client, client, raw, so that
// a drift of the machine's load weighs on both alike. Counted at the server,
// the same way for every client: the client as the benchmarks build it, or
// the shipped program itself (`--subject program`, a black-box check).

#include <thread>

#include "bench_cases.h"
#include "peer/test_certs.h"
#include "processes.h"

namespace bench {

using namespace std::chrono_literals;

MaybeError pollingCase(const CaseOptions& options, Results& results) {
  // Every FETCH gets status 500 at once, with one item (the store's entry
  // after the index asked for; the poller moves on by one each time) or with
  // none.
  std::vector<std::string> serverArgs = {"--status", "500"};
  if (options.variant == "one") {
    for (const char* a : {"--seed", "65535", "--seed-pattern", "alice: entry % of the store the poller walks"}) {
      serverArgs.push_back(a);
    }
  } else if (options.variant == "zero") {
    serverArgs.push_back("--status-no-items");
  } else {
    return makeError("polling: the variant is one or zero, not '" + options.variant + "'");
  }
  const Subject subject = options.subject;
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  auto [server, serverError] =
      ServerProcess::start(*certs, serverArgs, subject == Subject::client ? std::uint16_t{0} : programPort);
  if (serverError) return serverError;
  std::unique_ptr<XServer> display;
  if (subject == Subject::window || subject == Subject::windowLog) {
    auto [x, xError] = XServer::start(10min);
    if (xError) return xError;
    display = std::move(x);
  }

  if (options.holdSeconds > 0) {
    // The client alone, for a profiler to attach to.
    auto [client, error] = startSubject(subject, server->port(), certs->caFile, {}, display.get());
    if (error) return error;
    std::fprintf(stderr, "quorvel_bench: the client runs as process %d for %d s\n", static_cast<int>(client->pid()),
                 options.holdSeconds);
    auto [rate, rateError] =
        roundTripsPerSecond(*server, *client, 300ms, std::chrono::milliseconds(options.holdSeconds * 1000));
    if (rateError) return rateError;
    results["client_rtps"] = rate;
    return std::nullopt;
  }

  // The poller's index is 16 bits wide: a client stops asking after 65,535
  // round trips, and a run of the client stays well below that.
  const auto warmUp = options.smoke ? 100ms : 300ms;
  const auto window = options.smoke ? 300ms : 1000ms;
  std::vector<double> raw;
  std::vector<double> client;
  for (const bool isClient : {false, true, true, false}) {
    auto [child, error] = isClient
                              ? startSubject(subject, server->port(), certs->caFile, {"--seconds", "60"}, display.get())
                              : startRaw(server->port(), certs->caFile, {"--seconds", "60"});
    if (error) return error;
    auto [rate, rateError] = roundTripsPerSecond(*server, *child, warmUp, window);
    if (rateError)
      return makeError(std::string(isClient ? subjectName(subject) : "the raw client") + ": " + rateError->text);
    (isClient ? client : raw).push_back(rate);
  }
  results["baseline_rtps"] = mean(raw);
  results["client_rtps"] = mean(client);
  results["ratio"] = results["client_rtps"] / results["baseline_rtps"];
  // How far the two runs of each lie apart, for the noise.
  results["baseline_rtps_spread"] = std::abs(raw[0] - raw[1]) / results["baseline_rtps"];
  results["client_rtps_spread"] = std::abs(client[0] - client[1]) / results["client_rtps"];
  return std::nullopt;
}

}  // namespace bench
