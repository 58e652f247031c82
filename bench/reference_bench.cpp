// Reference rows: the same lines appended one at a time, the event loop run
// after each as lines arrive one queued call at a time, into one label per
// line in a box inside a scroll area, into a list view over a list model, and
// into our own view over a line store.

#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QStringListModel>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "bench_cases.h"
#include "eventlog/line_store.h"
#include "widgets/line_list_view.h"

namespace bench {

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 200;

std::vector<std::string> logLikeLines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      lines.push_back("2024-03-05 21:40:09 FETCH Wrote: [1 6 1 0 " + std::to_string(i & 0xff) + " " +
                      std::to_string((i >> 8) & 0xff) + " 1 0 4]");
    } else {
      lines.push_back("2024-03-05 21:40:09 FETCH Valid");
    }
  }
  return lines;
}

}  // namespace

MaybeError referenceCase(const CaseOptions& options, Results& results) {
  const std::size_t count = options.lines > 0 ? options.lines : options.smoke ? 300 : 5'000;
  const std::vector<std::string> lines = logLikeLines(count);

  // What the kind under test does with one line; made before the heap is
  // read, so that only the lines count.
  // The model and the store outlive the view over them.
  std::unique_ptr<QStringListModel> model;
  std::unique_ptr<LineStore> store;
  std::unique_ptr<QWidget> shown;
  std::function<void(const std::string&)> add;

  if (options.variant == "labels") {
    auto area = std::make_unique<QScrollArea>();
    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    area->setWidget(content);
    area->setWidgetResizable(true);
    add = [box](const std::string& line) {
      auto* label = new QLabel(QString::fromStdString(line));
      label->setTextFormat(Qt::PlainText);
      box->addWidget(label);
    };
    shown = std::move(area);
  } else if (options.variant == "listview") {
    model = std::make_unique<QStringListModel>();
    auto view = std::make_unique<QListView>();
    // Its faster setting: rows are not measured one by one (at the price of a
    // horizontal range that follows the last row rather than the widest).
    view->setUniformItemSizes(true);
    view->setModel(model.get());
    add = [m = model.get()](const std::string& line) {
      const int row = m->rowCount();
      m->insertRows(row, 1);
      m->setData(m->index(row), QString::fromStdString(line));
    };
    shown = std::move(view);
  } else if (options.variant == "ours") {
    store = std::make_unique<LineStore>();
    shown = std::make_unique<LineListView>(*store);
    add = [s = store.get()](const std::string& line) { s->append(line); };
  } else {
    return makeError("reference: the variant is labels, listview or ours, not '" + options.variant + "'");
  }
  shown->resize(kWidth, kHeight);
  shown->show();
  runEventLoopFor(std::chrono::milliseconds(50));

  const std::int64_t heapBefore = heapInUse();
  double longestStep = 0;
  const auto start = Clock::now();
  for (const std::string& line : lines) {
    const auto stepStart = Clock::now();
    add(line);
    QCoreApplication::processEvents();
    longestStep = std::max(longestStep, millis(Clock::now() - stepStart));
  }
  results["seconds"] = secondsSince(start);
  results["longest_step_ms"] = longestStep;
  results["heap_bytes_per_line"] = static_cast<double>(heapInUse() - heapBefore) / static_cast<double>(count);
  results["lines"] = static_cast<double>(count);
  return std::nullopt;
}

}  // namespace bench
