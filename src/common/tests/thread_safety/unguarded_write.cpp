// Must not compile: a guarded member written without its lock.
#include "corvane/common/mutex.h"

struct Counter {
  corvane::Mutex mutex;
  int count GUARDED_BY(mutex) = 0;
};

void bump(Counter& c) { ++c.count; }
