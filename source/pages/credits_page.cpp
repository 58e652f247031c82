/*
 * Builds the credits page on each call: a column of fixed text labels held at the top by a
 * stretch, a sidebar leading to three other pages, and a border layout that joins the two. That
 * layout then replaces the main window's content, so every visit makes new widgets.
 */
#include "pages/credits_page.h"

#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>
#include <QWidget>

#include "pages/sidebar.h"
#include "widgets/window_content.h"

// The closure keeps `scope` by reference, so `scope` must outlive every call to it.
PageFunction makeShowCredits(StartupScope& scope) {
  return [&scope] {
    auto* creditContainer = new QWidget;
    creditContainer->setObjectName(QStringLiteral("creditContainer"));
    auto* column = new QVBoxLayout(creditContainer);

    // Fixed texts; the web addresses are plain characters, not links.
    QLabel* licenseLabel = makePlainLabel(QStringLiteral("This program is licensed under the MIT License."));
    QLabel* addiontalLbablel = makePlainLabel(QStringLiteral("See the LICENSE file for more information"));
    QLabel* sourceLabel =
        makePlainLabel(QStringLiteral("View the source of this project here: https://source.quorvel.example/quorvel"));
    QLabel* sourceLabel2 =
        makePlainLabel(QStringLiteral("View the website for this program here: https://quorvel.example"));
    QLabel* authorsLabel = makePlainLabel(QStringLiteral("Authors: "));
    QLabel* actualAuthors =
        makePlainLabel(QStringLiteral("Quinn, you probably know me.. My website is https://quinn.example"));

    column->addWidget(licenseLabel);
    column->addWidget(addiontalLbablel);
    column->addWidget(sourceLabel);
    column->addWidget(sourceLabel2);
    column->addWidget(authorsLabel);
    column->addWidget(actualAuthors);
    // The stretch takes the spare height, so the labels stay together at the top.
    column->addStretch(1);

    // No way to the log page from here: that goes through the message page.
    QWidget* sidebar = generateSidebar({
        {"Main Window", scope.showMain},
        {"Change Username", scope.usernameFunc},
        {"View Stats", scope.showStats},
    });

    // Three border slots stay empty; only the sidebar and the text column are filled.
    QWidget* totalCreditContainer = borderLayout(nullptr, nullptr, nullptr, sidebar, creditContainer);
    totalCreditContainer->setObjectName(QStringLiteral("totalCreditContainer"));

    // Done last, once the page is complete.
    replaceWindowContent(scope.mainWindow, totalCreditContainer);
  };
}
