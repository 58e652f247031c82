// The username page: its contents, which names it refuses, the refusal's
// timed report, and the steps that outlive the page.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "pages/page_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UsernamePage : public PageFixture {
 protected:
  void SetUp() override { start(); }

  QLabel* label() const { return find<QLabel>("labelLabel"); }
  QLineEdit* entry() const { return find<QLineEdit>("usernameEntry"); }
  QPushButton* submit() const { return find<QPushButton>("submitButton"); }
  QLabel* notice() const { return find<QLabel>("usernameNotice"); }
};

TEST_F(UsernamePage, HoldsPromptEmptyEntryAndSubmitTopToBottomAndNoSidebar) {
  EXPECT_TRUE(finishedInit.load()) << "the first build switches the event log on";
  ASSERT_EQ(currentPage(), "username");
  auto* column = qobject_cast<QVBoxLayout*>(content()->layout());
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->itemAt(0)->widget(), label());
  EXPECT_EQ(column->itemAt(1)->widget(), entry());
  EXPECT_EQ(column->itemAt(2)->widget(), submit());
  EXPECT_EQ(label()->text(), "Enter your username");
  EXPECT_EQ(label()->textFormat(), Qt::PlainText);
  EXPECT_FALSE(label()->wordWrap());
  EXPECT_EQ(label()->textInteractionFlags(), Qt::NoTextInteraction);
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_TRUE(entry()->placeholderText().isEmpty());
  EXPECT_EQ(submit()->text(), "Submit");
  EXPECT_TRUE(sidebarCaptions().empty());
}

struct NameCase {
  const char* what;
  QString text;
  bool accepted;
};

TEST_F(UsernamePage, RefusesEmptyAndWhiteSpaceOnlyNamesAndKeepsAnyOtherAsTyped) {
  const NameCase cases[] = {
      {"empty", "", false},
      {"blank", " ", false},
      {"control white space", "\t\n\x0b\x0c\r", false},
      {"next line", QString(QChar(0x0085)), false},
      {"no-break space", QString(QChar(0x00A0)) + QChar(0x00A0), false},
      {"ogham space mark", QString(QChar(0x1680)), false},
      {"en quad", QString(QChar(0x2000)), false},
      {"hair space", QString(QChar(0x200A)), false},
      {"line and paragraph separators", QString(QChar(0x2028)) + QChar(0x2029), false},
      {"narrow no-break and medium math spaces", QString(QChar(0x202F)) + QChar(0x205F), false},
      {"ideographic space", QString(QChar(0x3000)), false},
      {"mixed white space", QString(" \t") + QChar(0x3000) + QChar(0x00A0), false},
      {"zero-width space is no white space", QString(QChar(0x200B)), true},
      {"byte order mark is no white space", QString(QChar(0xFEFF)), true},
      {"mongolian vowel separator is no white space", QString(QChar(0x180E)), true},
      {"information separator is no white space", QString(QChar(0x001F)), true},
      {"blanks around a name are kept", " abc ", true},
      {"white space around a name is kept", QString(QChar(0x3000)) + "x\t", true},
      {"non-ASCII name", QString::fromUtf8("Zoë 名前"), true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    scope.username = "previous";
    scope.usernameFunc();
    entry()->setText(c.text);
    submit()->click();
    drainQueue();
    if (c.accepted) {
      EXPECT_EQ(scope.username, c.text.toStdString());
      EXPECT_EQ(currentPage(), "message");
    } else {
      EXPECT_EQ(scope.username, "previous");
      ASSERT_EQ(currentPage(), "username");
      // The refusal is a queued step: waited for, not hoped for after a
      // fixed number of passes of the event loop.
      EXPECT_TRUE(waitFor([&] { return label()->text() == "Invalid Username"; })) << label()->text().toStdString();
      EXPECT_EQ(entry()->text(), c.text) << "the entry keeps the text for correcting";
    }
    EXPECT_EQ(isBlankUsername(c.text), !c.accepted);
  }
}

TEST_F(UsernamePage, AcceptedNameWithBlanksIsStoredWhole) {
  enterUsername(" abc ");
  EXPECT_EQ(scope.username, " abc ");
  EXPECT_EQ(scope.username.size(), 5u);
  EXPECT_EQ(currentPage(), "message");
}

TEST_F(UsernamePage, LongNameIsNotCut) {
  const QString longName(50000, QChar('n'));
  enterUsername(longName);
  EXPECT_EQ(scope.username.size(), 50000u);
}

TEST_F(UsernamePage, ANameThatLeavesNoRoomForAMessageIsRefusedWithTheReason) {
  EXPECT_TRUE(notice()->isHidden());
  // One byte over: the name and ": " would be more than the largest message.
  const QString tooLong(static_cast<qsizetype>(maxUsernameBytes + 1), QChar('n'));
  scope.username = "previous";
  entry()->setText(tooLong);
  submit()->click();
  drainQueue();
  ASSERT_EQ(currentPage(), "username") << "the name was accepted";
  EXPECT_TRUE(scope.username == "previous");
  EXPECT_TRUE(entry()->text() == tooLong) << "the entry keeps the text for correcting";
  EXPECT_FALSE(notice()->isHidden());
  EXPECT_EQ(notice()->text(), "Too long: the name is 65521 bytes; a message has room for a name of at most 65520.");
  EXPECT_EQ(label()->text(), "Enter your username") << "the blank-name report is not used for it";

  // A 1 MB name, the size that once made every message fail, likewise; in
  // bytes of UTF-8, as it is sent.
  entry()->setText(QString(1024 * 1024 / 2, QChar(0x00E9)));
  submit()->click();
  ASSERT_EQ(currentPage(), "username") << "the name was accepted";
  EXPECT_EQ(notice()->text(), "Too long: the name is 1048576 bytes; a message has room for a name of at most 65520.");

  // Pasting such a name is refused whole; the entry keeps what it had.
  entry()->setText("ab");
  EXPECT_TRUE(notice()->isHidden());
  QGuiApplication::clipboard()->setText(QString(1024 * 1024, QChar('n')));
  pressKey(entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(entry()->text() == "ab") << "the paste went in, " << entry()->text().size() << " characters";
  EXPECT_EQ(notice()->text(),
            "Not pasted: the name would be 1048578 bytes; a message has room for a name of at most 65520.");

  // The longest name that leaves room for ": " is taken, and a message with
  // an empty entry still goes out with it.
  const QString longest(static_cast<qsizetype>(maxUsernameBytes), QChar('n'));
  entry()->setText(longest);
  EXPECT_TRUE(notice()->isHidden());
  submit()->click();
  ASSERT_EQ(currentPage(), "message");
  EXPECT_EQ(scope.username.size(), maxUsernameBytes);
  find<QPushButton>("submitButton")->click();
  ASSERT_EQ(conn.writes().size(), 1u);
  EXPECT_EQ(conn.writes()[0].size(), maxSendDataLength + 9);
}

TEST_F(UsernamePage, ABlankNameTooLongIsStillReportedAsABlankName) {
  entry()->setText(QString(static_cast<qsizetype>(maxUsernameBytes + 1), QChar(' ')));
  submit()->click();
  EXPECT_TRUE(waitFor([&] { return label()->text() == "Invalid Username"; })) << label()->text().toStdString();
  EXPECT_EQ(currentPage(), "username");
}

TEST_F(UsernamePage, EnterInTheEntrySubmitsLikeTheButton) {
  entry()->setText("abc");
  emit entry()->returnPressed();
  EXPECT_EQ(scope.username, "abc");
  EXPECT_EQ(currentPage(), "message");
}

TEST_F(UsernamePage, RefusalIsReportedAfterTheHandlerAndForOneSecond) {
  const auto pressed = Clock::now();
  submit()->click();
  // Queued, so not yet shown when the handler has returned.
  EXPECT_EQ(label()->text(), "Enter your username");
  ASSERT_TRUE(waitFor([&] { return label()->text() == "Invalid Username"; }));
  ASSERT_TRUE(waitFor([&] { return label()->text() == "Enter your username"; }, 3s));
  const auto shownFor = Clock::now() - pressed;
  // The second is the behaviour: never less; the upper bound only catches a
  // notice that stays for another length of time, with 1.5 s to spare for a
  // loaded machine's late timer.
  EXPECT_GE(shownFor, 950ms);
  EXPECT_LT(shownFor, 2500ms);
  EXPECT_EQ(currentPage(), "username");
}

TEST_F(UsernamePage, PromptReturnsOneSecondAfterTheFirstOfTwoRefusals) {
  const auto first = Clock::now();
  submit()->click();
  // The second press half-way through the first one's second: each timer
  // then has half a second in which a loaded machine may run it late.
  ASSERT_TRUE(waitFor([&] { return Clock::now() - first >= 500ms; }, 2s));
  ASSERT_EQ(label()->text(), "Invalid Username") << "the first timer ran before its second had passed";
  const auto second = Clock::now();
  submit()->click();
  ASSERT_TRUE(waitFor([&] { return label()->text() == "Enter your username"; }, 3s));
  const auto back = Clock::now();
  EXPECT_GE(back - first, 950ms);
  // An order, not a length: the prompt came back before the second press's
  // own timer could have run, so the first press's timer brought it back.
  EXPECT_LT(back - second, 1000ms) << "the second press postponed the prompt";
  // The later timer sets the same prompt again.
  ASSERT_TRUE(waitFor([&] { return Clock::now() - first >= 2000ms; }, 3s));
  EXPECT_EQ(label()->text(), "Enter your username");
}

TEST_F(UsernamePage, PendingStepsOfAReplacedPageChangeNothingShown) {
  QPointer<QLabel> oldLabel(label());
  submit()->click();  // refused: a queued step and a 1-second timer now target this label
  enterUsername("abc");
  ASSERT_EQ(currentPage(), "message");
  // The old page is released before its queued step and its timer run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(oldLabel.isNull());

  const auto start = Clock::now();
  ASSERT_TRUE(waitFor([&] { return Clock::now() - start >= 1300ms; }, 3s));
  EXPECT_EQ(currentPage(), "message");
  EXPECT_EQ(scope.username, "abc");
}

TEST_F(UsernamePage, PendingStepsOfALeftPageOnlyTouchTheirOwnLabel) {
  QPointer<QLabel> oldLabel(label());
  submit()->click();
  enterUsername("abc");
  scope.usernameFunc();  // a new visit while the old steps are pending
  QLabel* newLabel = label();
  ASSERT_NE(newLabel, oldLabel.data());
  ASSERT_TRUE(waitFor([&] { return !oldLabel.isNull() && oldLabel->text() == "Invalid Username"; }));
  EXPECT_EQ(newLabel->text(), "Enter your username");
  ASSERT_TRUE(waitFor([&] { return oldLabel->text() == "Enter your username"; }, 3s));
  EXPECT_EQ(newLabel->text(), "Enter your username");
}

TEST_F(UsernamePage, ChangingTheNameStartsEmptyAndKeepsTheOldNameUntilAccepted) {
  enterUsername("first");
  tap("Change Username");
  ASSERT_EQ(currentPage(), "username");
  EXPECT_TRUE(entry()->text().isEmpty());
  EXPECT_EQ(label()->text(), "Enter your username");
  EXPECT_EQ(scope.username, "first");
  submit()->click();  // blank: refused
  drainQueue();
  EXPECT_EQ(scope.username, "first");
  enterUsername("second");
  EXPECT_EQ(scope.username, "second");
  EXPECT_TRUE(finishedInit.load());
}

}  // namespace
