// The process-wide data-parallel worker pool.
//
// parallel_for(count, body) calls body(i) once for every i < count, spread over the pool's
// threads and the calling thread, and returns when all calls are done. The calling thread
// always takes part, so a job completes even when no worker is free (another job is
// running, or the process was forked and has no workers). The first exception thrown by
// body is rethrown on the calling thread once every call has finished or been skipped.
#pragma once

#include <cstddef>
#include <functional>

namespace fenlo {

// Number of threads that work on one job, the calling thread included.
std::size_t parallelism();

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

}  // namespace fenlo
