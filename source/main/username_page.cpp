#include "main/username_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <limits>

#include "main/event_log.h"
#include "main/ui_dispatch.h"
#include "main/window_content.h"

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
    // anew and does not show the old name.
    auto* usernameEntry = new QLineEdit;
    usernameEntry->setObjectName(QStringLiteral("usernameEntry"));
    usernameEntry->setMaxLength(std::numeric_limits<int>::max());

    // The prompt, which is also where a refused name is reported.
    QLabel* labelLabel = makePlainLabel(promptText);
    labelLabel->setObjectName(QStringLiteral("labelLabel"));

    // Submit: a blank name is refused for a second, any other is kept as typed.
    auto submitUsername = [&scope, usernameEntry, labelLabel] {
      const QString text = usernameEntry->text();
      if (isBlankUsername(text)) {
        const QPointer<QLabel> label(labelLabel);
        runOnUiThread([label] { showInvalidUsername(label); });
        // One timer per refused press, never stopped: after quick presses the
        // prompt returns a second after the first of them.
        QTimer::singleShot(invalidShownMs, labelLabel, [label] { restoreUsernamePrompt(label); });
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
    column->addStretch(1);

    replaceWindowContent(scope.mainWindow, usernameContainer);
  };
}
