#include "main/message_page.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <limits>
#include <string>

#include "main/line_list_view.h"
#include "main/requests.h"
#include "main/sidebar.h"
#include "main/window_content.h"

PageFunction makeShowMain(StartupScope& scope) {
  return [&scope] {
    // A new, empty entry on every visit: text typed and not sent is gone.
    auto* messageEntry = new QLineEdit;
    messageEntry->setObjectName(QStringLiteral("messageEntry"));
    messageEntry->setMaxLength(std::numeric_limits<int>::max());

    // Send "<username>: <entry text>" as it stands, nothing trimmed or tested.
    auto submit = [&scope, messageEntry] {
      std::string data = scope.username;
      data += ": ";
      data += messageEntry->text().toStdString();
      // A refused message (too long, a byte no answer can carry, a closed or
      // stalled connection) did not go out: the text stays in the entry.
      if (sendRequest(messageStoreId, data, *scope.conn, scope.pending)) return;
      messageEntry->clear();
    };

    // Enter in the entry sends as the button does. Qt's returnPressed carries
    // no text, so the handler has none to ignore.
    auto submitOnEnter = [submit] { submit(); };

    auto* submitButton = new QPushButton(QStringLiteral("Submit"));
    submitButton->setObjectName(QStringLiteral("submitButton"));
    QObject::connect(submitButton, &QPushButton::clicked, submitButton, submit);
    QObject::connect(messageEntry, &QLineEdit::returnPressed, messageEntry, submitOnEnter);

    auto* entryContainer = new QWidget;
    entryContainer->setObjectName(QStringLiteral("entryContainer"));
    auto* column = new QVBoxLayout(entryContainer);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(messageEntry);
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
