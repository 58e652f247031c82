#pragma once
// The credits page: the licence and author lines.

#include "pages/startup_scope.h"

// The page function showCredits.
PageFunction makeShowCredits(StartupScope& scope);
