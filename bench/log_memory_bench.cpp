// The event log over a long run: a million lines in the pattern the client
// writes at rest (one "No data" round trip every 500 ms) or during a
// catch-up, what they cost in heap, and how smoothly the log page still
// scrolls through them.

#include <QMainWindow>
#include <QScrollBar>
#include <ctime>
#include <random>

#include "bench_cases.h"
#include "bench_client.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "eventlog/time_stamp.h"
#include "widgets/line_list_view.h"

namespace bench {

namespace {

// The lines of one round trip, in the order the client logs them, with the
// texts its encoder and receive loop write.
struct Pattern {
  double roundTripsPerSecond;
  std::vector<std::string> (*lines)(std::size_t roundTrip);
};

std::string fetchWrote(std::uint16_t after) {
  return "FETCH Wrote: [1 6 1 0 " + std::to_string(after & 0xff) + " " + std::to_string(after >> 8) + " 1 0 4]";
}

// At rest the poller asks after the same index each time, hears "No data",
// and waits 500 ms.
std::vector<std::string> restRoundTrip(std::size_t) {
  return {fetchWrote(3), "FETCH Error: No data", "FETCH Status: 604"};
}

// A catch-up asks after one index more each time (16 bits, wrapping) and gets
// an entry; about 20,000 round trips a second on loopback.
std::vector<std::string> catchUpRoundTrip(std::size_t roundTrip) {
  return {fetchWrote(static_cast<std::uint16_t>(roundTrip)), "FETCH Valid"};
}

// Lines in the same form logging() stores, stamped as if each round trip came
// `1 / roundTripsPerSecond` after the one before; appended on the UI thread in
// turns of a few thousand, as the hand-over delivers them. Returns how long
// each append that sealed a chunk took, in milliseconds.
std::vector<double> appendPattern(const Pattern& pattern, std::size_t count) {
  std::vector<double> seals;
  const std::time_t start = std::time(nullptr);
  std::time_t stampedAt = -1;
  std::string stamp;
  std::size_t written = 0;
  for (std::size_t roundTrip = 0; written < count; ++roundTrip) {
    const auto when = start + static_cast<std::time_t>(static_cast<double>(roundTrip) / pattern.roundTripsPerSecond);
    if (when != stampedAt) {
      stamp = formatLocalTime(when, '-', ' ') + " ";
      stampedAt = when;
    }
    for (const std::string& text : pattern.lines(roundTrip)) {
      if (written == count) break;
      const std::string line = formEventLogLine(stamp, text, std::nullopt);
      const std::size_t sealedBefore = logSlice().sealedChunks();
      const auto appendStart = Clock::now();
      logSlice().append(line);
      if (logSlice().sealedChunks() != sealedBefore) seals.push_back(millis(Clock::now() - appendStart));
      if (++written % 4096 == 0) QCoreApplication::processEvents();
    }
  }
  return seals;
}

}  // namespace

MaybeError logMemoryCase(const CaseOptions& options, Results& results) {
  using namespace std::chrono_literals;
  const std::size_t lines = options.lines > 0 ? options.lines : options.smoke ? 20'000 : 1'000'000;
  Pattern pattern{};
  if (options.variant == "rest") {
    pattern = {2.0, restRoundTrip};
  } else if (options.variant == "catchup") {
    pattern = {20'000.0, catchUpRoundTrip};
  } else {
    return makeError("no log pattern named '" + options.variant + "'");
  }

  // The log page shown, as a user reading the log would have it: its view
  // listens to every append and paints the rows at the top.
  StartupScope& scope = buildPagesWithoutConnection();
  scope.mainWindow->resize(1024, 768);
  scope.showLogs();
  scope.mainWindow->show();
  runEventLoopFor(100ms);
  LineListView& view = *scope.logContainer;

  const std::int64_t heapBefore = heapInUse();
  const auto start = Clock::now();
  const std::vector<double> seals = appendPattern(pattern, lines);
  const double seconds = secondsSince(start);
  runEventLoopFor(30ms);
  const std::int64_t heapAfter = heapInUse();
  if (logSlice().size() != lines) return makeError("the log does not hold the lines appended");

  results["lines"] = static_cast<double>(lines);
  results["lines_per_second"] = static_cast<double>(lines) / seconds;
  results["heap_bytes_per_line"] = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(lines);
  results["text_bytes_per_line"] = static_cast<double>(logSlice().totalBytes()) / static_cast<double>(lines);
  results["sealed_chunks"] = static_cast<double>(logSlice().sealedChunks());
  // What a line costs once its chunk is sealed; the rest of the heap figure
  // does not grow with the lines.
  results["sealed_bytes_per_line"] = static_cast<double>(logSlice().sealedBytes()) / static_cast<double>(lines);
  // The append that seals a chunk compresses it there and then, on the UI thread.
  results["sealing_append_p50_ms"] = median(seals);
  results["sealing_append_p99_ms"] = percentile(seals, 0.99);

  // Jumps to random lines, each with its paint, as a drag of the scroll bar
  // or a page key would: over the whole log, where a jump most likely lands in
  // a chunk not cached, and, as the reference, within the first 2,000 lines,
  // which stay in one cached chunk, so the paint alone is left.
  QScrollBar* bar = view.verticalScrollBar();
  std::mt19937_64 random(12345);
  const int count = options.smoke ? 100 : 1'000;
  auto jumps = [&](int span) {
    std::vector<double> costs;
    for (int i = 0; i < count; ++i) {
      const int line = static_cast<int>(random() % static_cast<std::uint64_t>(span));
      const auto jumpStart = Clock::now();
      bar->setValue(line);
      view.viewport()->repaint();
      costs.push_back(millis(Clock::now() - jumpStart));
    }
    return costs;
  };
  const std::size_t unpacksBefore = logSlice().chunkUnpacks();
  const std::vector<double> anywhere = jumps(bar->maximum() + 1);
  const std::size_t unpacks = logSlice().chunkUnpacks() - unpacksBefore;
  const std::vector<double> nearby = jumps(std::min(bar->maximum() + 1, 2'000));
  if (view.firstVisibleRow() != static_cast<std::size_t>(bar->value())) return makeError("the view did not follow");
  results["scroll_p50_ms"] = median(anywhere);
  results["scroll_p99_ms"] = percentile(anywhere, 0.99);
  results["scroll_cached_p99_ms"] = percentile(nearby, 0.99);
  results["scroll_unpacks_per_jump"] = static_cast<double>(unpacks) / static_cast<double>(count);
  return std::nullopt;
}

}  // namespace bench
