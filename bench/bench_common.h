#pragma once
// What every benchmark case shares: the clock, the allocator's figures, order
// statistics, running the Qt event loop for a while, and the results a case
// reports (one "key value" line each on standard output).

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes the C library's allocator has handed out and not taken back, in every
// arena and in mapped blocks.
std::int64_t heapInUse();

// The value below which `fraction` of the samples lie (nearest rank); 0 for none.
inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

inline double mean(const std::vector<double>& samples) {
  double sum = 0;
  for (const double s : samples) sum += s;
  return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

// Runs the UI thread's event loop for `duration`, as the program's own would.
inline void runEventLoopFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds (tested every millisecond) or
// `limit` has passed; whether it held.
template <typename Predicate>
bool runEventLoopUntil(Predicate done, std::chrono::milliseconds limit) {
  if (done()) return true;
  QEventLoop loop;
  bool held = false;
  QTimer check;
  check.setTimerType(Qt::PreciseTimer);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) {
      held = true;
      loop.quit();
    }
  });
  check.start(1);
  QTimer::singleShot(limit, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
  return held || done();
}

// One case's figures, by name.
using Results = std::map<std::string, double>;

inline void printResults(const Results& results) {
  for (const auto& [key, value] : results) std::printf("%s %.9g\n", key.c_str(), value);
  std::fflush(stdout);
}

// Which client a case measures beside the raw one: the client as the
// benchmarks build it (this executable in its client role), the shipped
// program started as a user would start it (left on its username page,
// offscreen), or the shipped program signed in and showing its message page
// (`window`) or its log page (`windowLog`) in an X window of its own, as a user
// sees it (the rest probe).
enum class Subject { client, program, window, windowLog };

// How long a case runs: the full run by hand, or a smoke run of a second or
// two in CI that only shows the case still builds and works.
struct CaseOptions {
  bool smoke = false;
  std::string variant;    // the case's own choice (reply kind, list kind, ...)
  std::size_t lines = 0;  // the list cases: how many lines (0: the case's own figure)
  int holdSeconds = 0;    // polling only: run the client alone this long (for a profiler)
  Subject subject = Subject::client;
  // The roles a case starts in processes of their own: the server's port,
  // the CA to trust, and how long to run at most.
  std::uint16_t port = 0;
  std::string caFile;
  int seconds = 0;
};

}  // namespace bench
