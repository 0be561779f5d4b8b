// For tests of tasks abandoned with their executor: such a task can neither run nor be destroyed
// any more, so its frames stay allocated for good, which LeakSanitizer would report.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vz {

/// While it lives, what the calling thread allocates is not reported as leaked.
class AbandonedTasksScope {
 public:
#if defined(__SANITIZE_ADDRESS__)
  AbandonedTasksScope() { __lsan_disable(); }
  ~AbandonedTasksScope() { __lsan_enable(); }
#else
  AbandonedTasksScope() {}  // user-provided: a scope is never reported as unused
#endif
  AbandonedTasksScope(const AbandonedTasksScope&) = delete;
  AbandonedTasksScope& operator=(const AbandonedTasksScope&) = delete;
};

}  // namespace vz
