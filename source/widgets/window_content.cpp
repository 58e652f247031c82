#include "widgets/window_content.h"

#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QWidget>

namespace {

constexpr const char* longLivedProperty = "quorvelLongLived";

// The long-lived widgets inside `root`, outermost only: one found inside
// another travels with it.
QList<QWidget*> outermostLongLived(QWidget* root) {
  QList<QWidget*> found;
  for (QWidget* child : root->findChildren<QWidget*>()) {
    if (!isLongLived(child)) continue;
    bool nested = false;
    for (QWidget* up = child->parentWidget(); up != nullptr && up != root; up = up->parentWidget()) {
      if (isLongLived(up)) {
        nested = true;
        break;
      }
    }
    if (!nested) found.append(child);
  }
  return found;
}

}  // namespace

void markLongLived(QWidget* widget) { widget->setProperty(longLivedProperty, true); }

bool isLongLived(const QWidget* widget) { return widget->property(longLivedProperty).toBool(); }

void replaceWindowContent(QMainWindow* window, QWidget* content) {
  if (QWidget* old = window->takeCentralWidget()) {
    if (isLongLived(old)) {
      old->setParent(nullptr);
    } else {
      // setParent(nullptr) hides the widget without marking it as hidden on
      // purpose, so the next page that adds it to a layout shows it again; an
      // explicit hide() here would keep it invisible on that page.
      for (QWidget* keep : outermostLongLived(old)) keep->setParent(nullptr);
      old->hide();
      // Not delete: the handler that called the page function may belong to a
      // button inside `old` and is still running.
      old->deleteLater();
    }
  }
  window->setCentralWidget(content);
}

QLabel* makePlainLabel(const QString& text) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label->setText(text);
  return label;
}

QLabel* makeNoticeLabel() {
  QLabel* notice = makePlainLabel(QString());
  notice->setWordWrap(true);
  notice->hide();
  return notice;
}

void showNotice(QLabel* notice, const QString& text) {
  notice->setText(text);
  notice->show();
}
