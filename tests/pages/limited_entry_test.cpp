// The entry of the username and message pages: its count of bytes, and what a
// refused or an accepted paste leaves behind.

#include "pages/limited_entry.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <vector>

#include "support/user_input.h"

namespace {

using userInput::pressKey;

TEST(Utf8Length, CountsWhatToUtf8Makes) {
  const std::vector<QString> texts = {
      QString(),
      QStringLiteral("plain"),
      QString::fromUtf8("h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80"),  // 2-, 3- and 4-byte characters
      QString(QChar(0x07FF)) + QChar(0x0800) + QChar(0xFFFF),           // the edges of 2 and 3 bytes
      QString(QChar(0xD800)),                                           // an unpaired high half
      QString(QChar(0xDC00)) + "a",                                     // an unpaired low half
      QString(QChar(0xD800)) + QChar(0xD800) + QChar(0xDC00),           // a high half, then a pair
      QString("end") + QChar(0xD83D),                                   // a high half at the end
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(utf8Length(text), static_cast<std::size_t>(text.toUtf8().size()));
  }
}

TEST(LimitedEntry, APasteThatFitsExactlyGoesInAndOneByteMoreIsRefused) {
  LimitedEntry entry(10);
  std::vector<qint64> refused;
  QObject::connect(&entry, &LimitedEntry::insertionRefused, [&](LimitedEntry::Insertion how, qint64 bytes) {
    EXPECT_EQ(how, LimitedEntry::Insertion::paste);
    refused.push_back(bytes);
  });
  entry.setText("abcd");
  QGuiApplication::clipboard()->setText(QString::fromUtf8("\xc3\xa9\xc3\xa9\xc3\xa9x"));  // 7 bytes
  pressKey(&entry, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(refused, std::vector<qint64>{11});
  EXPECT_EQ(entry.text(), "abcd");

  // Over a selection of one character the same paste fits: 3 + 7 bytes.
  entry.setSelection(1, 1);
  pressKey(&entry, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(entry.text(), QString::fromUtf8("a\xc3\xa9\xc3\xa9\xc3\xa9xcd"));
  EXPECT_EQ(entry.textBytes(), 10u);
  EXPECT_EQ(refused.size(), 1u);
}

TEST(LimitedEntry, APasteKeepsItsOwnUndoAndForgetsWhatCameBefore) {
  LimitedEntry entry(1000);
  entry.insert("typed");
  entry.insert(" more");
  ASSERT_TRUE(entry.isUndoAvailable());
  // The selection and the cursor (at the selection's start) survive the
  // emptying of the history.
  entry.setSelection(10, -5);  // " more", the cursor before it
  QGuiApplication::clipboard()->setText("!");
  pressKey(&entry, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(entry.text(), "typed!");
  entry.undo();
  EXPECT_EQ(entry.text(), "typed more");
  EXPECT_EQ(entry.selectedText(), " more");
  EXPECT_EQ(entry.cursorPosition(), 5);
  EXPECT_FALSE(entry.isUndoAvailable()) << "the typing before the paste is no longer kept";
  entry.redo();
  EXPECT_EQ(entry.text(), "typed!");
}

}  // namespace
