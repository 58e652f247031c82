// The program as shipped, but the main window is closed half a second after it
// is shown, as a user would close it: the process-level tests check how it ends.

#include <QMainWindow>
#include <QTimer>

#include "startup.h"
#include "startup_scope.h"

int main(int argc, char** argv) {
  return runQuorvel(argc, argv, [](StartupScope& scope) {
    QTimer::singleShot(500, scope.mainWindow, [&scope] { scope.mainWindow->close(); });
  });
}
