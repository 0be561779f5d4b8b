/*
 * Keeps the application's launch-at-login state in step with its XDG autostart entry and tells
 * observers about each change. Every status is read from `autostart_`; `setEnabled` and
 * `configureDefault` write the entry and then read it again, and a user-defaults flag limits the
 * automatic switch-on to one time. Observers live in a shared map keyed by increasing ids; each
 * `Subscription` holds that map weakly, so it can remove its entry even after the controller is
 * gone.
 */
#include "app/system/login_item_controller.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/platform/atomic_file.h"
#include "app/platform/xdg_url_opener.h"
#include "core/url.h"

namespace vz {
namespace {

// Where distribution packages install applications; a copy under /usr/local/, /opt/ or a build
// folder is not switched on by itself.
bool isSystemInstall(const std::filesystem::path& executable) {
  // Normalizing first means "/usr/local/../bin/app" is judged as "/usr/bin/app" and so counts as a
  // system install.
  const std::string path = executable.lexically_normal().string();
  return path.rfind("/usr/", 0) == 0 && path.rfind("/usr/local/", 0) != 0;
}

std::string fileURL(const std::filesystem::path& path) {
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

}  // namespace

LoginItemController::LoginItemController(std::shared_ptr<UserDefaults> defaults,
                                         XdgAutostart autostart, std::shared_ptr<URLOpener> opener)
    : defaults_(std::move(defaults)),
      logger_("zez.uviduvureda.zivud", "LoginItem"),
      autostart_(std::move(autostart)),
      opener_(opener ? std::move(opener) : std::make_shared<XdgURLOpener>()),
      observers_(std::make_shared<std::map<std::uint64_t, std::function<void()>>>()) {
  status_ = autostart_.status();
}

bool LoginItemController::isEnabled() const {
  return status_ == Status::enabled || status_ == Status::requiresApproval;
}

bool LoginItemController::requiresApproval() const { return status_ == Status::requiresApproval; }

void LoginItemController::refreshStatus() {
  setStatus(autostart_.status());
  logger_.info("Launch at login status: " + std::to_string(static_cast<long>(status_)));
}

void LoginItemController::setEnabled(bool enabled) {
  // Setting the flag first means an explicit choice, even one that fails, keeps `configureDefault`
  // from switching launch at login on later.
  defaults_->setBoolean(configuredKey_, true);
  setFailed(false);
  try {
    if (!enabled) {
      autostart_.unregisterEntry();
    } else if (autostart_.status() != Status::enabled) {
      autostart_.registerEntry();
    }
  } catch (const std::system_error& error) {
    setFailed(true);
    logger_.error("Login item update failed: posix code " + std::to_string(error.code().value()));
  }
  refreshStatus();
}

void LoginItemController::configureDefault() {
  if (!isSystemInstall(autostart_.executable())) return;
  refreshStatus();
  // The status is refreshed before this check, so the controls show the current state even when
  // the default was applied before.
  if (defaults_->boolean(configuredKey_).value_or(false)) return;
  defaults_->setBoolean(configuredKey_, true);
  // Only a missing entry is switched on; an entry that reads enabled or requiresApproval is left
  // as it is.
  if (status_ == Status::notRegistered || status_ == Status::notFound) setEnabled(true);
}

void LoginItemController::openSystemSettings() {
  const auto folder = autostart_.folder();
  if (folder.empty()) return;
  // The file manager cannot show a folder that does not exist yet.
  try {
    createDirectories(folder, 0700);
  } catch (const std::system_error&) {
  }
  if (const auto url = URL::parse(fileURL(folder))) opener_->open(*url);
}

bool LoginItemController::launchedAsLoginItem(const std::vector<std::string>& arguments) {
  // Element 0 is the program name and is skipped, so only a real argument counts.
  return arguments.size() > 1 &&
         std::find(arguments.begin() + 1, arguments.end(), "--login-item") != arguments.end();
}

LoginItemController::Subscription LoginItemController::subscribe(std::function<void()> onChange) {
  const std::uint64_t id = nextObserver_++;
  observers_->emplace(id, std::move(onChange));
  return Subscription(observers_, id);
}

void LoginItemController::setStatus(Status status) {
  status_ = status;
  notify();
}

void LoginItemController::setFailed(bool failed) {
  failed_ = failed;
  notify();
}

void LoginItemController::notify() {
  // A copy, so that an observer may subscribe or unsubscribe while it is called.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> current(observers_->begin(),
                                                                       observers_->end());
  for (const auto& [id, observer] : current) {
    // An observer that an earlier observer removed during this loop is not called.
    if (observers_->count(id) != 0) observer();
  }
}

LoginItemController::Subscription::Subscription(
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> observers, std::uint64_t id)
    : observers_(std::move(observers)), id_(id) {}

LoginItemController::Subscription::~Subscription() { reset(); }

// The source's id becomes 0 and its pointer empty, so its destructor erases nothing.
LoginItemController::Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

LoginItemController::Subscription& LoginItemController::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    observers_ = std::move(other.observers_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LoginItemController::Subscription::reset() {
  // Once the controller is destroyed the lock fails and nothing is erased.
  if (auto observers = observers_.lock()) observers->erase(id_);
  observers_.reset();
  id_ = 0;
}

}  // namespace vz
