// spawn and TaskHandle: detached top-level tasks on an executor, and non-owning handles to them.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/task.h"

namespace vz {

namespace detail {

// Result and waiters of one spawned task; shared by its frame and every handle.
template <class T>
struct SpawnedState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Waiter {
    std::shared_ptr<TaskContext> context;
    std::coroutine_handle<> handle;
  };

  explicit SpawnedState(Executor& e) : context(std::make_shared<TaskContext>(e)) {}

  std::shared_ptr<TaskContext> context;
  mutable std::mutex mutex;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
  std::vector<Waiter> waiters;

  void finish(std::optional<Value> v, std::exception_ptr e) {
    std::vector<Waiter> toWake;
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      error = e;
      done = true;
      toWake.swap(waiters);
    }
    for (auto& w : toWake) postResume(std::move(w.context), w.handle);
  }

  bool isDone() const {
    std::lock_guard lock(mutex);
    return done;
  }
};

template <class>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
  using type = T;
};

// The frame of a spawned task: starts suspended, destroys itself when it ends.
struct SpawnedFrame {
  struct promise_type {
    SpawnedFrame get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T, class F>
SpawnedFrame runSpawned(F start, std::shared_ptr<SpawnedState<T>> state) {
  std::optional<typename SpawnedState<T>::Value> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await start();
      value.emplace();
    } else {
      value.emplace(co_await start());
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(std::move(value), error);
}

}  // namespace detail

/// A handle to a spawned task. It holds only shared state: dropping or replacing it neither
/// cancels nor destroys the task. An empty (default) handle refers to no task.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  /// Requests cooperative cancellation; safe from any thread, idempotent.
  void cancel() const {
    if (state_) state_->context->stop.request_stop();
  }
  bool isCancelled() const { return state_ && state_->context->stop.stop_requested(); }
  bool isDone() const { return state_ && state_->isDone(); }

  /// The task's value once it has ended; rethrows its error. Requires `isDone()`.
  T result() const {
    std::lock_guard lock(state_->mutex);
    assert(state_->done);
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  /// Waits (without cancelling it) until the task ends; yields its value or rethrows its error.
  Task<T> value() const { return waitFor(state_); }

  friend bool operator==(const TaskHandle& a, const TaskHandle& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  template <class U, class F>
  friend TaskHandle<U> spawnWith(Executor& executor, F start);

  using State = detail::SpawnedState<T>;

  struct DoneAwaiter {
    std::shared_ptr<State> state;
    bool await_ready() const { return state->isDone(); }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(state->mutex);
      if (state->done) return false;
      state->waiters.push_back({detail::currentContext()->shared_from_this(), h});
      return true;
    }
    void await_resume() const noexcept {}
  };

  static Task<T> waitFor(std::shared_ptr<State> state) {
    DoneAwaiter done{state};  // named: g++ 12 destroys a braced temporary awaiter twice
    co_await done;
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// Starts `start()` (a callable returning Task<T>) as a detached top-level task on the
/// executor's next turn. The callable (and its captures) lives as long as the task.
template <class T, class F>
TaskHandle<T> spawnWith(Executor& executor, F start) {
  auto state = std::make_shared<detail::SpawnedState<T>>(executor);
  auto frame = detail::runSpawned<T>(std::move(start), state);
  executor.post(
      [context = state->context, h = frame.handle] { detail::resumeIn(context.get(), h); });
  return TaskHandle<T>(std::move(state));
}

/// Spawns a task object (Swift's `Task { }`).
template <class T>
TaskHandle<T> spawn(Executor& executor, Task<T> task) {
  struct Holder {
    Task<T> task;
    Task<T> operator()() { return std::move(task); }
  };
  return spawnWith<T>(executor, Holder{std::move(task)});
}

/// Spawns a callable that returns a Task; lambda captures stay alive for the whole task.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(Executor& executor, F start) {
  using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  return spawnWith<T>(executor, std::move(start));
}

}  // namespace vz
