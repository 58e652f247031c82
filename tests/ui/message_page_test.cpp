// The message page: what it holds, what a send puts on the connection, and
// the message list that stays the same object across visits.

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <cstdint>
#include <string>
#include <vector>

#include "main/requests.h"
#include "page_fixture.h"
#include "peer/frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test starts on the message page signed in as "abc", so each line sent begins with "abc: ";
// a failed assertion in SetUp skips the test body.
class MessagePage : public PageFixture {
 protected:
  void SetUp() override {
    start();
    enterUsername("abc");
    ASSERT_EQ(currentPage(), "message");
  }

  // Both are looked up by object name on every call, so they come back null if the page is rebuilt
  // without those names.
  QLineEdit* entry() const { return find<QLineEdit>("messageEntry"); }
  QPushButton* submit() const { return find<QPushButton>("submitButton"); }
};

TEST_F(MessagePage, ListInTheCentreEntryAboveSubmitAtTheBottomSidebarOnTheRight) {
  auto* grid = qobject_cast<QGridLayout*>(content()->layout());
  ASSERT_NE(grid, nullptr);
  // Three items fill the grid: the scrolling list, the entry strip and the sidebar.
  EXPECT_EQ(grid->count(), 3) << "nothing at the top or on the left";
  EXPECT_EQ(scope.messageContainerScroll->parentWidget(), content());

  QWidget* list = scope.messageContainerScroll;
  QWidget* sidebar = find<QWidget>("sidebar");
  QWidget* strip = find<QWidget>("entryContainer");
  ASSERT_NE(sidebar, nullptr);
  ASSERT_NE(strip, nullptr);
  // Geometry means something only after the widgets are shown and laid out, and waitFor pumps the
  // event loop until then.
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
  // The whole frame is compared byte for byte, so any change to framing or to the "name: text"
  // joining shows up here.
  EXPECT_EQ(conn.writes()[0], (Bytes{1, 5, 16, 0, 1, 0, 2, 97, 98, 99, 58, 32, 104, 105, 3, 4}));
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_EQ(scope.messageContainer.size(), 0u) << "the sender's line comes back only through the poll";
}

TEST_F(MessagePage, EnterAndTheButtonSendAlikeOneRequestEach) {
  entry()->setText("one");
  // Emitting the signal directly takes the same path a Return key would, without needing a key
  // event.
  emit entry()->returnPressed();
  entry()->setText("two");
  submit()->click();
  EXPECT_EQ(conn.writes(),
            (std::vector<Bytes>{frames::sendRequest(1, "abc: one"), frames::sendRequest(1, "abc: two")}));
  EXPECT_TRUE(entry()->text().isEmpty());
}

// The empty entry, the blanks-only entry and the non-ASCII entry all go out unchanged, with
// non-ASCII text as its UTF-8 bytes.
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
  // A name can only be changed from the username page, so the test goes there and back.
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
  // If the entry's own maxLength cut the text, the length check in the send path would never be
  // tested.
  ASSERT_EQ(entry()->text().size(), tooLong.size()) << "the entry itself must not cut the text";
  submit()->click();
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_EQ(entry()->text(), tooLong);

  // The longest message that fits goes out and empties the entry.
  const QString longest(static_cast<qsizetype>(maxSendDataLength - 5), QChar('x'));
  entry()->setText(longest);
  submit()->click();
  ASSERT_EQ(conn.writes().size(), 1u);
  // With data of exactly maxSendDataLength bytes, the whole request frame comes to this size.
  EXPECT_EQ(conn.writes()[0].size(), 65531u);
  EXPECT_TRUE(entry()->text().isEmpty());
}

TEST_F(MessagePage, SubmitAfterTheConnectionClosedKeepsTheTextAndSaysWhy) {
  // The closed connection makes the send fail; the text is kept in the entry and the reason is
  // logged.
  conn.close();
  const std::size_t linesBefore = logSlice().size();
  entry()->setText("not lost");
  submit()->click();
  EXPECT_EQ(entry()->text(), "not lost");
  // The log line arrives later than the click returns, so the test waits for it.
  ASSERT_TRUE(waitFor([&] { return logSlice().size() > linesBefore; }));
  EXPECT_TRUE(logSlice().at(linesBefore).ends_with(" SEND Error: " + std::string(MemoryConnection::connectionClosed)))
      << logSlice().at(linesBefore);
}

TEST_F(MessagePage, MessageHoldingAnItemEndStaysInTheEntry) {
  // A control character in the text holds the whole message back, and nothing is trimmed out of
  // it.
  entry()->setText(QString("pasted ") + QChar(3) + "text");
  submit()->click();
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_EQ(entry()->text(), QString("pasted ") + QChar(3) + "text");
}

TEST_F(MessagePage, ComingBackShowsAnEmptyEntryAndTheSameListWithWhatArrivedMeanwhile) {
  // Lines appended while the log page is up must still show when the message page comes back.
  scope.messageContainer.append("abc: first");
  entry()->setText("typed, not sent");
  tap("Logs");
  ASSERT_EQ(currentPage(), "log");
  scope.messageContainer.append("abc: second");
  tap("Go Back");
  ASSERT_EQ(currentPage(), "message");
  // This deletes the old page's widgets, which were queued with deleteLater, so the parent check
  // below sees only the new page.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_EQ(scope.messageContainerScroll->parentWidget(), content());
  ASSERT_TRUE(waitFor([&] { return scope.messageContainerScroll->isVisible(); }));
  EXPECT_EQ(scope.messageContainerScroll->visibleTexts(), (QStringList{"abc: first", "abc: second"}));
}

// View Stats opens a separate window and does not replace the page.
TEST_F(MessagePage, ViewStatsLeavesThePageAndItsEntryAlone) {
  QWidget* page = content();
  entry()->setText("half typed");
  tap("View Stats");
  EXPECT_EQ(content(), page);
  EXPECT_EQ(entry()->text(), "half typed");
  EXPECT_EQ(openWindowsTitled("stats for fucking NERRRDS").size(), 1u);
}

}  // namespace
