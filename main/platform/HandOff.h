#pragma once
// Tells ThreadSanitizer about an ordering between threads that Qt makes but
// the sanitizer cannot see: Qt is not built with it, so the locks and atomics
// of its event queue are invisible, and data handed over through a posted
// event reads to it as a race. The sender calls release(p) when the object at
// p is complete, before posting it; the receiver calls acquire(p) before it
// reads anything of it. Both do nothing in a build without the sanitizer.
//
//   auto* event = new WorkEvent(job);
//   HandOff::release(event);
//   QCoreApplication::postEvent(worker, event);
//   ... on the worker: HandOff::acquire(event); use event->job
//
// Only for hand-offs Qt really orders (a posted event, a queued call); it
// must never paper over data two threads touch without a lock.
#if defined(__SANITIZE_THREAD__)
#define VELORAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELORAN_TSAN 1
#endif
#endif

#if defined(VELORAN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace HandOff {

inline void release([[maybe_unused]] const void* p)
{
#if defined(VELORAN_TSAN)
    __tsan_release(const_cast<void*>(p));
#endif
}

inline void acquire([[maybe_unused]] const void* p)
{
#if defined(VELORAN_TSAN)
    __tsan_acquire(const_cast<void*>(p));
#endif
}

} // namespace HandOff
