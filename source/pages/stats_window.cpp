#include "pages/stats_window.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "eventlog/ui_dispatch.h"
#include "widgets/window_content.h"

namespace {

// Decimal megabytes, the remainder dropped.
constexpr std::uint64_t bytesPerMegabyte = 1000000;
constexpr int statWindowSize = 400;

// A refresh may run after its window has been closed and deleted: it then
// finds its labels gone and sets nothing.
using StatLabels = std::array<QPointer<QLabel>, 6>;

void refreshStatLabels(StatsRecord& stats, const StatLabels& labels) {
  // Every value first, then the labels: all six come from one moment.
  readMemStats(stats);
  const std::uint64_t taskCount = runningTaskCount();
  const std::array<std::string, 6> texts = statLabelTexts(stats, taskCount);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i]) labels[i]->setText(QString::fromStdString(texts[i]));
  }
}

}  // namespace

std::array<std::string, 6> statLabelTexts(const StatsRecord& stats, std::uint64_t taskCount) {
  return {
      "task count " + std::to_string(taskCount),
      "heap inuse " + std::to_string(stats.HeapInUse / bytesPerMegabyte) + "mb",
      "heap objects " + std::to_string(stats.HeapObjects),
      "malloc count " + std::to_string(stats.Mallocs),
      "free count " + std::to_string(stats.Frees),
      "gc cycles " + std::to_string(stats.NumGC),
  };
}

PageFunction makeShowStats(StartupScope& scope) {
  return [&scope] {
    // A top-level window that deletes itself on close, so an open one keeps
    // the run going after the main window has closed, and none piles up.
    auto* statWindow = new QWidget;
    statWindow->setObjectName(QStringLiteral("statWindow"));
    statWindow->setAttribute(Qt::WA_DeleteOnClose);
    // The title, spelling included, is the system's own text.
    statWindow->setWindowTitle(QStringLiteral("stats for fucking NERRRDS"));
    statWindow->resize(statWindowSize, statWindowSize);
    statWindow->setFixedSize(statWindowSize, statWindowSize);

    // Empty until the first refresh has run.
    QLabel* taskCountLabel = makePlainLabel(QString());
    QLabel* heapInUseLabel = makePlainLabel(QString());
    QLabel* heapObjectsLabel = makePlainLabel(QString());
    QLabel* mallocsLabel = makePlainLabel(QString());
    QLabel* freesLabel = makePlainLabel(QString());
    QLabel* gcCyclesLabel = makePlainLabel(QString());
    const StatLabels labels{taskCountLabel, heapInUseLabel, heapObjectsLabel, mallocsLabel, freesLabel, gcCyclesLabel};

    // Every press queues one refresh of its own; presses are not merged.
    auto updateValues = [&scope, labels] {
      runOnUiThread([&scope, labels] { refreshStatLabels(scope.stats, labels); });
    };

    auto closeStatWindow = [statWindow] { statWindow->close(); };
    auto* finishedButton = new QPushButton(QStringLiteral("Finished Looking?"));
    QObject::connect(finishedButton, &QPushButton::clicked, finishedButton, closeStatWindow);
    auto* updateButton = new QPushButton(QStringLiteral("Update"));
    QObject::connect(updateButton, &QPushButton::clicked, updateButton, updateValues);

    auto* statsContainer = new QWidget;
    auto* column = new QVBoxLayout(statsContainer);
    for (QLabel* label : {taskCountLabel, heapInUseLabel, heapObjectsLabel, mallocsLabel, freesLabel, gcCyclesLabel}) {
      column->addWidget(label);
    }
    column->addWidget(finishedButton);
    column->addWidget(updateButton);

    // The first fill runs after this function has returned and the window is up.
    updateValues();

    auto* content = new QVBoxLayout(statWindow);
    content->setContentsMargins(0, 0, 0, 0);
    content->addWidget(statsContainer);

    statWindow->show();
  };
}
