#pragma once
// The statistics window: run-time counters of the process in a window of
// its own, refreshed when it opens and on each press of "Update".

#include <array>
#include <cstdint>
#include <string>

#include "pages/startup_scope.h"

// The page function showStats: opens one new statistics window per call.
PageFunction makeShowStats(StartupScope& scope);

// The six label texts, top to bottom: task count, heap in use (whole decimal
// megabytes), heap objects, malloc count, free count, gc cycles.
std::array<std::string, 6> statLabelTexts(const StatsRecord& stats, std::uint64_t taskCount);
