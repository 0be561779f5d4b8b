// withCancellableContinuation: a wait for a callback that the calling task's cancellation ends
// at once, for replies that may never come on their own (a hung service).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/continuation.h"
#include "core/async/task.h"
#include "core/async/task_cancellation_handler.h"
#include "core/async/task_context.h"

namespace vz {

namespace detail {

// The continuation a cancellation resumes, held from the moment the wait begins.
template <class T>
class CancellableSlot {
 public:
  // False when the task was cancelled before the wait began.
  bool hold(const Continuation<T>& continuation) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    continuation_ = continuation;
    return true;
  }

  void cancel() {
    std::optional<Continuation<T>> taken;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      taken = std::exchange(continuation_, std::nullopt);
    }
    if (taken) taken->resumeThrowing(CancellationError());
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::optional<Continuation<T>> continuation_;
};

template <class T, class Body>
Task<T> awaitCancellable(Body body, std::shared_ptr<CancellableSlot<T>> slot) {
  auto submit = [&body, slot](Continuation<T> continuation) {
    if (!slot->hold(continuation)) {
      continuation.resumeThrowing(CancellationError());
      return;
    }
    body(std::move(continuation));
  };
  co_return co_await withContinuation<T>(std::move(submit));
}

}  // namespace detail

/// As `withContinuation`, but when the calling task is or gets cancelled the wait ends at once
/// with `CancellationError`; a resumption by `body`'s callback after that is ignored. `body` is
/// not called for a task cancelled before the wait began.
template <class T, class Body>
Task<T> withCancellableContinuation(Body body) {
  auto slot = std::make_shared<detail::CancellableSlot<T>>();
  auto onCancel = [slot] { slot->cancel(); };
  co_return co_await withTaskCancellationHandler(detail::awaitCancellable<T>(std::move(body), slot),
                                                 std::move(onCancel));
}

}  // namespace vz
