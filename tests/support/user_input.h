#pragma once
// Input as a user gives it, sent straight to a widget: keys, a click, and the
// paste that a chat user makes over what the entry holds. For the tests and
// the benchmarks alike.

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWidget>

namespace userInput {

// A key pressed and released on `widget`.
inline void pressKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QCoreApplication::sendEvent(widget, &release);
}

// A left click in the middle of `widget`.
inline void click(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  const QPointF global = widget->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &release);
}

// `text` onto the clipboard; then a click in the entry, Ctrl+A, Ctrl+V and
// Return, and the UI thread's queued steps.
inline void pasteOverAndSend(QLineEdit* entry, const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  click(entry);
  pressKey(entry, Qt::Key_A, Qt::ControlModifier);
  pressKey(entry, Qt::Key_V, Qt::ControlModifier);
  pressKey(entry, Qt::Key_Return);
  QCoreApplication::processEvents();
}

}  // namespace userInput
