#pragma once
// The benchmark cases. Each runs once in a process of its own (the event log
// and the client's tasks live as long as the process) with the application
// object made and the offscreen platform chosen, and adds its figures to
// `results`.

#include <cstddef>
#include <vector>

#include "bench_common.h"
#include "platform/error.h"

class LineListView;

namespace bench {

// Entries of the full catch-up case: as many as the client can fetch (its
// index is 16 bits wide), rounded down.
inline constexpr std::size_t catchUpEntries = 65'000;

MaybeError pollingCase(const CaseOptions& options, Results& results);
MaybeError eventLogCase(const CaseOptions& options, Results& results);
MaybeError catchUpCase(const CaseOptions& options, Results& results);
MaybeError referenceCase(const CaseOptions& options, Results& results);
MaybeError restCase(const CaseOptions& options, Results& results);
MaybeError lateCatchUpCase(const CaseOptions& options, Results& results);
MaybeError logMemoryCase(const CaseOptions& options, Results& results);
MaybeError pasteCase(const CaseOptions& options, Results& results);
MaybeError accessibilityCase(const CaseOptions& options, Results& results);
MaybeError restWindowCase(const CaseOptions& options, Results& results);
MaybeError longLinesCase(const CaseOptions& options, Results& results);

// The clients the cases start in processes of their own (see processes.h).
MaybeError rawRole(const CaseOptions& options, Results& results);
MaybeError clientRole(const CaseOptions& options, Results& results);

// One more line at the end of the event log and the repaint it asks for, on
// the UI thread, `samples` times; each sample's milliseconds.
std::vector<double> appendCosts(LineListView& view, int samples);

}  // namespace bench
