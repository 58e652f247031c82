// The program as shipped, driven the way a user saves the log: signs in as
// "alice", sends one message of N bytes (the first argument, "x" repeated),
// waits until it has come back from the server, opens the log page and presses
// "Download Logs", which saves into the working folder. Then it says on
// standard output what the save showed, "error window: TEXT" for each open
// error window, then "saved", and quits as a user would, by closing every
// window. When the message has not come back within 20 seconds it says
// "timed out" and ends with status 3.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "eventlog/event_log.h"
#include "pages/startup_scope.h"

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void tap(StartupScope& scope, const QString& caption) {
  for (auto* button : scope.mainWindow->centralWidget()->findChildren<QPushButton*>()) {
    if (button->text() == caption) {
      button->click();
      return;
    }
  }
  say("no button " + caption.toStdString());
}

void type(StartupScope& scope, const char* entry, const QString& text) {
  if (auto* e = scope.mainWindow->centralWidget()->findChild<QLineEdit*>(entry)) e->setText(text);
}

void saveAndQuit(StartupScope& scope) {
  tap(scope, QStringLiteral("Logs"));
  tap(scope, QStringLiteral("Download Logs"));
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == QStringLiteral("ERROR")) {
      const auto* label = w->findChild<QLabel*>();
      say("error window: " + (label != nullptr ? label->text().toStdString() : std::string("(no label)")));
    }
  }
  say("saved");
  QApplication::closeAllWindows();
}

// Looks for the message in the list every 10 ms until it is there or the
// deadline passes.
void awaitMessage(StartupScope& scope, Clock::time_point deadline) {
  if (scope.messageContainer.size() > 0) {
    saveAndQuit(scope);
  } else if (Clock::now() > deadline) {
    say("timed out");
    std::fflush(nullptr);
    std::_Exit(3);
  } else {
    QTimer::singleShot(10, scope.application, [&scope, deadline] { awaitMessage(scope, deadline); });
  }
}

void sendOnceLogged(StartupScope& scope, int messageBytes, Clock::time_point deadline) {
  if (logSlice().size() == 0 && Clock::now() < deadline) {
    QTimer::singleShot(10, scope.application,
                       [&scope, messageBytes, deadline] { sendOnceLogged(scope, messageBytes, deadline); });
    return;
  }
  type(scope, "messageEntry", QString(messageBytes, QChar('x')));
  tap(scope, QStringLiteral("Submit"));
  awaitMessage(scope, deadline);
}

}  // namespace

int main(int argc, char** argv) {
  const int messageBytes = argc > 1 ? std::atoi(argv[1]) : 1;
  int qtArgc = 1;
  runQuorvel(qtArgc, argv, [messageBytes](StartupScope& scope) {
    type(scope, "usernameEntry", QStringLiteral("alice"));
    tap(scope, QStringLiteral("Submit"));
    // As a person typing would, the message goes out once the first exchange
    // has begun: sent at once, its own line could come ahead of the first
    // FETCH's, which the saved log's first line is checked against.
    sendOnceLogged(scope, messageBytes, Clock::now() + std::chrono::seconds(20));
  });
}
