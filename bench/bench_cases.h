#pragma once
// The benchmark cases. Each runs once in a process of its own (the event log
// and the client's tasks live as long as the process) with the application
// object made and the offscreen platform chosen, and adds its figures to
// `results`.

#include "bench_common.h"
#include "error.h"

namespace bench {

MaybeError pollingCase(const CaseOptions& options, Results& results);
MaybeError eventLogCase(const CaseOptions& options, Results& results);
MaybeError catchUpCase(const CaseOptions& options, Results& results);
MaybeError referenceCase(const CaseOptions& options, Results& results);
MaybeError restCase(const CaseOptions& options, Results& results);
MaybeError lateCatchUpCase(const CaseOptions& options, Results& results);

}  // namespace bench
