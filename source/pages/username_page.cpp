#include "pages/username_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "eventlog/event_log.h"
#include "eventlog/ui_dispatch.h"
#include "pages/limited_entry.h"
#include "pages/message_page.h"
#include "widgets/window_content.h"

namespace {

const QString promptText = QStringLiteral("Enter your username");
const QString invalidText = QStringLiteral("Invalid Username");
// How long a refused name stays reported before the prompt comes back.
constexpr int invalidShownMs = 1000;

bool isWhiteSpace(char16_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The steps that report a refused name hold their own visit's label weakly:
// when one runs after the page has been replaced (and its label deleted), it
// has nothing left to change, and changes nothing.
void showInvalidUsername(const QPointer<QLabel>& labelLabel) {
  if (labelLabel) labelLabel->setText(invalidText);
}

void setUsernamePrompt(const QPointer<QLabel>& labelLabel) {
  if (labelLabel) labelLabel->setText(promptText);
}

void restoreUsernamePrompt(const QPointer<QLabel>& labelLabel) {
  runOnUiThread([labelLabel] { setUsernamePrompt(labelLabel); });
}

// Why a name cannot be used, or, for a paste, why it did not go in.
QString tooLongText(std::size_t nameBytes) {
  return QStringLiteral("Too long: the name is %1 bytes; a message has room for a name of at most %2.")
      .arg(nameBytes)
      .arg(maxUsernameBytes);
}

QString refusedInsertionText(LimitedEntry::Insertion how, std::size_t nameBytes) {
  return QStringLiteral("%1: the name would be %2 bytes; a message has room for a name of at most %3.")
      .arg(notInsertedText(how))
      .arg(nameBytes)
      .arg(maxUsernameBytes);
}

}  // namespace

bool isBlankUsername(const QString& text) {
  // Every White_Space character lies in the Basic Multilingual Plane, so a
  // surrogate half is never one.
  for (const QChar c : text) {
    if (!isWhiteSpace(c.unicode())) return false;
  }
  return true;
}

PageFunction makeUsernameFunc(StartupScope& scope) {
  return [&scope] {
    // From here on the event log records; later visits change nothing.
    finishedInit.store(true);

    // Empty on every visit, also when a name is already set: the page asks
    // anew and does not show the old name. A paste that would make the name
    // too long for any message is refused whole.
    auto* usernameEntry = new LimitedEntry(maxUsernameBytes);
    usernameEntry->setObjectName(QStringLiteral("usernameEntry"));

    // The prompt, which is also where a blank name is reported.
    QLabel* labelLabel = makePlainLabel(promptText);
    labelLabel->setObjectName(QStringLiteral("labelLabel"));

    // Says under the button why a name is too long, or why a paste did not go
    // in; hidden otherwise. Apart from the prompt, so that the timers of
    // blank-name refusals never overwrite it.
    QLabel* usernameNotice = makeNoticeLabel();
    usernameNotice->setObjectName(QStringLiteral("usernameNotice"));
    tellLimitOn(usernameEntry, usernameNotice, 0,
                [](std::size_t nameBytes, std::optional<LimitedEntry::Insertion> how) {
                  return how ? refusedInsertionText(*how, nameBytes) : tooLongText(nameBytes);
                });

    // Submit: a blank name is refused for a second; a name that leaves no
    // room for a message is refused for as long as it stands, with the
    // reason; any other is kept as typed.
    auto submitUsername = [&scope, usernameEntry, labelLabel, usernameNotice] {
      const QString text = usernameEntry->text();
      if (isBlankUsername(text)) {
        const QPointer<QLabel> label(labelLabel);
        runOnUiThread([label] { showInvalidUsername(label); });
        // One timer per refused press, never stopped: after quick presses the
        // prompt returns a second after the first of them.
        QTimer::singleShot(invalidShownMs, labelLabel, [label] { restoreUsernamePrompt(label); });
        return;
      }
      // Every message is the name, ": " and the entry's text: with a longer
      // name every later message would be refused.
      if (const std::size_t nameBytes = usernameEntry->textBytes(); nameBytes > maxUsernameBytes) {
        showNotice(usernameNotice, tooLongText(nameBytes));
        return;
      }
      scope.username = text.toStdString();
      scope.showMain();
    };
    auto* submitButton = new QPushButton(QStringLiteral("Submit"));
    submitButton->setObjectName(QStringLiteral("submitButton"));
    QObject::connect(submitButton, &QPushButton::clicked, submitButton, submitUsername);
    // Enter in the entry submits as the button does.
    QObject::connect(usernameEntry, &QLineEdit::returnPressed, usernameEntry, submitUsername);

    auto* usernameContainer = new QWidget;
    usernameContainer->setObjectName(QStringLiteral("usernameContainer"));
    auto* column = new QVBoxLayout(usernameContainer);
    column->addWidget(labelLabel);
    column->addWidget(usernameEntry);
    column->addWidget(submitButton);
    column->addWidget(usernameNotice);
    column->addStretch(1);

    replaceWindowContent(scope.mainWindow, usernameContainer);
  };
}
