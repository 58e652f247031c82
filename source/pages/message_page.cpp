#include "pages/message_page.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "eventlog/ui_dispatch.h"
#include "pages/limited_entry.h"
#include "pages/sidebar.h"
#include "protocol/config.h"
#include "protocol/requests.h"
#include "widgets/line_list_view.h"
#include "widgets/window_content.h"

namespace {

QString refusedInsertionText(LimitedEntry::Insertion how, std::size_t messageBytes) {
  return QStringLiteral("%1: the message would be %2 bytes, over the limit of %3.")
      .arg(notInsertedText(how))
      .arg(messageBytes)
      .arg(maxSendDataLength);
}

QString tooLongText(std::size_t messageBytes) {
  return QStringLiteral("Too long to send: the message is %1 bytes, over the limit of %2.")
      .arg(messageBytes)
      .arg(maxSendDataLength);
}

// Why the entry's text did not go out. ETX and EOT show as nothing in the
// entry, so for them the page says where the character stands in the text
// typed, counted as the user counts it: characters as seen, one per step of
// the cursor (a letter with a combining accent or an emoji of several code
// points is one), from 1. The log's line gives the byte offset in the whole
// message, name and ": " included, which the user never sees. sendRequest
// gives this reason before any other, so a text holding such a byte is always
// refused for it; one in the user name is told as the log tells it.
QString notSentText(const Error& refused, const QString& typed) {
  const auto itemEnd = [](QChar c) {
    return c == QChar(char16_t{config::Delims.ETX}) || c == QChar(char16_t{config::Delims.EOT});
  };
  const auto found = std::find_if(typed.begin(), typed.end(), itemEnd);
  if (found == typed.end()) return QStringLiteral("Not sent: ") + QString::fromStdString(refused.text);
  const qsizetype at = found - typed.begin();
  // A control character is a character of its own: a boundary stands right
  // before it.
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, typed);
  qsizetype position = 1;
  for (qsizetype b = characters.toNextBoundary(); b != -1 && b <= at; b = characters.toNextBoundary()) ++position;
  const bool etx = *found == QChar(char16_t{config::Delims.ETX});
  return QStringLiteral(
             "Not sent: character %1 of the text is the control character %2, which no FETCH answer "
             "can carry back.")
      .arg(position)
      .arg(etx ? QStringLiteral("ETX (byte 3)") : QStringLiteral("EOT (byte 4)"));
}

// What the notice says while unsent texts come back: whose text the entry
// holds now, and how many wait behind it.
QString unsentText(const StartupScope::Unsent& unsent) {
  QString text =
      unsent.showsTypedSince
          ? QStringLiteral("Back in the entry: the text typed while the messages that were not sent came back")
          : QStringLiteral("Not sent: %1. The message is back in the entry").arg(QString::fromStdString(unsent.why));
  const std::size_t waiting = unsent.failed.size() + unsent.typedSince.size();
  if (waiting > 0) {
    text += QStringLiteral("; %1 more %2, one each time the entry is emptied")
                .arg(waiting)
                .arg(waiting == 1 ? QStringLiteral("follows") : QStringLiteral("follow"));
  }
  return text + QLatin1Char('.');
}

// Puts the next text that waits into the entry; false when none waits.
bool takeNextUnsent(StartupScope::Unsent& unsent, QLineEdit* entry) {
  unsent.showsTypedSince = unsent.failed.empty();
  std::deque<std::string>& from = unsent.showsTypedSince ? unsent.typedSince : unsent.failed;
  if (from.empty()) return false;
  const std::string next = std::move(from.front());
  from.pop_front();
  unsent.entryHoldsOne = true;
  entry->setText(QString::fromStdString(next));
  return true;
}

// On the UI thread: the text of a SEND that could not be written after it
// left the entry, in the order the SENDs were queued. The connection reports
// a whole queue failing one frame at a time, and the page may be built again
// in between, so the order is kept here and not by when each report arrives.
void giveBack(StartupScope& scope, const QString& text, const std::string& why) {
  if (text.isEmpty()) return;  // nothing typed to lose
  StartupScope::Unsent& unsent = scope.unsent;
  // The first failure says what happened to the connection; those behind it
  // then only meet a connection already closed.
  if (unsent.failed.empty() && !unsent.entryHoldsOne) unsent.why = why;
  unsent.failed.push_back(text.toStdString());
  if (unsent.arrived) unsent.arrived();
}

}  // namespace

PageFunction makeShowMain(StartupScope& scope) {
  return [&scope] {
    // What every message holds before the entry's text: the name and ": ".
    // The name changes only on the username page, which builds this page anew.
    const std::size_t prefixBytes = scope.username.size() + messagePrefixSeparator.size();
    const std::size_t roomBytes = prefixBytes < maxSendDataLength ? maxSendDataLength - prefixBytes : 0;

    // A new, empty entry on every visit: text typed and not sent is gone. A
    // paste, drop or input-method commit that would make the message too long
    // is refused whole: the window never takes in a text it could not send.
    auto* messageEntry = new LimitedEntry(roomBytes);
    messageEntry->setObjectName(QStringLiteral("messageEntry"));

    // Says under the entry why a text did not go in or out; hidden otherwise.
    QLabel* entryNotice = makeNoticeLabel();
    entryNotice->setObjectName(QStringLiteral("entryNotice"));

    // A text typed past the limit stays, and the page says at once that it
    // cannot go out as it is.
    tellLimitOn(messageEntry, entryNotice, prefixBytes,
                [](std::size_t messageBytes, std::optional<LimitedEntry::Insertion> how) {
                  return how ? refusedInsertionText(*how, messageBytes) : tooLongText(messageBytes);
                });

    // Send "<username>: <entry text>" as it stands, nothing trimmed or tested.
    auto submit = [&scope, messageEntry, entryNotice] {
      const QString text = messageEntry->text();
      std::string data = scope.username;
      data += messagePrefixSeparator;
      data += text.toStdString();
      // A message that left the entry and then cannot be written comes back to
      // it. The hook holds the entry's own string (shared, not copied) until
      // the frame is written or has failed.
      auto failedLater = [&scope, text](const Error& failure) {
        runOnUiThread([&scope, text, why = failure.text] { giveBack(scope, text, why); });
      };
      // A refused message (too long, a byte no answer can carry, a closed or
      // stalled connection) did not go out: the text stays in the entry, and
      // the page says why.
      if (MaybeError refused = sendRequest(messageStoreId, data, *scope.conn, scope.pending, std::move(failedLater))) {
        showNotice(entryNotice, notSentText(*refused, text));
        return;
      }
      // Set-text, not clear(): QLineEdit records a clear() in its undo
      // history, one step per character removed, and keeps them until the
      // next set-text; a set-text empties the history.
      messageEntry->setText(QString());
    };

    // Enter in the entry sends as the button does. Qt's returnPressed carries
    // no text, so the handler has none to ignore.
    auto submitOnEnter = [submit] { submit(); };

    auto* submitButton = new QPushButton(QStringLiteral("Submit"));
    submitButton->setObjectName(QStringLiteral("submitButton"));
    QObject::connect(submitButton, &QPushButton::clicked, submitButton, submit);
    QObject::connect(messageEntry, &QLineEdit::returnPressed, messageEntry, submitOnEnter);

    // Texts that could not be sent after they left the entry come back here:
    // the oldest takes the entry's place at once, ahead of what was typed
    // since, and the next comes each time the entry is emptied.
    QObject::connect(messageEntry, &QLineEdit::textChanged, entryNotice, [&scope, messageEntry, entryNotice] {
      if (!messageEntry->text().isEmpty()) return;
      scope.unsent.entryHoldsOne = false;
      if (takeNextUnsent(scope.unsent, messageEntry)) showNotice(entryNotice, unsentText(scope.unsent));
    });
    scope.unsent.arrived = [&scope, entry = QPointer<LimitedEntry>(messageEntry),
                            notice = QPointer<QLabel>(entryNotice)] {
      // Another page is shown (this one may wait for its deletion still): they
      // wait for the next visit.
      QWidget* shown = scope.mainWindow->centralWidget();
      if (entry.isNull() || notice.isNull() || shown == nullptr || !shown->isAncestorOf(entry)) return;
      StartupScope::Unsent& unsent = scope.unsent;
      if (!unsent.entryHoldsOne) {
        if (!entry->text().isEmpty()) unsent.typedSince.push_back(entry->text().toStdString());
        takeNextUnsent(unsent, entry);
      }
      showNotice(notice, unsentText(unsent));
    };
    scope.unsent.entryHoldsOne = false;
    if (takeNextUnsent(scope.unsent, messageEntry)) showNotice(entryNotice, unsentText(scope.unsent));

    auto* entryContainer = new QWidget;
    entryContainer->setObjectName(QStringLiteral("entryContainer"));
    auto* column = new QVBoxLayout(entryContainer);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(messageEntry);
    column->addWidget(entryNotice);
    column->addWidget(submitButton);

    QWidget* sidebar = generateSidebar({
        {"Logs", scope.showLogs},
        {"Change Username", scope.usernameFunc},
        {"View Stats", scope.showStats},
        {"View Credits", scope.showCredits},
    });

    // The message list is the same view on every visit, with every line
    // received so far, also while other pages were shown.
    QWidget* totalContent = borderLayout(nullptr, entryContainer, nullptr, sidebar, scope.messageContainerScroll);
    totalContent->setObjectName(QStringLiteral("totalContent"));

    replaceWindowContent(scope.mainWindow, totalContent);
  };
}
