#include "log_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QWidget>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "event_log.h"
#include "line_list_view.h"
#include "sidebar.h"
#include "time_stamp.h"
#include "window_content.h"

namespace {

Error fileFailure(const char* operation, const std::string& fileName, int errorNumber) {
  return Error{std::string(operation) + " " + fileName + ": " + std::generic_category().message(errorNumber)};
}

// The whole buffer, in as few calls as the system allows: a short write (a
// signal, a nearly full disk) goes on with the rest of the same buffer.
MaybeError writeAll(int fd, const std::string& content, const std::string& fileName) {
  const char* next = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fileFailure("write", fileName, errno);
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

}  // namespace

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

  // Created or emptied; a new file gets 0666 less the process's umask.
  const int file = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) {
    showFileError(fileFailure("open", fileName, errno));
    return;
  }

  // The whole log as it stands at the tap; nothing can be added meanwhile,
  // since lines are added on this same thread.
  const std::string builder = logFileContent(logSlice());

  if (MaybeError err = writeAll(file, builder, fileName)) showFileError(*err);

  // A failed close has nothing left to tell the user.
  ::close(file);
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
