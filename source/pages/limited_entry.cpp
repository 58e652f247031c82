#include "pages/limited_entry.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <limits>

#include "widgets/window_content.h"

namespace {

// An input method's commit of at least this many UTF-16 units is no typing
// (an input method that pastes commits the whole text at once): its undo steps
// are treated as a paste's.
constexpr qsizetype bulkCommit = 256;

}  // namespace

std::size_t utf8Length(QStringView text) {
  std::size_t bytes = 0;
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    const char16_t c = text[i].unicode();
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
      bytes += 4;
      ++i;
    } else if (QChar::isSurrogate(c)) {
      bytes += 1;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

QString notInsertedText(LimitedEntry::Insertion how) {
  switch (how) {
    case LimitedEntry::Insertion::drop:
      return QStringLiteral("Not dropped");
    case LimitedEntry::Insertion::inputMethod:
      return QStringLiteral("Not entered");
    case LimitedEntry::Insertion::paste:
      break;
  }
  return QStringLiteral("Not pasted");
}

LimitedEntry::LimitedEntry(std::size_t maxBytes, QWidget* parent) : QLineEdit(parent), maxBytes_(maxBytes) {
  // The limit is one of bytes and is kept here, not by QLineEdit's maxLength,
  // which would cut a longer text silently.
  setMaxLength(std::numeric_limits<int>::max());
}

std::size_t LimitedEntry::bytesWith(QStringView inserted, bool replacesSelection) const {
  const QString& current = text();
  qsizetype from = cursorPosition();
  qsizetype to = from;
  if (replacesSelection && hasSelectedText()) {
    from = selectionStart();
    to = selectionEnd();
  }
  const QStringView view(current);
  return utf8Length(view.first(from)) + utf8Length(inserted) + utf8Length(view.sliced(to));
}

bool LimitedEntry::refuses(QStringView inserted, bool replacesSelection, Insertion how) {
  // A text of more UTF-16 units than the limit has bytes can never fit (every
  // unit is at least one byte); its exact size is still counted for the report,
  // without copying it.
  const std::size_t bytes = bytesWith(inserted, replacesSelection);
  if (bytes <= maxBytes_) return false;
  emit insertionRefused(how, static_cast<qint64>(bytes));
  return true;
}

void LimitedEntry::forgetUndoHistory() {
  if (!isUndoAvailable() && !isRedoAvailable()) return;
  const int cursor = cursorPosition();
  const int start = selectionStart();
  const int length = selectionLength();
  // setText with the text it already has changes nothing that shows and emits
  // no textChanged, but empties the history; it moves the cursor to the end
  // and drops the selection, which are put back.
  setText(text());
  if (length > 0) {
    if (cursor == start) {
      setSelection(start + length, -length);
    } else {
      setSelection(start, length);
    }
  } else {
    setCursorPosition(cursor);
  }
}

void LimitedEntry::pasteFrom(QClipboard::Mode mode) {
  if (isReadOnly()) return;
  const QString pasted = QGuiApplication::clipboard()->text(mode);
  if (pasted.isEmpty() && !hasSelectedText()) return;  // as QLineEdit: nothing to do
  if (refuses(pasted, true, Insertion::paste)) return;
  forgetUndoHistory();
  // What QLineEdit's paste does with the text: replace the selection, as one
  // undo step.
  insert(pasted);
}

void LimitedEntry::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste) && !isReadOnly()) {
    // As QLineEdit: Ctrl+Shift+Insert pastes the X11 selection where there is one.
    QClipboard::Mode mode = QClipboard::Clipboard;
    if (QGuiApplication::clipboard()->supportsSelection() &&
        event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) && event->key() == Qt::Key_Insert) {
      mode = QClipboard::Selection;
    }
    pasteFrom(mode);
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void LimitedEntry::mouseReleaseEvent(QMouseEvent* event) {
  // The middle button pastes the X11 selection where there is one, as
  // QLineEdit does: the selection is dropped and the text goes in at the
  // cursor that the press has placed.
  if (event->button() == Qt::MiddleButton && !isReadOnly() && QGuiApplication::clipboard()->supportsSelection()) {
    const QString pasted = QGuiApplication::clipboard()->text(QClipboard::Selection);
    event->accept();
    if (refuses(pasted, false, Insertion::paste)) return;
    deselect();
    forgetUndoHistory();
    insert(pasted);
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void LimitedEntry::contextMenuEvent(QContextMenuEvent* event) {
  // QLineEdit's own menu, with its Paste going through pasteFrom. The menu
  // connects Paste to the slot paste() by name, so it is found that way.
  QMenu* menu = createStandardContextMenu();
  for (QAction* action : menu->actions()) {
    const bool wasPaste = QObject::disconnect(action, SIGNAL(triggered()), this, SLOT(paste())) ||
                          QObject::disconnect(action, SIGNAL(triggered(bool)), this, SLOT(paste()));
    if (wasPaste) connect(action, &QAction::triggered, this, [this] { pasteFrom(QClipboard::Clipboard); });
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void LimitedEntry::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  // A move inside this entry changes no length; any other drop goes in at the
  // drop position, with the selection dropped first.
  const bool moveWithin = event->source() == this && event->dropAction() == Qt::MoveAction;
  if (!isReadOnly() && data != nullptr && data->hasText() && !moveWithin) {
    const QString dropped = data->text();
    if (refuses(dropped, false, Insertion::drop)) {
      event->ignore();
      return;
    }
    forgetUndoHistory();
  }
  QLineEdit::dropEvent(event);
}

void LimitedEntry::inputMethodEvent(QInputMethodEvent* event) {
  const QString& commit = event->commitString();
  if (commit.isEmpty() || isReadOnly()) {
    QLineEdit::inputMethodEvent(event);
    return;
  }
  // The commit replaces the selection; a replacement range it also names only
  // shortens the result, so this may refuse a commit that would just fit.
  if (refuses(commit, true, Insertion::inputMethod)) {
    // The rest of the event (the text being composed) still applies.
    QInputMethodEvent withoutCommit(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&withoutCommit);
    event->accept();
    return;
  }
  // Not while the event also composes text: emptying the history resets the
  // input method, which would drop what it composes.
  if (commit.size() >= bulkCommit && event->preeditString().isEmpty() && event->replacementLength() == 0) {
    forgetUndoHistory();
  }
  QLineEdit::inputMethodEvent(event);
}

void tellLimitOn(LimitedEntry* entry, QLabel* notice, std::size_t prefixBytes, LimitWording wording) {
  QObject::connect(entry, &LimitedEntry::insertionRefused, notice,
                   [notice, prefixBytes, wording](LimitedEntry::Insertion how, qint64 bytes) {
                     showNotice(notice, wording(prefixBytes + static_cast<std::size_t>(bytes), how));
                   });
  QObject::connect(entry, &QLineEdit::textChanged, notice, [entry, notice, prefixBytes, wording] {
    const std::size_t bytes = entry->textBytes();
    if (bytes > entry->maxBytes()) {
      showNotice(notice, wording(prefixBytes + bytes, std::nullopt));
    } else {
      notice->hide();
    }
  });
}
