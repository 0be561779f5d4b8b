// withContinuation: suspend a task until a callback, possibly on another thread, resumes it.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/task_context.h"

namespace vz {

/// The error a task resumes with when every copy of its continuation was dropped unresumed.
class BrokenContinuationError : public std::logic_error {
 public:
  BrokenContinuationError() : std::logic_error("continuation dropped without being resumed") {}
};

namespace detail {

template <class T>
struct ContinuationState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::atomic<bool> claimed{false};
  std::optional<Value> value;
  std::exception_ptr error;
  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> handle;

  bool claim() noexcept { return !claimed.exchange(true, std::memory_order_acq_rel); }
  void post() { postResume(context, handle); }
};

// Resumes the task with an error when the last copy of a continuation goes away unresumed.
template <class T>
struct ContinuationGuard {
  explicit ContinuationGuard(std::shared_ptr<ContinuationState<T>> s) : state(std::move(s)) {}
  ContinuationGuard(const ContinuationGuard&) = delete;
  ContinuationGuard& operator=(const ContinuationGuard&) = delete;
  std::shared_ptr<ContinuationState<T>> state;
  ~ContinuationGuard() {
    if (state->claim()) {
      state->error = std::make_exception_ptr(BrokenContinuationError());
      state->post();
    }
  }
};

}  // namespace detail

/// A one-shot resumer. Copies share one state; any thread may call it. The first resume
/// wins and returns true; later calls do nothing and return false. The task itself resumes on
/// its executor's thread, never on the caller's.
template <class T>
class Continuation {
 public:
  template <class U = T>
  requires(!std::is_void_v<U>) bool resume(U value) const {
    auto& s = *guard_->state;
    if (!s.claim()) return false;
    s.value.emplace(std::move(value));
    s.post();
    return true;
  }

  bool resume() const requires std::is_void_v<T> {
    auto& s = *guard_->state;
    if (!s.claim()) return false;
    s.value.emplace();
    s.post();
    return true;
  }

  bool resumeThrowing(std::exception_ptr error) const {
    auto& s = *guard_->state;
    if (!s.claim()) return false;
    s.error = std::move(error);
    s.post();
    return true;
  }

  template <class E>
  requires std::is_base_of_v<std::exception, E>
  bool resumeThrowing(E error) const {
    return resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

  explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state)
      : guard_(std::make_shared<detail::ContinuationGuard<T>>(std::move(state))) {}

 private:
  std::shared_ptr<detail::ContinuationGuard<T>> guard_;
};

/// Awaitable returned by `withContinuation`.
template <class T, class Body>
class ContinuationAwaiter {
 public:
  explicit ContinuationAwaiter(Body body) : body_(std::move(body)) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> h) {
    state_ = std::make_shared<detail::ContinuationState<T>>();
    state_->context = detail::currentContext()->shared_from_this();
    state_->handle = h;
    // Named, not a temporary: it must outlive the catch below, or a throwing body would drop
    // the last copy during unwinding and resume the task with BrokenContinuationError instead
    // of the body's own error.
    const Continuation<T> continuation(state_);
    try {
      body_(continuation);
    } catch (...) {
      // A body that resumed before it threw has already posted the resumption: that wins.
      if (!state_->claim()) return true;
      throw;
    }
    return true;
  }

  // The result moves out to the task, so that its last reference drops on the executor's
  // thread and never on the resumer's, which may release the state later.
  T await_resume() {
    if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
    if constexpr (!std::is_void_v<T>) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
  }

 private:
  Body body_;
  std::shared_ptr<detail::ContinuationState<T>> state_;
};

/// Suspends the running task and calls `body` with its continuation. The task resumes, on its
/// executor, with what the first resume call passes. When `body` throws before any resume, the
/// await throws that error. Name a capturing lambda in a statement of its own before awaiting
/// this (g++ 12 miscompiles one written inside the co_await).
template <class T, class Body>
ContinuationAwaiter<T, Body> withContinuation(Body body) {
  return ContinuationAwaiter<T, Body>(std::move(body));
}

}  // namespace vz
