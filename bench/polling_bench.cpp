// Polling speed: round trips per second of the whole client core against a
// server that answers at once, beside a raw blocking TLS client against the
// same server, one right after the other in the same process.

#include <QMainWindow>
#include <thread>

#include "bench_cases.h"
#include "bench_client.h"
#include "bench_server.h"
#include "line_store.h"
#include "raw_client.h"
#include "startup.h"
#include "test_certs.h"

namespace bench {

MaybeError pollingCase(const CaseOptions& options, Results& results) {
  using namespace std::chrono_literals;
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;

  ServerOptions serverOptions;
  serverOptions.certFile = certs->localhost.cert;
  serverOptions.keyFile = certs->localhost.key;
  if (options.variant == "one") {
    serverOptions.answer = Answer::oneItem;
  } else if (options.variant == "zero") {
    serverOptions.answer = Answer::zeroItems;
  } else {
    return makeError("polling: the variant is one or zero, not '" + options.variant + "'");
  }
  auto [server, serverError] = BenchServer::start(serverOptions);
  if (serverError) return serverError;

  const auto warmUp = options.smoke ? 100ms : 300ms;
  // A longer window on request, for a profiler to attach to the client alone.
  const auto window = options.holdSeconds > 0 ? std::chrono::milliseconds(options.holdSeconds * 1000)
                      : options.smoke         ? 300ms
                                              : 1000ms;

  if (options.holdSeconds == 0) {
    auto [raw, rawError] = RawClient::open(server->port(), certs->caFile);
    if (rawError) return rawError;
    raw->runFor(warmUp);
    const auto start = Clock::now();
    const std::uint64_t count = raw->runFor(window);
    results["baseline_rtps"] = static_cast<double>(count) / secondsSince(start);
  }

  auto [scope, clientError] = buildClient(server->port(), certs->caFile);
  if (clientError) return clientError;
  startTasks(*scope);
  runEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(warmUp));
  const std::uint64_t before = server->answers();
  const auto start = Clock::now();
  runEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(window));
  const double elapsed = secondsSince(start);
  const std::uint64_t after = server->answers();
  results["client_rtps"] = static_cast<double>(after - before) / elapsed;
  if (options.holdSeconds == 0) results["ratio"] = results["client_rtps"] / results["baseline_rtps"];

  // The stream ends, the receive task logs it and ends; what it queued for
  // the UI thread runs out before the figures of the lists are read.
  server->dropConnections();
  runEventLoopFor(200ms);
  results["message_lines"] = static_cast<double>(scope->messageContainer.size());
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
