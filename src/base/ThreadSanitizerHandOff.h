#pragma once

// Hand-offs through Qt's own (uninstrumented) locks, such as a thread pool
// starting a task or a blocking queued call, are invisible to ThreadSanitizer.
// A release on the handing side and an acquire on the receiving side, on the
// same address, tell it that what was written before the hand-off is seen
// after it. Outside a ThreadSanitizer build these do nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define ZVK_TSAN_RELEASE(addr) __tsan_release(addr)
#define ZVK_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#else
#define ZVK_TSAN_RELEASE(addr) ((void)(addr))
#define ZVK_TSAN_ACQUIRE(addr) ((void)(addr))
#endif
