#pragma once
// A start-up scope as main makes it, with the real page functions, a main
// window that is shown, and an in-memory connection in place of the server.
// Helpers find what a page holds and press its buttons.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <string>
#include <vector>

#include "app/startup.h"
#include "eventlog/event_log.h"
#include "pages/credits_page.h"
#include "pages/log_page.h"
#include "pages/message_page.h"
#include "pages/startup_scope.h"
#include "pages/stats_window.h"
#include "pages/username_page.h"
#include "support/memory_connection.h"
#include "support/user_input.h"
#include "support/wait_for.h"
#include "widgets/line_list_view.h"

class PageFixture : public ::testing::Test {
 protected:
  PageFixture() {
    // The client as start-up assembles it, with no tasks.
    assembleClient(scope, &conn);
  }

  ~PageFixture() override {
    // Separate windows (statistics, error) opened by a test close with it.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->testAttribute(Qt::WA_DeleteOnClose)) w->close();
    }
    // The long-lived views belong to the scope, not to whichever page holds them.
    QPointer<LineListView> message(scope.messageContainerScroll);
    QPointer<LineListView> log(scope.logContainer);
    message->setParent(nullptr);
    log->setParent(nullptr);
    delete scope.mainWindow;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Queued steps of the test run now, while the scope they refer to exists.
    QCoreApplication::processEvents();
    delete message.data();
    delete log.data();
  }

  // Builds the first page as main does and shows the window.
  void start() {
    scope.usernameFunc();
    scope.mainWindow->show();
  }

  QWidget* content() const { return scope.mainWindow->centralWidget(); }

  template <typename T>
  T* find(const char* objectName) const {
    return content() == nullptr ? nullptr : content()->findChild<T*>(objectName);
  }

  // The sidebar's captions, top to bottom; empty when the page has none.
  std::vector<std::string> sidebarCaptions() const {
    std::vector<std::string> captions;
    QWidget* column = find<QWidget>("sidebarVBox");
    if (column == nullptr) return captions;
    for (int i = 0; i < column->layout()->count(); ++i) {
      if (auto* button = qobject_cast<QPushButton*>(column->layout()->itemAt(i)->widget())) {
        captions.push_back(button->text().toStdString());
      }
    }
    return captions;
  }

  QPushButton* sidebarButton(const std::string& caption) const {
    QWidget* column = find<QWidget>("sidebarVBox");
    if (column == nullptr) return nullptr;
    for (auto* button : column->findChildren<QPushButton*>()) {
      if (button->text().toStdString() == caption) return button;
    }
    return nullptr;
  }

  // Taps a sidebar button; fails the test when the page has no such button.
  void tap(const std::string& caption) {
    QPushButton* button = sidebarButton(caption);
    ASSERT_NE(button, nullptr) << "no sidebar button \"" << caption << "\"";
    button->click();
  }

  // Which page the main window shows, by the object that only it holds.
  std::string currentPage() const {
    if (content() == nullptr) return "none";
    if (content()->objectName() == "usernameContainer") return "username";
    if (content()->objectName() == "totalContent") return "message";
    if (content()->objectName() == "logContent") return "log";
    if (content()->objectName() == "totalCreditContainer") return "credits";
    return "unknown: " + content()->objectName().toStdString();
  }

  // Accepts `name` on the username page that is shown now.
  void enterUsername(const QString& name) {
    auto* entry = find<QLineEdit>("usernameEntry");
    ASSERT_NE(entry, nullptr);
    entry->setText(name);
    find<QPushButton>("submitButton")->click();
  }

  static void pressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    userInput::pressKey(widget, key, modifiers);
  }

  // Runs the UI thread's queued steps that are due now.
  static void drainQueue() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  static std::vector<QWidget*> openWindowsTitled(const QString& title) {
    std::vector<QWidget*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible() && w->windowTitle() == title) found.push_back(w);
    }
    return found;
  }

  MemoryConnection conn;
  StartupScope scope;
};
