#pragma once
// The message page: the message list, an entry with its "Submit" button, and
// the sidebar to the other pages.

#include "main/startup_scope.h"

// The page function showMain.
PageFunction makeShowMain(StartupScope& scope);
