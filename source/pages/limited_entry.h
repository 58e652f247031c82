#pragma once
// The single-line entry of the username and message pages: a QLineEdit whose
// text goes out as UTF-8 within a limit of bytes, and which refuses, whole,
// any paste, drop or input-method commit that would take its text past that
// limit, and says so. Text typed key by key is never refused: the page shows
// while the text is too long.
//
// Why: QLineEdit takes a paste of any size (its maxLength, the only limit it
// has, cuts the text silently), lays the whole text out again on every change
// and keeps one undo step per character pasted or removed. A paste of 10 MB
// froze the window for seconds and cost hundreds of megabytes, for a text that
// could never be sent; repeated large pastes grew the undo history without end.

#include <QClipboard>
#include <QLineEdit>
#include <QStringView>
#include <cstddef>
#include <functional>
#include <optional>

class QContextMenuEvent;
class QLabel;
class QDropEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMouseEvent;

// The number of bytes QString::toUtf8 makes of `text`, counted without making
// them. An unpaired surrogate half counts one byte, as Qt writes it as '?'.
std::size_t utf8Length(QStringView text);

class LimitedEntry : public QLineEdit {
  Q_OBJECT

 public:
  // How refused text came: a paste (keyboard, context menu, the X11 selection
  // by the middle button), a drop, or an input method's commit.
  enum class Insertion { paste, drop, inputMethod };

  // `maxBytes`: the most bytes of UTF-8 that the text may have.
  explicit LimitedEntry(std::size_t maxBytes, QWidget* parent = nullptr);

  std::size_t maxBytes() const { return maxBytes_; }

  // The text's length in bytes of UTF-8.
  std::size_t textBytes() const { return utf8Length(text()); }

  // Pastes from the clipboard or the X11 selection as QLineEdit does, unless
  // the text would then exceed the limit: then nothing changes, the clipboard
  // keeps its text, and insertionRefused is emitted.
  void pasteFrom(QClipboard::Mode mode);

 signals:
  // Nothing was inserted: the text would have had `bytes` bytes.
  void insertionRefused(LimitedEntry::Insertion how, qint64 bytes);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  // The text's bytes once `inserted` stands in place of the selection (or,
  // with `replacesSelection` false, at the cursor).
  std::size_t bytesWith(QStringView inserted, bool replacesSelection) const;

  // Refuses `inserted` (emitting insertionRefused) when it would take the text
  // past the limit; true when refused.
  bool refuses(QStringView inserted, bool replacesSelection, Insertion how);

  // Empties QLineEdit's undo history, keeping the text, the cursor and the
  // selection. It keeps one undo step per character inserted or removed and
  // grows until setText; emptied before every paste and drop, it holds at most
  // the latest of them and what was typed after it.
  void forgetUndoHistory();

  std::size_t maxBytes_;
};

// How a page's notice of refused text begins: "Not pasted", "Not dropped" or
// "Not entered".
QString notInsertedText(LimitedEntry::Insertion how);

// How a page words what its notice says: `bytes` is the size of the whole the
// page sends (a message, a name) with the entry's text in it; `how` is how a
// refused text came, or none when the text in the entry is itself too long.
using LimitWording = std::function<QString(std::size_t bytes, std::optional<LimitedEntry::Insertion> how)>;

// Tells on `notice` why a text did not go into `entry`, and, for as long as the
// entry's text is over its limit, that it cannot be used; hides it otherwise.
// `prefixBytes` stand before the entry's text in the whole the page sends.
void tellLimitOn(LimitedEntry* entry, QLabel* notice, std::size_t prefixBytes, LimitWording wording);
