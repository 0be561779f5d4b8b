// withTaskCancellationHandler: run an operation and react at once when its task is cancelled.
#pragma once

#include <functional>
#include <stop_token>

#include "core/async/task.h"

namespace vz {

/// Awaits `operation`; `onCancel` runs once if the task is or gets cancelled meanwhile, at once
/// when already cancelled, possibly on the cancelling thread: it must not wait for the executor.
template <class T>
Task<T> withTaskCancellationHandler(Task<T> operation, std::function<void()> onCancel) {
  std::stop_callback<std::function<void()>> handler(detail::currentContext()->stop.get_token(),
                                                    std::move(onCancel));
  co_return co_await std::move(operation);
}

}  // namespace vz
