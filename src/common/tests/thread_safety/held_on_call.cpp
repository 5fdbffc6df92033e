// Must not compile: a function that takes the lock called with it already held.
#include "corvane/common/mutex.h"

struct Engine {
  corvane::Mutex mutex;
};

void take(Engine& e) EXCLUDES(e.mutex) { corvane::MutexLock lock(e.mutex); }

void nested(Engine& e) {
  corvane::MutexLock lock(e.mutex);
  take(e);
}
