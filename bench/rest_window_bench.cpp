// At rest in a real X window: the program as shipped (the rest probe: the
// program with a hook that signs in, and opens the log page when asked),
// polling a store with nothing new (every FETCH answered "No data", one every
// 500 ms), on the message page or the log page, on an Xvfb display of its own.
// Read from outside, from /proc, for the whole process and per thread:
// wake-ups a second (voluntary and involuntary context switches: each is the
// thread put off a CPU, and so a wake-up to come) and the share of a core
// (time on a CPU, from schedstat, in nanoseconds). Beside it, over the same
// window and against the same server, the least a poller at that pace can
// cost: a raw TLS poller (blocking OpenSSL on one thread, one round trip, a
// 500 ms sleep, and again), read the same way.

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench_cases.h"
#include "peer/test_certs.h"
#include "processes.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

struct ThreadFigures {
  std::string name;
  std::uint64_t switches = 0;
  std::uint64_t cpuNanoseconds = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t fieldOf(const std::string& status, const char* name) {
  const auto at = status.find(name);
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10);
}

// Every thread of `pid` now, by thread id.
std::map<pid_t, ThreadFigures> sampleThreads(pid_t pid) {
  std::map<pid_t, ThreadFigures> threads;
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string task = taskDir + "/" + entry->d_name;
    const std::string status = readFile(task + "/status");
    const std::string schedstat = readFile(task + "/schedstat");
    if (status.empty() || schedstat.empty()) continue;  // it has just ended
    ThreadFigures t;
    t.name = readFile(task + "/comm");
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.switches = fieldOf(status, "\nvoluntary_ctxt_switches:") + fieldOf(status, "\nnonvoluntary_ctxt_switches:");
    t.cpuNanoseconds = std::strtoull(schedstat.c_str(), nullptr, 10);
    threads[static_cast<pid_t>(std::atoi(entry->d_name))] = t;
  }
  ::closedir(dir);
  return threads;
}

// A key without blanks, for the "key value" lines.
std::string keyPart(std::string text) {
  for (char& c : text) {
    if (c == ' ' || c == '\t') c = '_';
  }
  return text;
}

// Per-thread readings of one process over a window: the first sample, and the
// last one of every thread seen since.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), first_(sampleThreads(pid)), last_(first_) {}
  bool empty() const { return first_.empty(); }
  void sample() {
    for (auto& [tid, figures] : sampleThreads(pid_)) last_[tid] = figures;
  }
  // The whole process's figures under `prefix`, and each thread's under
  // "thread.NN.NAME." when `perThread`.
  void report(Results& results, const std::string& prefix, double seconds, bool perThread) const {
    double switches = 0;
    double cpu = 0;
    int index = 0;
    for (const auto& [tid, end] : last_) {
      const auto begin = first_.find(tid);
      const double threadSwitches =
          static_cast<double>(end.switches - (begin == first_.end() ? 0 : begin->second.switches));
      const double threadCpu =
          static_cast<double>(end.cpuNanoseconds - (begin == first_.end() ? 0 : begin->second.cpuNanoseconds)) * 1e-9;
      switches += threadSwitches;
      cpu += threadCpu;
      if (!perThread) continue;
      // Thread ids in order of creation: the UI thread first.
      char key[64];
      std::snprintf(key, sizeof key, "thread.%02d.", index++);
      const std::string threadPrefix = key + keyPart(end.name);
      results[threadPrefix + ".wakeups_per_second"] = threadSwitches / seconds;
      results[threadPrefix + ".core_percent"] = threadCpu * 100 / seconds;
    }
    results[prefix + "wakeups_per_second"] = switches / seconds;
    results[prefix + "core_percent"] = cpu * 100 / seconds;
    results[prefix + "threads"] = static_cast<double>(last_.size());
  }

 private:
  pid_t pid_;
  std::map<pid_t, ThreadFigures> first_;
  std::map<pid_t, ThreadFigures> last_;
};

}  // namespace

MaybeError restWindowCase(const CaseOptions& options, Results& results) {
  if (options.variant != "message" && options.variant != "log") {
    return makeError("rest-window: the variant is message or log, not '" + options.variant + "'");
  }
  const auto window = options.seconds > 0 ? std::chrono::seconds(options.seconds)
                      : options.smoke     ? std::chrono::seconds(3)
                                          : std::chrono::seconds(60);
  auto [certs, certError] = testcerts::makeTestCerts();
  if (certError) return certError;
  // An empty store: every FETCH gets the answer with one empty item, "No data".
  auto [server, serverError] = ServerProcess::start(*certs, {}, programPort);
  if (serverError) return serverError;
  auto [x, xError] = XServer::start(window + 120s);
  if (xError) return xError;
  const Subject subject = options.variant == "log" ? Subject::windowLog : Subject::window;
  auto [probe, probeError] =
      startSubject(subject, programPort, certs->caFile, {"--seconds", std::to_string((window + 60s).count())}, x.get());
  if (probeError) return probeError;
  // The reference, against the same server over the same window: blocking
  // OpenSSL on one thread, one round trip, the client's 500 ms pause, and
  // again. It runs past the window and reports its own round trips.
  const auto rawSeconds = (options.smoke ? 1s : 45s) + window + 2s;
  auto [raw, rawError] =
      startRaw(programPort, certs->caFile, {"--variant", "rest", "--seconds", std::to_string(rawSeconds.count())});
  if (rawError) return rawError;
  // Past the page's first paints and the log's first 45 seconds: until the log
  // holds a few hundred lines, the log page's scroll bar slider still shrinks
  // by a pixel every few lines, and each such repaint goes through Qt's raster
  // thread pool. A client at rest is one that has been running a while.
  std::this_thread::sleep_for(options.smoke ? 1s : 45s);

  auto [fetchesBefore, countError] = server->counts();
  if (countError) return countError;
  ThreadSampler client(probe->pid());
  ThreadSampler reference(raw->pid());
  if (client.empty() || reference.empty()) return makeError("cannot read the clients' threads from /proc");
  const auto start = Clock::now();
  // Sampled every second as well, so that a thread that ends within the
  // window (Qt's pool lets idle threads go) keeps what it did before.
  while (Clock::now() < start + window) {
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, start + window - Clock::now()));
    client.sample();
    reference.sample();
  }
  const double seconds = secondsSince(start);
  auto [fetchesAfter, afterError] = server->counts();
  if (afterError) return afterError;
  if (!probe->running()) return makeError("the probe ended within the window");
  probe->stop();
  auto [rawResults, rawEnd] = raw->readResults(30s);
  if (rawEnd) return makeError("the raw poller: " + rawEnd->text);

  client.report(results, "", seconds, true);
  reference.report(results, "raw_", seconds, false);
  const double rawRate = rawResults["round_trips"] / rawResults["seconds"];
  results["raw_round_trips_per_second"] = rawRate;
  // The server counts both: the client's share is what the raw poller's own
  // count leaves.
  results["round_trips_per_second"] =
      static_cast<double>(fetchesAfter.fetches - fetchesBefore.fetches) / seconds - rawRate;
  results["wakeups_ratio"] = results["wakeups_per_second"] / results["raw_wakeups_per_second"];
  results["core_ratio"] = results["core_percent"] / results["raw_core_percent"];
  results["seconds"] = seconds;
  return std::nullopt;
}

}  // namespace bench
