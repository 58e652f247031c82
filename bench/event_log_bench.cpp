// The event log at a million lines: one background thread logs as fast as it
// can while the log page is shown, and the UI thread is probed for how
// promptly it still answers.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMainWindow>
#include <QScrollBar>
#include <atomic>
#include <filesystem>
#include <thread>

#include "bench_cases.h"
#include "bench_client.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "eventlog/time_stamp.h"
#include "pages/log_page.h"
#include "widgets/line_list_view.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

// The lines a polling client logs, one round trip after another.
void logLines(std::size_t count) {
  // Built once, so every even-numbered call logs a view of the same text and odd ones the literal;
  // 1,000 calls log 500 of each.
  const std::string wrote = "FETCH Wrote: [1 6 1 0 57 48 1 0 4]";
  for (std::size_t i = 0; i < count; ++i) logging(i % 2 == 0 ? std::string_view(wrote) : "FETCH Valid");
}

// Posts a probe to the UI thread every 10 ms through the toolkit's own queue,
// as input and timer events arrive, and records how late each one ran.
class Probe {
 public:
  // The posting thread keeps an absolute 10 ms schedule, because next advances by a fixed step, so
  // a slow post does not push later ones back. Each posted call runs on context's thread. It
  // records how long it waited since posting and the time since the previous call ran.
  explicit Probe(QObject* context) : context_(context) {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_.load()) {
        next += 10ms;
        std::this_thread::sleep_until(next);
        const auto posted = Clock::now();
        QMetaObject::invokeMethod(
            context_,
            [this, posted] {
              const auto now = Clock::now();
              delays_.push_back(millis(now - posted));
              // The first run has no earlier one, so it records a delay but no gap.
              if (lastRun_ != Clock::time_point{}) gaps_.push_back(millis(now - lastRun_));
              lastRun_ = now;
            },
            Qt::QueuedConnection);
      }
    });
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { stopPosting(); }

  // Can be called twice: the destructor's call finds the thread already joined and does nothing.
  void stopPosting() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& delays() const { return delays_; }
  const std::vector<double>& gaps() const { return gaps_; }

 private:
  QObject* context_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // UI thread only.
  std::vector<double> delays_;
  std::vector<double> gaps_;
  Clock::time_point lastRun_{};
};

}  // namespace

// Formats one line once. For each sample it then appends that line to the log and forces a
// synchronous viewport repaint, timing both together; each call adds samples lines to the log.
std::vector<double> appendCosts(LineListView& view, int samples) {
  const std::string line = formEventLogLine(formatLocalTimeNow('-', ' ') + " ", "FETCH Valid", std::nullopt);
  std::vector<double> costs;
  costs.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    logSlice().append(line);
    view.viewport()->repaint();
    costs.push_back(millis(Clock::now() - start));
  }
  return costs;
}

MaybeError eventLogCase(const CaseOptions& options, Results& results) {
  // An explicit line count wins, then the smoke size, then a million.
  const std::size_t lines = options.lines > 0 ? options.lines : options.smoke ? 20'000 : 1'000'000;
  const int samples = options.smoke ? 50 : 300;
  constexpr std::size_t firstLines = 1'000;

  StartupScope& scope = buildPagesWithoutConnection();
  scope.showLogs();
  scope.mainWindow->show();
  runEventLoopFor(100ms);
  LineListView& view = *scope.logContainer;

  // The writer is joined at once; the wait then runs the event loop until the slice holds the
  // lines.
  std::thread(logLines, firstLines).join();
  if (!runEventLoopUntil([&] { return logSlice().size() >= firstLines; }, 10s)) {
    return makeError("the first lines never reached the log");
  }
  const std::vector<double> atThousand = appendCosts(view, samples);

  // Relative to the current size, which already includes the first thousand lines and the samples
  // appended after them.
  const std::size_t target = logSlice().size() + lines;
  const std::int64_t heapBefore = heapInUse();
  Probe probe(scope.mainWindow);
  const auto start = Clock::now();
  std::thread writer(logLines, lines);
  const bool arrived = runEventLoopUntil([&] { return logSlice().size() >= target; }, 300s);
  const double streamSeconds = secondsSince(start);
  writer.join();
  // Posting stops before the vectors are read, and 30 ms of event loop lets probes already queued
  // run first.
  probe.stopPosting();
  runEventLoopFor(30ms);
  if (!arrived) return makeError("the lines did not all reach the log");
  const std::int64_t heapAfter = heapInUse();

  results["lines_per_second"] = static_cast<double>(lines) / streamSeconds;
  // Heap growth over the stream divided by the lines logged; e.g. 80 MB over a million lines is 80
  // bytes per line.
  results["heap_bytes_per_line"] = static_cast<double>(heapAfter - heapBefore) / static_cast<double>(lines);
  results["text_bytes_per_line"] =
      static_cast<double>(logSlice().totalBytes()) / static_cast<double>(logSlice().size());
  results["probe_p99_ms"] = percentile(probe.delays(), 0.99);
  // No gap is recorded when fewer than two probes ran, hence the zero.
  results["probe_max_gap_ms"] = probe.gaps().empty() ? 0 : *std::max_element(probe.gaps().begin(), probe.gaps().end());
  results["probes"] = static_cast<double>(probe.delays().size());

  const std::vector<double> atMillion = appendCosts(view, samples);
  results["append_p50_ms_1k"] = median(atThousand);
  results["append_p50_ms"] = median(atMillion);
  results["append_p99_ms"] = percentile(atMillion, 0.99);
  // Above 1 when appending slows as the log grows; e.g. 0.4 ms against 0.2 ms gives 2.
  results["append_p50_growth"] = median(atMillion) / median(atThousand);

  // Opening the log page: from the sidebar's handler to the painted window.
  std::vector<double> opens;
  for (int i = 0; i < (options.smoke ? 2 : 5); ++i) {
    // Switching away first means showLogs opens the page each time; delivering posted events and
    // repainting force layout and paint inside the timed span.
    scope.showMain();
    runEventLoopFor(30ms);
    const auto openStart = Clock::now();
    scope.showLogs();
    QCoreApplication::sendPostedEvents();
    scope.mainWindow->repaint();
    opens.push_back(millis(Clock::now() - openStart));
    runEventLoopFor(30ms);
  }
  results["open_page_ms"] = median(opens);

  // Saving: "Download Logs" writes into the working folder; a folder of our
  // own keeps the files out of the way.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::string folder = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, hence the writable buffer of a non-const
  // string.
  if (::mkdtemp(folder.data()) == nullptr) return makeError("cannot make a folder for the log file");
  std::filesystem::current_path(folder);
  std::vector<double> saves;
  std::uintmax_t savedBytes = 0;
  for (int i = 0; i < (options.smoke ? 1 : 3); ++i) {
    const auto saveStart = Clock::now();
    downloadLogs();
    saves.push_back(millis(Clock::now() - saveStart));
    // Each save's file is sized and removed, so the next save finds an empty folder; savedBytes
    // keeps the last file's size.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      savedBytes = entry.file_size();
      std::filesystem::remove(entry.path());
    }
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  // A complete save holds every line's text plus one byte per line; the check runs after the
  // folder is removed and the old working folder is restored.
  if (savedBytes != logSlice().totalBytes() + logSlice().size()) return makeError("the saved log has the wrong size");
  results["save_ms"] = median(saves);
  results["saved_lines"] = static_cast<double>(logSlice().size());
  return std::nullopt;
}

}  // namespace bench
