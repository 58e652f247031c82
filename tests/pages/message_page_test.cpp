// The message page: what it holds, what a send puts on the connection, and
// the message list that stays the same object across visits.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <cstdint>
#include <string>
#include <vector>

#include "pages/page_fixture.h"
#include "peer/frames.h"
#include "protocol/requests.h"
#include "support/stamp_pattern.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class MessagePage : public PageFixture {
 protected:
  void SetUp() override {
    start();
    enterUsername("abc");
    ASSERT_EQ(currentPage(), "message");
  }

  QLineEdit* entry() const { return find<QLineEdit>("messageEntry"); }
  QPushButton* submit() const { return find<QPushButton>("submitButton"); }
  QLabel* notice() const { return find<QLabel>("entryNotice"); }

  void pasteOverAndSend(const QString& text) { userInput::pasteOverAndSend(entry(), text); }

  // A drop as the window system delivers it: the drag enters the entry (which
  // makes it the drop's target), then drops. Whether the drop was taken.
  bool drop(const QString& text, QPoint at) {
    QMimeData dragged;
    dragged.setText(text);
    QDragEnterEvent enter(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(entry(), &enter);
    QDropEvent dropped(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(entry(), &dropped);
    return dropped.isAccepted();
  }

  // How many times undo changes something before it has nothing left.
  int undoSteps() {
    int steps = 0;
    while (entry()->isUndoAvailable() && steps < 10000) {
      entry()->undo();
      ++steps;
    }
    return steps;
  }
};

// 10 MiB: a text that can never be sent.
const QString tenMegabytes(10 * 1024 * 1024, QChar('x'));

TEST_F(MessagePage, ListInTheCentreEntryAboveSubmitAtTheBottomSidebarOnTheRight) {
  auto* grid = qobject_cast<QGridLayout*>(content()->layout());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->count(), 3) << "nothing at the top or on the left";
  EXPECT_EQ(scope.messageContainerScroll->parentWidget(), content());

  QWidget* list = scope.messageContainerScroll;
  QWidget* sidebar = find<QWidget>("sidebar");
  QWidget* strip = find<QWidget>("entryContainer");
  ASSERT_NE(sidebar, nullptr);
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(waitFor([&] { return list->isVisible() && strip->isVisible(); }));
  EXPECT_GE(sidebar->geometry().left(), list->geometry().right());
  EXPECT_GE(strip->geometry().top(), list->geometry().bottom());
  EXPECT_LT(entry()->geometry().top(), submit()->geometry().top());
  EXPECT_EQ(submit()->text(), "Submit");
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_TRUE(entry()->placeholderText().isEmpty());

  EXPECT_EQ(sidebarCaptions(), (std::vector<std::string>{"Logs", "Change Username", "View Stats", "View Credits"}));
}

TEST_F(MessagePage, SubmitSendsNameColonBlankAndTextThenEmptiesTheEntry) {
  entry()->setText("hi");
  submit()->click();
  ASSERT_EQ(conn.writes().size(), 1u);
  EXPECT_EQ(conn.writes()[0], (Bytes{1, 5, 16, 0, 1, 0, 2, 97, 98, 99, 58, 32, 104, 105, 3, 4}));
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_EQ(scope.messageContainer.size(), 0u) << "the sender's line comes back only through the poll";
}

TEST_F(MessagePage, EnterAndTheButtonSendAlikeOneRequestEach) {
  entry()->setText("one");
  emit entry()->returnPressed();
  entry()->setText("two");
  submit()->click();
  EXPECT_EQ(conn.writes(),
            (std::vector<Bytes>{frames::sendRequest(1, "abc: one"), frames::sendRequest(1, "abc: two")}));
  EXPECT_TRUE(entry()->text().isEmpty());
}

TEST_F(MessagePage, NothingIsTestedOrTrimmed) {
  const struct {
    const char* what;
    QString text;
    std::string data;
  } cases[] = {
      {"empty entry", "", "abc: "},
      {"blanks only", "   ", "abc:    "},
      {"non-ASCII", QString::fromUtf8("héllo ✓"), "abc: h\xc3\xa9llo \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = conn.writes().size();
    entry()->setText(c.text);
    submit()->click();
    ASSERT_EQ(conn.writes().size(), before + 1);
    EXPECT_EQ(conn.writes().back(), frames::sendRequest(1, c.data));
    EXPECT_TRUE(entry()->text().isEmpty());
  }
}

TEST_F(MessagePage, NameWithBlanksIsSentWithThem) {
  tap("Change Username");
  enterUsername(" abc ");
  entry()->setText("x");
  submit()->click();
  EXPECT_EQ(conn.writes().back(), frames::sendRequest(1, " abc : x"));
}

TEST_F(MessagePage, MessageTooLongForAFrameStaysInTheEntry) {
  // "abc: " plus the text: one byte over what a FETCH answer could carry back.
  const QString tooLong(static_cast<qsizetype>(maxSendDataLength - 5 + 1), QChar('x'));
  entry()->setText(tooLong);
  ASSERT_EQ(entry()->text().size(), tooLong.size()) << "the entry itself must not cut the text";
  submit()->click();
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_EQ(entry()->text(), tooLong);
  EXPECT_FALSE(notice()->isHidden());
  EXPECT_EQ(notice()->text(), "Not sent: message of 65523 bytes exceeds the limit of 65522 bytes");

  // The longest message that fits goes out and empties the entry.
  const QString longest(static_cast<qsizetype>(maxSendDataLength - 5), QChar('x'));
  entry()->setText(longest);
  submit()->click();
  ASSERT_EQ(conn.writes().size(), 1u);
  EXPECT_EQ(conn.writes()[0].size(), 65531u);
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_TRUE(notice()->isHidden());
}

TEST_F(MessagePage, TextTypedPastTheLimitStaysAndThePageSaysAtOnceThatItIsTooLong) {
  EXPECT_TRUE(notice()->isHidden());
  // "abc: " and the text: the largest message that can go out.
  entry()->setText(QString(static_cast<qsizetype>(maxSendDataLength - 5), QChar('x')));
  EXPECT_TRUE(notice()->isHidden());
  entry()->end(false);
  entry()->insert("y");  // one typed character more
  EXPECT_EQ(entry()->text().size(), static_cast<qsizetype>(maxSendDataLength - 4)) << "typing is never cut";
  EXPECT_FALSE(notice()->isHidden());
  EXPECT_EQ(notice()->text(), "Too long to send: the message is 65523 bytes, over the limit of 65522.");
  pressKey(entry(), Qt::Key_Backspace);
  EXPECT_TRUE(notice()->isHidden());

  // Counted in bytes of UTF-8, as sent: 40,000 characters of two bytes each.
  entry()->setText(QString(40000, QChar(0x00E9)));
  EXPECT_EQ(notice()->text(), "Too long to send: the message is 80005 bytes, over the limit of 65522.");
}

TEST_F(MessagePage, APasteThatCouldNeverBeSentIsRefusedWholeAndThePageSaysWhy) {
  entry()->setText("kept");
  QGuiApplication::clipboard()->setText(tenMegabytes);
  pressKey(entry(), Qt::Key_V, Qt::ControlModifier);

  EXPECT_TRUE(entry()->text() == "kept") << "the paste went in, " << entry()->text().size() << " characters";
  EXPECT_FALSE(entry()->isUndoAvailable());
  EXPECT_FALSE(notice()->isHidden());
  // "abc: ", "kept" and the paste.
  EXPECT_EQ(notice()->text(), "Not pasted: the message would be 10485769 bytes, over the limit of 65522.");
  EXPECT_TRUE(QGuiApplication::clipboard()->text() == tenMegabytes) << "the clipboard keeps the text";
  EXPECT_TRUE(conn.writes().empty());

  // Bytes of UTF-8 count, not characters: 33,000 characters of two bytes.
  QGuiApplication::clipboard()->setText(QString(33000, QChar(0x00E9)));
  pressKey(entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(entry()->text() == "kept") << entry()->text().size() << " characters";
  EXPECT_EQ(notice()->text(), "Not pasted: the message would be 66009 bytes, over the limit of 65522.");

  // A paste that fits replaces the selection, hides the notice and can be
  // undone.
  QGuiApplication::clipboard()->setText("fits");
  pressKey(entry(), Qt::Key_A, Qt::ControlModifier);
  pressKey(entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(entry()->text(), "fits");
  EXPECT_TRUE(notice()->isHidden());
  pressKey(entry(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(entry()->text(), "kept");
}

TEST_F(MessagePage, TheContextMenusPasteIsRefusedAlike) {
  entry()->setText("kept");
  QGuiApplication::clipboard()->setText(tenMegabytes);
  const QPoint at(5, 5);
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, entry()->mapToGlobal(at));
  QCoreApplication::sendEvent(entry(), &menuEvent);
  auto* menu = entry()->findChild<QMenu*>("qt_edit_menu");
  ASSERT_NE(menu, nullptr);
  QAction* paste = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text().startsWith(QLineEdit::tr("&Paste"))) paste = action;
  }
  ASSERT_NE(paste, nullptr);
  paste->trigger();
  menu->close();

  EXPECT_TRUE(entry()->text() == "kept") << "the paste went in, " << entry()->text().size() << " characters";
  EXPECT_EQ(notice()->text(), "Not pasted: the message would be 10485769 bytes, over the limit of 65522.");

  // The same menu item pastes a text that fits.
  QGuiApplication::clipboard()->setText(" and pasted");
  QContextMenuEvent again(QContextMenuEvent::Mouse, at, entry()->mapToGlobal(at));
  QCoreApplication::sendEvent(entry(), &again);
  menu = entry()->findChild<QMenu*>("qt_edit_menu");
  ASSERT_NE(menu, nullptr);
  for (QAction* action : menu->actions()) {
    if (action->text().startsWith(QLineEdit::tr("&Paste"))) action->trigger();
  }
  menu->close();
  EXPECT_EQ(entry()->text(), "kept and pasted");
}

TEST_F(MessagePage, ADropOrAnInputMethodsCommitTooLongToSendIsRefusedAlike) {
  entry()->setText("kept");
  EXPECT_FALSE(drop(tenMegabytes, QPoint(5, 5)));
  EXPECT_TRUE(entry()->text() == "kept") << "the drop went in, " << entry()->text().size() << " characters";
  EXPECT_EQ(notice()->text(), "Not dropped: the message would be 10485769 bytes, over the limit of 65522.");

  QInputMethodEvent commit;
  commit.setCommitString(tenMegabytes);
  QCoreApplication::sendEvent(entry(), &commit);
  EXPECT_TRUE(entry()->text().startsWith("kept") && entry()->text().size() == 4)
      << "the commit went in, " << entry()->text().size() << " characters";
  entry()->setText("kept");
  EXPECT_EQ(notice()->text(), "Not entered: the message would be 10485769 bytes, over the limit of 65522.");

  // What fits goes in either way.
  EXPECT_TRUE(drop("!", QPoint(entry()->width() - 5, 5)));
  EXPECT_EQ(entry()->text(), "kept!");
  QInputMethodEvent typed;
  typed.setCommitString(QString::fromUtf8("字"));
  QCoreApplication::sendEvent(entry(), &typed);
  EXPECT_EQ(entry()->text(), QString::fromUtf8("kept!字"));
}

TEST_F(MessagePage, LargePastesSentOrRefusedLeaveNoUndoHistoryBehind) {
  // Sent: each send empties the entry by set-text, which records nothing.
  for (int i = 0; i < 60; ++i) pasteOverAndSend(QString::number(i) + QString(60000, QChar('m')));
  ASSERT_EQ(conn.writes().size(), 60u);
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_FALSE(entry()->isUndoAvailable()) << "the sends' clearing of the entry was recorded";

  // Refused: the text stays, and the user pastes over it again and again.
  // Only the latest paste can be undone.
  conn.close();
  for (int i = 0; i < 60; ++i) pasteOverAndSend(QString::number(i) + QString(60000, QChar('m')));
  ASSERT_EQ(conn.writes().size(), 60u);
  EXPECT_TRUE(entry()->text() == QString::number(59) + QString(60000, QChar('m')));
  EXPECT_EQ(undoSteps(), 1) << "every paste over the refused text is kept in the undo history";
  EXPECT_TRUE(entry()->text() == QString::number(58) + QString(60000, QChar('m')));
}

TEST_F(MessagePage, SubmitAfterTheConnectionClosedKeepsTheTextAndSaysWhy) {
  conn.close();
  const std::size_t linesBefore = logSlice().size();
  entry()->setText("not lost");
  submit()->click();
  EXPECT_EQ(entry()->text(), "not lost");
  ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
  EXPECT_TRUE(logSlice().at(linesBefore).ends_with(" SEND Error: " + std::string(MemoryConnection::connectionClosed)))
      << logSlice().at(linesBefore);
}

// Messages that left the entry and then could not be written come back to
// it one at a time, so that each fits the entry as it did when it was sent:
// the oldest first, ahead of what was typed since, the next each time the
// entry is emptied; also when another page was shown as they failed.
TEST_F(MessagePage, MessagesThatFailAfterLeavingTheEntryComeBackOldestFirst) {
  for (const char* text : {"one", "two", "three"}) {
    entry()->setText(text);
    submit()->click();
    ASSERT_TRUE(entry()->text().isEmpty());
  }
  entry()->setText("typed since");
  conn.failWrittenFrames("connection reset by the server");
  ASSERT_TRUE(waitFor([&] { return entry()->text() == "one"; }));
  const std::vector<std::string> notices = {
      "Not sent: connection reset by the server. The message is back in the entry; 3 more follow, one each time the "
      "entry is emptied.",
      "Not sent: connection reset by the server. The message is back in the entry; 2 more follow, one each time the "
      "entry is emptied.",
      "Not sent: connection reset by the server. The message is back in the entry; 1 more follows, one each time the "
      "entry is emptied.",
      "Back in the entry: the text typed while the messages that were not sent came back.",
  };
  std::vector<std::string> cameBack;
  for (std::size_t i = 0; i < notices.size() && !entry()->text().isEmpty(); ++i) {
    cameBack.push_back(entry()->text().toStdString());
    EXPECT_FALSE(notice()->isHidden());
    EXPECT_EQ(notice()->text().toStdString(), notices[i]);
    entry()->selectAll();
    pressKey(entry(), Qt::Key_Delete);
  }
  EXPECT_EQ(cameBack, (std::vector<std::string>{"one", "two", "three", "typed since"}));
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_TRUE(notice()->isHidden());

  // Failing while the log page is shown: the next visit's entry holds it.
  entry()->setText("four");
  submit()->click();
  tap("Logs");
  ASSERT_EQ(currentPage(), "log");
  conn.failWrittenFrames("connection closed");
  ASSERT_TRUE(waitFor([&] { return !scope.unsent.failed.empty(); }));
  tap("Go Back");
  ASSERT_EQ(currentPage(), "message");
  EXPECT_EQ(entry()->text(), "four");
  EXPECT_EQ(notice()->text(), "Not sent: connection closed. The message is back in the entry.");
}

TEST_F(MessagePage, MessageHoldingAnItemEndStaysInTheEntryAndTheNoticeNamesItsCharacterInTheTextTyped) {
  // ETX and EOT show as nothing in the entry: the notice counts characters as
  // the user sees them in the text typed (the name "abc: " is never seen),
  // where the log counts bytes of the whole message.
  const QChar etx(3);
  const QChar eot(4);
  const QString thumbsUpMediumSkin = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");  // 2 code points
  struct Case {
    const char* what;
    QString text;
    int character;          // from 1, as the notice names it
    const char* named;      // in the notice
    const char* logged;     // in the log
    std::size_t logOffset;  // in "abc: " and the text's UTF-8
  };
  const Case cases[] = {
      {"ASCII, ETX tenth", QString("123456789") + etx + "x", 10, "ETX (byte 3)", "3 (ETX)", 14},
      {"EOT first", QString(eot) + "x", 1, "EOT (byte 4)", "4 (EOT)", 5},
      {"the first of two", QString("a") + eot + "b" + etx, 2, "EOT (byte 4)", "4 (EOT)", 6},
      {"after a letter with a combining accent", QString::fromUtf8("e\xcc\x81x") + etx, 3, "ETX (byte 3)", "3 (ETX)",
       9},
      {"after an emoji of two code points", thumbsUpMediumSkin + etx, 2, "ETX (byte 3)", "3 (ETX)", 13},
      {"in a text too long to send as well", QString(maxSendDataLength, QChar('x')) + etx, int(maxSendDataLength) + 1,
       "ETX (byte 3)", "3 (ETX)", maxSendDataLength + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t linesBefore = logSlice().size();
    entry()->setText(c.text);
    submit()->click();
    EXPECT_TRUE(conn.writes().empty());
    EXPECT_EQ(entry()->text(), c.text);
    EXPECT_EQ(notice()->text().toStdString(), "Not sent: character " + std::to_string(c.character) +
                                                  " of the text is the control character " + c.named +
                                                  ", which no FETCH answer can carry back.");
    // The count is the cursor's: that many steps to the right from the start
    // less one stand right before the byte.
    entry()->setCursorPosition(0);
    entry()->cursorForward(false, c.character - 1);
    const QChar atCursor = entry()->text().at(entry()->cursorPosition());
    EXPECT_TRUE(atCursor == etx || atCursor == eot) << "cursor at " << entry()->cursorPosition();
    ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
    EXPECT_EQ(logSlice().at(linesBefore).substr(stampedPrefixLength),
              std::string("SEND Error: message holds the byte ") + c.logged + " at byte offset " +
                  std::to_string(c.logOffset) + " of the SEND data, which no FETCH answer can carry back");
  }

  // A name that holds one refuses every message; the notice says it as the
  // log does, with the byte's offset in the message.
  tap("Change Username");
  enterUsername(QString("a") + etx);
  entry()->setText("hello");
  submit()->click();
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_EQ(notice()->text().toStdString(),
            "Not sent: message holds the byte 3 (ETX) at byte offset 1 of the SEND data, which no FETCH answer can "
            "carry back");
}

TEST_F(MessagePage, ComingBackShowsAnEmptyEntryAndTheSameListWithWhatArrivedMeanwhile) {
  scope.messageContainer.append("abc: first");
  entry()->setText("typed, not sent");
  tap("Logs");
  ASSERT_EQ(currentPage(), "log");
  scope.messageContainer.append("abc: second");
  tap("Go Back");
  ASSERT_EQ(currentPage(), "message");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_EQ(scope.messageContainerScroll->parentWidget(), content());
  ASSERT_TRUE(waitFor([&] { return scope.messageContainerScroll->isVisible(); }));
  EXPECT_EQ(scope.messageContainerScroll->visibleTexts(), (QStringList{"abc: first", "abc: second"}));
}

TEST_F(MessagePage, ViewStatsLeavesThePageAndItsEntryAlone) {
  QWidget* page = content();
  entry()->setText("half typed");
  tap("View Stats");
  EXPECT_EQ(content(), page);
  EXPECT_EQ(entry()->text(), "half typed");
  EXPECT_EQ(openWindowsTitled("stats for fucking NERRRDS").size(), 1u);
}

}  // namespace
