// The program as shipped, but closed the way a user would close it: the main
// window half a second after it is shown. With --stats-open a statistics
// window is opened first and closed a second after the main window, so the
// process-level tests can see which window's closing ends the run.

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <cstring>

#include "app/startup.h"
#include "pages/startup_scope.h"

int main(int argc, char** argv) {
  const bool statsOpen = argc > 1 && std::strcmp(argv[1], "--stats-open") == 0;
  int qtArgc = 1;
  runQuorvel(qtArgc, argv, [statsOpen](StartupScope& scope) {
    if (statsOpen) {
      scope.showStats();
      QTimer::singleShot(1500, scope.application, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible()) w->close();
        }
      });
    }
    QTimer::singleShot(500, scope.mainWindow, [&scope] { scope.mainWindow->close(); });
  });
}
