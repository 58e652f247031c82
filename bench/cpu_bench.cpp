// CPU time per round trip: the client at rest (every FETCH answered "No
// data", one every 500 ms) beside the raw client at the same pace, and a
// catch-up from a server that answers a millisecond late, with the brief
// spins and without them. The server runs in a child process (the local
// server's own program), so that the process's CPU clock counts the client
// alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QMainWindow>
#include <string_view>
#include <thread>

#include "bench_cases.h"
#include "bench_client.h"
#include "main/event_log.h"
#include "main/fetch_poller.h"
#include "main/line_store.h"
#include "main/spin_wait.h"
#include "main/startup.h"
#include "peer/test_certs.h"
#include "raw_client.h"

extern char** environ;

namespace bench {

namespace {

using namespace std::chrono_literals;

double cpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// quorvel-peer in a process of its own, on an ephemeral loopback port; ended
// (and reaped) when this goes.
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  static std::pair<std::unique_ptr<ServerProcess>, MaybeError> start(const testcerts::TestCerts& certs,
                                                                     std::vector<std::string> args) {
    std::unique_ptr<ServerProcess> server(new ServerProcess);
    for (std::string a : {"--port", "0", "--cert", certs.localhost.cert.c_str(), "--key", certs.localhost.key.c_str(),
                          "--lifetime", "3600"}) {
      args.push_back(a);
    }
    args.insert(args.begin(), QUORVEL_PEER_BINARY);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {nullptr, makeError("pipe failed")};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      server->pid_ = -1;
      return {nullptr, makeError(std::string("cannot start ") + QUORVEL_PEER_BINARY)};
    }
    // "listening on 127.0.0.1:PORT", within a few seconds.
    std::string text;
    const auto deadline = Clock::now() + 10s;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto colon = text.rfind(':');
    if (text.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      return {nullptr, makeError("the local server did not start: " + text)};
    }
    server->port_ = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
    return {std::move(server), std::nullopt};
  }

  std::uint16_t port() const { return port_; }

  // Ends the server: the client's stream ends with it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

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

  // By hand, `--variant nospins` measures the same without the brief spins.
  if (options.variant == "nospins") setBriefSpins(false);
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

MaybeError lateCatchUpCase(const CaseOptions& options, Results& results) {
  const std::size_t perStretch = options.lines > 0 ? options.lines : options.smoke ? 50 : 800;
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  // Entries for a first stretch that settles the client, then four measured.
  auto [server, serverError] = ServerProcess::start(*certs, {"--seed", std::to_string(5 * perStretch), "--delay", "1"});
  if (serverError) return serverError;
  auto [scope, clientError] = buildClient(server->port(), certs->caFile);
  if (clientError) return clientError;
  runEventLoopFor(50ms);
  const LineStore& messages = scope->messageContainer;
  startTasks(*scope);

  // One client, its spins switched off and on between stretches of the same
  // catch-up, off-on-on-off, so that whatever drifts in the run (the lists
  // growing, the machine's load) weighs on both alike.
  struct Sum {
    double cpu = 0;
    double seconds = 0;
    double trips = 0;
  };
  Sum with;
  Sum without;
  std::size_t target = perStretch;
  for (const int stretch : {-1, 0, 1, 1, 0}) {
    if (stretch >= 0) setBriefSpins(stretch == 1);
    const std::size_t from = messages.size();
    const auto start = Clock::now();
    const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!runEventLoopUntil([&] { return messages.size() >= target; }, 300s)) {
      return makeError("the entries did not all reach the message list");
    }
    if (stretch >= 0) {
      Sum& sum = stretch == 1 ? with : without;
      sum.cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
      sum.seconds += secondsSince(start);
      sum.trips += static_cast<double>(messages.size() - from);
    }
    target += perStretch;
  }
  setBriefSpins(true);
  for (const auto& [name, sum] : {std::pair{"spins", with}, std::pair{"no_spins", without}}) {
    results[std::string(name) + "_cpu_us_per_round_trip"] = sum.cpu * 1e6 / sum.trips;
    results[std::string(name) + "_round_trips_per_second"] = sum.trips / sum.seconds;
    results[std::string(name) + "_cores"] = sum.cpu / sum.seconds;
  }
  results["ratio"] = results["spins_cpu_us_per_round_trip"] / results["no_spins_cpu_us_per_round_trip"];
  server->stop();
  runEventLoopFor(200ms);
  scope->mainWindow->hide();
  return std::nullopt;
}

}  // namespace bench
