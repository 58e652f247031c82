// One more line at the end of the event log at a million lines, with the
// platform's accessibility bridge active and a client listening, beside the
// same without accessibility. Both runs are on an X display and accessibility
// bus of their own (scripts/atspi-session), so they differ only in the bridge:
// the case starts itself again inside one.

#include <unistd.h>

#include <QAccessible>
#include <QMainWindow>
#include <string>
#include <thread>
#include <vector>

#include "bench_cases.h"
#include "bench_client.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "widgets/line_list_view.h"

#ifndef QUORVEL_ATSPI_SESSION
#error "QUORVEL_ATSPI_SESSION: the path of scripts/atspi-session"
#endif

namespace bench {

namespace {

using namespace std::chrono_literals;

// Starts this case again inside an accessibility session; returns only when
// that cannot be done.
MaybeError restartInSession(const CaseOptions& options, bool active) {
  if (active)
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  else
    ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  const std::string self = [] {
    std::vector<char> path(4096);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
  }();
  const std::string lines = std::to_string(options.lines);
  std::vector<const char*> argv{QUORVEL_ATSPI_SESSION};
  if (active) argv.push_back("--listen");
  for (const char* a :
       {self.c_str(), "--case", "a11y", "--variant", options.variant.c_str(), "--lines", lines.c_str()}) {
    argv.push_back(a);
  }
  if (options.smoke) argv.push_back("--smoke");
  argv.push_back(nullptr);
  ::execv(argv[0], const_cast<char* const*>(argv.data()));
  return makeError(std::string("cannot start ") + QUORVEL_ATSPI_SESSION);
}

}  // namespace

MaybeError accessibilityCase(const CaseOptions& options, Results& results) {
  if (options.variant != "on" && options.variant != "off") {
    return makeError("a11y: the variant is on or off, not '" + options.variant + "'");
  }
  const bool active = options.variant == "on";
  if (qEnvironmentVariableIsEmpty("QUORVEL_ATSPI_SESSION")) return restartInSession(options, active);

  const std::size_t lines = options.lines > 0 ? options.lines : options.smoke ? 20'000 : 1'000'000;
  // More samples than the offscreen row takes: a repaint on an X display
  // varies more, and the 99th percentile needs enough of them to settle.
  const int samples = options.smoke ? 50 : 1000;

  // Filled before the list exists, so that with accessibility on the fill
  // does not announce a million lines one by one.
  const std::string line = "2026-01-01 12:00:00 FETCH Valid";
  for (std::size_t i = 0; i < lines; ++i) logSlice().append(line);

  StartupScope& scope = buildPagesWithoutConnection();
  scope.showLogs();
  scope.mainWindow->show();
  if (!runEventLoopUntil([] { return QAccessible::isActive(); }, active ? 10s : 300ms) && active) {
    return makeError("accessibility did not become active");
  }
  if (QAccessible::isActive() != active) return makeError("accessibility is active in the run without it");
  runEventLoopFor(100ms);
  LineListView& view = *scope.logContainer;

  if (active) {
    // As a screen reader does on reaching the list: its size and the rows in sight.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    const int count = list->childCount();
    for (int i = 0; i < 20 && i < count; ++i) list->child(i)->text(QAccessible::Name);
  }

  const std::vector<double> costs = appendCosts(view, samples);
  // The append alone, without the repaint: what accessibility adds to it.
  std::vector<double> alone;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    logSlice().append(line);
    alone.push_back(millis(Clock::now() - start));
  }
  results["append_alone_p50_us"] = median(alone) * 1000;

  // A burst of log lines from another thread, as the receive task logs them,
  // until the last one is in the list and told to the screen reader.
  const std::size_t burst = options.smoke ? 2'000 : 10'000;
  const std::size_t target = logSlice().size() + burst;
  const auto burstStart = Clock::now();
  std::thread([burst] {
    for (std::size_t i = 0; i < burst; ++i) logging("FETCH Valid");
  }).join();
  if (!runEventLoopUntil([&] { return logSlice().size() >= target; }, 60s)) {
    return makeError("the burst did not reach the log");
  }
  QCoreApplication::sendPostedEvents();
  results["burst_ms"] = millis(Clock::now() - burstStart);
  results["append_p50_ms"] = median(costs);
  results["append_p99_ms"] = percentile(costs, 0.99);
  results["lines"] = static_cast<double>(logSlice().size());
  results["active"] = QAccessible::isActive() ? 1 : 0;
  return std::nullopt;
}

}  // namespace bench
