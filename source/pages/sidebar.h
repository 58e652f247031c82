#pragma once
// The sidebar of page buttons, and the page layout that carries it on the
// message, log and credits pages.

#include <functional>
#include <string>
#include <vector>

class QWidget;

// One sidebar button: its caption, shown unchanged, and what a tap runs.
struct sidebarStruct {
  std::string buttonName;
  std::function<void()> function;
};

// A separator line, then a column of one button per entry, top to bottom in
// the entries' order. Every call builds new widgets; the buttons keep their own
// copies of the captions and handlers.
QWidget* generateSidebar(const std::vector<sidebarStruct>& sidebarItems);

// The page layout: a border layout of five places, any of which may be empty
// (nullptr). Top and bottom span the whole width; left, centre and right share
// the middle, and the centre takes all the room the others leave.
QWidget* borderLayout(QWidget* top, QWidget* bottom, QWidget* left, QWidget* right, QWidget* centre);
