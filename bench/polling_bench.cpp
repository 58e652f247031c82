// Polling speed: round trips per second of the whole client core against a
// server that answers at once, beside a raw blocking TLS client against the
// same server, one right after the other in the same process.

#include <QMainWindow>
#include <thread>

#include "bench_cases.h"
#include "bench_client.h"
#include "main/line_store.h"
#include "main/startup.h"
#include "peer/peer_server.h"
#include "peer/test_certs.h"
#include "raw_client.h"

namespace bench {

MaybeError pollingCase(const CaseOptions& options, Results& results) {
  using namespace std::chrono_literals;
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;

  // Every FETCH gets the same answer at once: status 500 with one item, or
  // with none.
  peer::Bytes answer;
  if (options.variant == "one") {
    answer = frames::fetchResponse({.status = 500, .items = {"alice: the one entry the poller keeps getting"}});
  } else if (options.variant == "zero") {
    answer = frames::fetchResponse({.status = 500, .items = {}});
  } else {
    return makeError("polling: the variant is one or zero, not '" + options.variant + "'");
  }
  peer::Options serverOptions;
  serverOptions.certFile = certs->localhost.cert;
  serverOptions.keyFile = certs->localhost.key;
  serverOptions.keepRequests = false;  // no growing record in the process whose heap is measured
  serverOptions.script = [answer](const peer::Bytes&, peer::Reply& reply) { reply.write(answer); };
  auto [server, serverError] = peer::PeerServer::start(serverOptions);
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
  const std::uint64_t before = server->fetchCount();
  const auto start = Clock::now();
  runEventLoopFor(std::chrono::duration_cast<std::chrono::milliseconds>(window));
  const double elapsed = secondsSince(start);
  const std::uint64_t after = server->fetchCount();
  results["client_rtps"] = static_cast<double>(after - before) / elapsed;
  if (options.holdSeconds == 0) results["ratio"] = results["client_rtps"] / results["baseline_rtps"];

  // The stream ends, the receive task logs it and ends; what it queued for
  // the UI thread runs out before the figures of the lists are read.
  server.reset();
  runEventLoopFor(200ms);
  results["message_lines"] = static_cast<double>(scope->messageContainer.size());
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
