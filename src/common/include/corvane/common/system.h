// Facts about the machine the process runs on.
#pragma once

namespace corvane {

// Processors this process may run on (its affinity), at least 1. Compute thread counts are capped
// at this: the model libraries' thread pools spin, and more threads than processors makes them crawl.
int available_cpus();

}  // namespace corvane
