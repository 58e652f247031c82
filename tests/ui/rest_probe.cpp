// The program as shipped, left at rest on one page: signs in as "alice" and,
// with the argument "log", opens the log page; then runs until stopped. What it
// costs is read from outside, from /proc (BENCHMARKS.md says how).
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <cstring>

#include "main/startup.h"
#include "main/startup_scope.h"

namespace {
void tap(StartupScope& scope, const QString& caption) {
  for (auto* button : scope.mainWindow->centralWidget()->findChildren<QPushButton*>())
    if (button->text() == caption) {
      button->click();
      return;
    }
}
bool openLog = false;
}  // namespace

int main(int argc, char** argv) {
  openLog = argc > 1 && std::strcmp(argv[1], "log") == 0;
  int qtArgc = 1;
  runQuorvel(qtArgc, argv, [](StartupScope& scope) {
    QTimer::singleShot(500, [&scope] {
      if (auto* e = scope.mainWindow->centralWidget()->findChild<QLineEdit*>("usernameEntry")) e->setText("alice");
      tap(scope, "Submit");
      if (openLog) QTimer::singleShot(1500, [&scope] { tap(scope, "Logs"); });
    });
  });
}
