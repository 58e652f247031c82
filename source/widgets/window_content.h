#pragma once
// Replacing the main window's content, the one way every page does it, and the
// small widget helpers the pages share.

class QLabel;
class QMainWindow;
class QString;
class QWidget;

// Marks a widget that outlives every page (the message list's view, the event
// log's view): replaceWindowContent detaches it from the old page instead of
// deleting it, so the next page can place the same object again.
void markLongLived(QWidget* widget);
bool isLongLived(const QWidget* widget);

// Makes `content` the main window's content. Page functions run from handlers
// of widgets inside the very content they replace, so the old content is taken
// out and deleted later, once the running handler has returned; long-lived
// widgets inside it are detached first and survive.
void replaceWindowContent(QMainWindow* window, QWidget* content);

// A plain text label: leading alignment, default style, no wrapping, not
// selectable, its text shown exactly as given (never read as rich text).
QLabel* makePlainLabel(const QString& text);

// A label for a page's notices (why a text did not go in or out): plain like
// the others but wrapping, so that a long reason never widens the window;
// hidden until showNotice gives it something to say.
QLabel* makeNoticeLabel();
void showNotice(QLabel* notice, const QString& text);
