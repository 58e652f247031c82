// The log page with the lines of 60 KB messages in sight: how long a repaint
// takes as the user moves about (End, clicks on either bar, jumps), beside the
// same moves over short lines, in one process.

#include <QMainWindow>
#include <QScrollBar>
#include <random>

#include "bench_cases.h"
#include "bench_client.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "widgets/line_list_view.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

// The event-log line of a SEND with a 60 KB message: the request's bytes in
// decimal, some 210,000 characters.
std::string sendWroteLine(std::size_t n) {
  std::string line = "2026-01-01 12:00:00 SEND Wrote: [1 6 1 0 " + std::to_string(n % 256);
  for (std::size_t i = 0; line.size() < 210'000; ++i) line += ' ' + std::to_string((i * 31 + n) % 256);
  return line + "]";
}

// Repaints of `view` after each of the user's moves, in milliseconds. What a
// repaint leaves for later (long rows measured on to their ends) runs between
// the samples, as it would between frames.
std::vector<double> repaintCosts(LineListView& view, int samples) {
  std::mt19937 random(7);
  QScrollBar* vertical = view.verticalScrollBar();
  QScrollBar* horizontal = view.horizontalScrollBar();
  std::vector<double> costs;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    switch (i % 6) {
      case 0:
        vertical->triggerAction(QAbstractSlider::SliderToMaximum);
        break;
      case 1:
        vertical->triggerAction(QAbstractSlider::SliderPageStepSub);
        break;
      case 2:
        vertical->setValue(static_cast<int>(random() % static_cast<unsigned>(vertical->maximum() + 1)));
        break;
      case 3:
        horizontal->triggerAction(QAbstractSlider::SliderPageStepAdd);
        break;
      case 4:
        horizontal->setValue(static_cast<int>(random() % static_cast<unsigned>(horizontal->maximum() + 1)));
        break;
      default:
        vertical->triggerAction(QAbstractSlider::SliderToMinimum);
        break;
    }
    view.viewport()->repaint();
    costs.push_back(millis(Clock::now() - start));
    QCoreApplication::processEvents();
  }
  return costs;
}

}  // namespace

MaybeError longLinesCase(const CaseOptions& options, Results& results) {
  const std::size_t lines = options.smoke ? 30 : 300;
  const int samples = options.smoke ? 60 : 600;

  // The log page's own view in the main window, with the long lines; a view
  // of the same size beside it with short ones.
  for (std::size_t i = 0; i < lines; ++i) logSlice().append(sendWroteLine(i));
  StartupScope& scope = buildPagesWithoutConnection();
  scope.showLogs();
  scope.mainWindow->resize(640, 200);
  scope.mainWindow->show();
  runEventLoopFor(100ms);
  LineListView& longView = *scope.logContainer;

  LineStore shortLines;
  for (std::size_t i = 0; i < lines; ++i) shortLines.append("2026-01-01 12:00:00 FETCH Valid " + std::to_string(i));
  LineListView shortView(shortLines);
  shortView.resize(longView.size());
  shortView.show();
  runEventLoopFor(100ms);

  const std::size_t rowsInSight = static_cast<std::size_t>(longView.visibleTexts().size());
  const std::vector<double> longCosts = repaintCosts(longView, samples);
  const std::vector<double> shortCosts = repaintCosts(shortView, samples);
  results["long_repaint_p99_ms"] = percentile(longCosts, 0.99);
  results["long_repaint_p50_ms"] = median(longCosts);
  results["short_repaint_p99_ms"] = percentile(shortCosts, 0.99);
  results["ratio"] = percentile(longCosts, 0.99) / percentile(shortCosts, 0.99);
  results["rows_in_sight"] = static_cast<double>(rowsInSight);
  return std::nullopt;
}

}  // namespace bench
