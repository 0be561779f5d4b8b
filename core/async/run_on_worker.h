// runOnWorker: blocking work (name resolution, file I/O) off the executor's thread.
#pragma once

#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/async/continuation.h"
#include "core/async/task.h"

namespace vz {

/// Runs `work()` on a worker thread and resumes on the executor's thread with its value or
/// error. It does not stop the work when the task is cancelled; callers check afterwards.
template <class F>
Task<std::invoke_result_t<F&>> runOnWorker(F work) {
  using R = std::invoke_result_t<F&>;
  auto startWorker = [&work](Continuation<R> continuation) {
    std::thread([work = std::move(work), continuation]() mutable {
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          continuation.resume();
        } else {
          continuation.resume(work());
        }
        return;
      } catch (...) {
        error = std::current_exception();
      }
      // Resumed only once the handler has ended: the error then has one owner, which goes to
      // the task, and this thread keeps no hold on the exception it may still be reading.
      continuation.resumeThrowing(std::move(error));
    }).detach();
  };
  co_return co_await withContinuation<R>(std::move(startWorker));
}

}  // namespace vz
