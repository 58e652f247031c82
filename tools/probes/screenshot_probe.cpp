// The program as shipped, walked through its pages the way a user would, with
// a screenshot of the screen at each page: <dir>/username.png, message.png,
// log.png, stats.png and credits.png, <dir> being the first argument.

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "pages/startup_scope.h"

namespace {

// Set once in main before any step runs; it falls back to "." when no directory argument is given.
QString outputDir;

void shoot(const QString& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Window id 0 grabs the whole primary screen rather than one widget, so windows opened by the
  // program also appear in the shot.
  screen->grabWindow(0).save(outputDir + "/" + name + ".png");
}

QWidget* find(StartupScope& scope, const char* objectName) {
  // Searches only under the main window's central widget and returns null when no child has that
  // object name.
  return scope.mainWindow->centralWidget()->findChild<QWidget*>(objectName);
}

void tap(StartupScope& scope, const QString& caption) {
  // Clicks only the first button whose caption matches exactly; if none matches, nothing happens
  // and the step passes silently.
  for (auto* button : scope.mainWindow->centralWidget()->findChildren<QPushButton*>()) {
    if (button->text() == caption) {
      button->click();
      return;
    }
  }
}

void type(StartupScope& scope, const char* entry, const QString& text) {
  // Skipped silently when the widget is missing or is not a line edit.
  if (auto* e = qobject_cast<QLineEdit*>(find(scope, entry))) e->setText(text);
}

// Runs the steps one after another, `gap` apart.
void runSteps(std::shared_ptr<std::vector<std::function<void()>>> steps, std::size_t next, int gap) {
  // Each step is scheduled only after the previous one has run; the shared pointer keeps the list
  // alive across timer callbacks.
  if (next == steps->size()) return;
  QTimer::singleShot(gap, [steps, next, gap] {
    (*steps)[next]();
    runSteps(steps, next + 1, gap);
  });
}

}  // namespace

int main(int argc, char** argv) {
  outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // Passing only the program name to Qt keeps the output directory argument away from Qt's own
  // argument parsing.
  int qtArgc = 1;
  runQuorvel(qtArgc, argv, [](StartupScope& scope) {
    scope.mainWindow->move(20, 20);
    auto steps = std::make_shared<std::vector<std::function<void()>>>(std::vector<std::function<void()>>{
        [] { shoot("username"); },
        [&scope] {
          type(scope, "usernameEntry", "alice");
          tap(scope, "Submit");
        },
        [&scope] {
          type(scope, "messageEntry", "hello from alice");
          tap(scope, "Submit");
        },
        [] { shoot("message"); },
        [&scope] { tap(scope, "Logs"); },
        [] { shoot("log"); },
        [&scope] { tap(scope, "View Stats"); },
        [] { shoot("stats"); },
        [] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            // Closes every visible top-level window except the one titled "Quorvel", clearing
            // windows opened by earlier steps before credits are opened.
            if (w->windowTitle() != "Quorvel" && w->isVisible()) w->close();
          }
        },
        [&scope] { tap(scope, "View Credits"); },
        [] { shoot("credits"); },
        [] { QApplication::closeAllWindows(); },
    });
    // Twelve steps at 700 ms apart, so the first runs at 700 ms and the final close at 8400 ms.
    runSteps(steps, 0, 700);
  });
}
