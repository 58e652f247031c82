// The program as shipped, left at rest on one page: signs in as "alice" and,
// with the argument "log", opens the log page; says "shown message" or "shown
// log" on standard output once the page is up, then runs until stopped, or for
// --seconds S at most. What it costs is read from outside, from /proc (the
// benchmarks' rest-window cases do; BENCHMARKS.md says how).
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/startup.h"
#include "pages/startup_scope.h"

namespace {
void tap(StartupScope& scope, const QString& caption) {
  for (auto* button : scope.mainWindow->centralWidget()->findChildren<QPushButton*>())
    if (button->text() == caption) {
      button->click();
      return;
    }
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

bool openLog = false;
int lifetimeSeconds = 0;
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "log") == 0) {
      openLog = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      lifetimeSeconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: rest_probe [log] [--seconds S]\n");
      return 2;
    }
  }
  int qtArgc = 1;
  runQuorvel(qtArgc, argv, [](StartupScope& scope) {
    if (lifetimeSeconds > 0) QTimer::singleShot(lifetimeSeconds * 1000, [] { QApplication::quit(); });
    QTimer::singleShot(500, [&scope] {
      if (auto* e = scope.mainWindow->centralWidget()->findChild<QLineEdit*>("usernameEntry")) e->setText("alice");
      tap(scope, "Submit");
      if (openLog) {
        QTimer::singleShot(1500, [&scope] {
          tap(scope, "Logs");
          say("shown log");
        });
      } else {
        say("shown message");
      }
    });
  });
}
