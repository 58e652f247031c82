#include "pages/sidebar.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

QWidget* generateSidebar(const std::vector<sidebarStruct>& sidebarItems) {
  auto* sidebarVBox = new QWidget;
  sidebarVBox->setObjectName(QStringLiteral("sidebarVBox"));
  auto* column = new QVBoxLayout(sidebarVBox);
  column->setContentsMargins(0, 0, 0, 0);
  for (const sidebarStruct& item : sidebarItems) {
    auto* button = new QPushButton(QString::fromStdString(item.buttonName));
    // The handler may replace the page that holds this button; the button is
    // deleted only after the handler has returned, and the copy of the
    // function lives in the connection until then.
    QObject::connect(button, &QPushButton::clicked, button, [function = item.function] {
      if (function) function();
    });
    column->addWidget(button);
  }
  // Buttons gather at the top of the column, the rest of its height stays empty.
  column->addStretch(1);

  auto* separator = new QFrame;
  separator->setObjectName(QStringLiteral("sidebarSeparator"));
  separator->setFrameShape(QFrame::VLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* sidebar = new QWidget;
  sidebar->setObjectName(QStringLiteral("sidebar"));
  auto* row = new QHBoxLayout(sidebar);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(separator);
  row->addWidget(sidebarVBox);
  return sidebar;
}

QWidget* borderLayout(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre) {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  if (top != nullptr) grid->addWidget(top, 0, 0, 1, 3);
  if (left != nullptr) grid->addWidget(left, 1, 0);
  if (centre != nullptr) grid->addWidget(centre, 1, 1);
  if (right != nullptr) grid->addWidget(right, 1, 2);
  if (bottom != nullptr) grid->addWidget(bottom, 2, 0, 1, 3);
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(1, 1);
  return page;
}
