#include "core/async/sleep.h"

#include <cassert>
#include <optional>
#include <stop_token>

namespace vz {
namespace detail {

// Woken by whichever comes first, on the executor's thread: the timer or the cancellation.
struct SleepState : std::enable_shared_from_this<SleepState> {
  std::shared_ptr<TaskContext> context;
  std::coroutine_handle<> handle;
  TimerId timer = 0;
  bool woken = false;
  bool cancelled = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  void wake(bool byCancellation) {
    if (woken) return;
    woken = true;
    cancelled = byCancellation;
    if (byCancellation) context->executor->cancelTimer(timer);
    onStop.reset();  // also breaks the state's reference to itself
    resumeIn(context.get(), handle);
  }
};

}  // namespace detail

bool SleepAwaiter::await_ready() const noexcept { return isCancelled(); }

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  detail::TaskContext* context = detail::currentContext();
  assert(context != nullptr && "sleep outside a task");
  auto state = std::make_shared<detail::SleepState>();
  state->context = context->shared_from_this();
  state->handle = h;
  Executor& executor = *context->executor;
  state->timer = executor.postAt(saturatingDeadline(executor.uptime(), duration_),
                                 [state] { state->wake(false); });
  // May run on any thread, also after the executor is gone.
  std::function<void()> cancel = [weak = std::weak_ptr(state), liveness = context->liveness] {
    liveness->post([weak] {
      if (auto s = weak.lock()) s->wake(true);
    });
  };
  state->onStop.emplace(context->stop.get_token(), std::move(cancel));
  state_ = std::move(state);
}

void SleepAwaiter::await_resume() const {
  // No state: await_ready saw the cancellation before any timer was armed.
  if (!state_ || state_->cancelled) throw CancellationError();
}

}  // namespace vz
