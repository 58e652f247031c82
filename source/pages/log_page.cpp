#include "pages/log_page.h"

#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QWidget>
#include <ctime>

#include "eventlog/event_log.h"
#include "eventlog/time_stamp.h"
#include "pages/sidebar.h"
#include "platform/platform.h"
#include "widgets/line_list_view.h"
#include "widgets/window_content.h"

std::string logFileName(std::time_t now) { return formatLocalTime(now, '-', '-') + "-quorvel-log.txt"; }

std::string logFileContent(const LineStore& lines) {
  std::string builder;
  builder.reserve(lines.totalBytes() + lines.size());
  // One walk, each compressed chunk decompressed once.
  lines.forEachLine([&builder](std::string_view line) {
    builder += line;
    builder += '\n';
  });
  return builder;
}

void showFileError(const Error& fileError) {
  // "errow", spelt so on purpose: the system's own name for this window.
  auto* errowWindow = new QWidget;
  errowWindow->setObjectName(QStringLiteral("errowWindow"));
  errowWindow->setAttribute(Qt::WA_DeleteOnClose);
  errowWindow->setWindowTitle(QStringLiteral("ERROR"));
  auto* content = new QVBoxLayout(errowWindow);
  content->addWidget(
      makePlainLabel(QStringLiteral("There has been an error: ") + QString::fromStdString(fileError.text)));
  errowWindow->show();
}

void downloadLogs() {
  const std::string fileName = logFileName(std::time(nullptr));

  // The whole log under that name, or no change to it: a save cut short (a
  // full disk) leaves no truncated file that would read as a saved log.
  platform::WholeFile file(fileName);
  if (file.openError()) {
    showFileError(*file.openError());
    return;
  }

  // The whole log as it stands at the tap; nothing can be added meanwhile,
  // since lines are added on this same thread.
  const std::string builder = logFileContent(logSlice());

  if (MaybeError err = file.writeWhole(builder)) showFileError(*err);
}

PageFunction makeShowLogs(StartupScope& scope) {
  return [&scope] {
    // The event log's own view, the same object on every visit, opened at
    // the oldest line; it does not follow new lines.
    LineListView* logContainerScroll = scope.logContainer;
    logContainerScroll->scrollToOrigin();

    QWidget* sidebar = generateSidebar({
        {"Go Back", scope.showMain},
        {"Change Username", scope.usernameFunc},
        {"View Stats", scope.showStats},
        {"Download Logs", [] { downloadLogs(); }},
        {"View Credits", scope.showCredits},
    });

    QWidget* logContent = borderLayout(nullptr, nullptr, nullptr, sidebar, logContainerScroll);
    logContent->setObjectName(QStringLiteral("logContent"));

    replaceWindowContent(scope.mainWindow, logContent);
  };
}
