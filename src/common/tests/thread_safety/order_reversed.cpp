// Must not compile: two locks taken against their stated order.
#include "corvane/common/mutex.h"

struct Pair {
  corvane::Mutex outer;
  corvane::Mutex inner ACQUIRED_AFTER(outer);
};

void reversed(Pair& p) {
  corvane::MutexLock a(p.inner);
  corvane::MutexLock b(p.outer);
}
