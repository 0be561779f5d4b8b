// Observable fields of the model: the window and the menu bar subscribe to them and redraw when
// they change. Everything here is used on the main executor only; nothing is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vz {

/// Keeps one subscription alive; destroying (or resetting) it unsubscribes. Movable, not
/// copyable. A subscription removed while a notification runs is not called afterwards.
class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    if (auto fn = std::exchange(cancel_, nullptr)) fn();
  }

 private:
  std::function<void()> cancel_;
};

namespace detail {

// Subscribers in subscription order. A notification walks a snapshot, so callbacks may
// subscribe or unsubscribe (themselves included) while it runs.
template <class... Args>
class SubscriberList {
 public:
  using Callback = std::function<void(Args...)>;

  Cancellable add(Callback callback) {
    auto entry = std::make_shared<Entry>(Entry{std::move(callback), true});
    entries_->push_back(entry);
    std::weak_ptr<std::vector<std::shared_ptr<Entry>>> list = entries_;
    return Cancellable([list, weak = std::weak_ptr<Entry>(entry)] {
      auto entries = list.lock();
      auto target = weak.lock();
      if (!entries || !target) return;
      target->active = false;
      std::erase(*entries, target);
    });
  }

  void notify(const Args&... args) const {
    const auto snapshot = *entries_;
    for (const auto& entry : snapshot) {
      if (entry->active) entry->callback(args...);
    }
  }

 private:
  struct Entry {
    Callback callback;
    bool active;
  };
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_ =
      std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

}  // namespace detail

/// The model-wide "will change" signal: sent once before any published field of the model
/// takes a new value (also an unchanged one).
class ChangeSignal {
 public:
  Cancellable subscribe(std::function<void()> callback) { return list_.add(std::move(callback)); }
  void send() const { list_.notify(); }

 private:
  detail::SubscriberList<> list_;
};

/// A published field. Every assignment, also of the value it already holds, sends the owner's
/// will-change signal, stores the value, notifies each subscriber once with the new value, and
/// then runs the field's own after-store hook, if it has one.
template <class T>
class Published {
 public:
  Published(ChangeSignal& willChange, T initial, std::function<void(const T&)> didSet = {})
      : willChange_(willChange), value_(std::move(initial)), didSet_(std::move(didSet)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  void set(T value) {
    willChange_.send();
    value_ = std::move(value);
    const T current = value_;  // subscribers may assign again while they are told
    subscribers_.notify(current);
    if (didSet_) didSet_(current);
  }

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  /// Calls `callback` with the new value after each later assignment.
  Cancellable subscribe(std::function<void(const T&)> callback) {
    return subscribers_.add(std::move(callback));
  }

  /// The stream of the field's values: `callback` gets the current value at once, then every
  /// new one.
  Cancellable values(std::function<void(const T&)> callback) {
    callback(value_);
    return subscribers_.add(std::move(callback));
  }

 private:
  ChangeSignal& willChange_;
  T value_;
  std::function<void(const T&)> didSet_;
  detail::SubscriberList<T> subscribers_;
};

}  // namespace vz
