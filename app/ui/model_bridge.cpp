/*
 * Keeps a Qt-side copy of every field a ModelSource publishes and passes the window's actions
 * through to that source. Each change the source reports makes `refresh` re-read all fields and
 * emit a group's signal only when at least one of its values differs. Actions convert `QString`
 * arguments to `std::string` and return at once. Their effects come back later as field changes
 * through the same handler. `formatByteCount` turns the raw traffic counters into text only when a
 * view reads them.
 */
#include "app/ui/model_bridge.h"

#include <array>
#include <limits>

namespace vz {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Assigns and reports whether anything changed.
template <class T>
bool update(T& field, const T& value) {
  // An unchanged value leaves the field alone and returns false, so a group of fields that share
  // one signal can fold their results into a single flag.
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

ModelBridge::ModelBridge(ModelSource& source, Executor& executor, QObject* parent)
    : QObject(parent), source_(source), executor_(executor), preview_(source.preview()) {
  // Fills every field before the handler is installed, so a view reading the properties right
  // after construction sees the source's current values.
  refresh();
  source_.setChangeHandler([this] { refresh(); });
}

// Replacing the handler with an empty one stops the source from calling `refresh` on a destroyed
// bridge through the captured `this`.
ModelBridge::~ModelBridge() { source_.setChangeHandler({}); }

void ModelBridge::refresh() {
  if (update(phase_, q(source_.phase()))) emit phaseChanged();

  const auto customer = source_.customer();
  // `|=` evaluates its right side every time, unlike `||`, so each field is assigned even after an
  // earlier one in the group has already changed.
  bool customerDiff = update(hasCustomer_, customer.has_value());
  // An absent customer stores an empty email and an unverified flag, so old account data does not
  // linger in the properties.
  customerDiff |= update(customerEmail_, customer ? q(customer->email) : QString());
  customerDiff |= update(customerEmailVerified_, customer && customer->emailVerified);
  if (customerDiff) emit customerChanged();

  const auto access = source_.access();
  bool accessDiff = update(hasAccess_, access.has_value());
  accessDiff |= update(accessAllowed_, access && access->allowed);
  if (accessDiff) emit accessChanged();

  const auto subscription = source_.subscription();
  QString planName;
  if (subscription) {
    // The plan name is judged against the wall clock only while `refresh` runs, so it reflects the
    // time of the last reported change.
    if (auto name = subscription->activePlanName(executor_.wallNow())) planName = q(*name);
  }
  bool subscriptionDiff = update(hasSubscription_, subscription.has_value());
  subscriptionDiff |= update(activePlanName_, planName);
  if (subscriptionDiff) emit subscriptionChanged();

  // The location list is handed over on every refresh, with no change check in this method.
  locations_.setLocations(source_.locations());

  if (update(selectedLocation_, q(source_.selectedLocation()))) emit selectedLocationChanged();

  const auto errorKey = source_.errorKey();
  bool errorDiff = update(hasError_, errorKey.has_value());
  // `hasError_` tells an absent key apart from a present one, because both the absent case and an
  // empty key leave `errorKey_` empty.
  errorDiff |= update(errorKey_, errorKey ? q(*errorKey) : QString());
  if (errorDiff) emit errorKeyChanged();

  const auto supportID = source_.supportID();
  bool supportDiff = update(hasSupportID_, supportID.has_value());
  supportDiff |= update(supportID_, supportID ? q(*supportID) : QString());
  if (supportDiff) emit supportIDChanged();

  if (update(busy_, source_.busy())) emit busyChanged();

  // Both counters share `countersChanged`; `receivedText` and `sentText` format the stored numbers
  // each time they are read.
  bool countersDiff = update(received_, source_.received());
  countersDiff |= update(sent_, source_.sent());
  if (countersDiff) emit countersChanged();

  if (update(language_, q(source_.language()))) emit languageChanged();

  bool loginDiff = update(loginItemEnabled_, source_.loginItemEnabled());
  loginDiff |= update(loginItemRequiresApproval_, source_.loginItemRequiresApproval());
  loginDiff |= update(loginItemFailed_, source_.loginItemFailed());
  if (loginDiff) emit loginItemChanged();
}

void ModelBridge::setSelectedLocation(const QString& id) {
  source_.setSelectedLocation(id.toStdString());
}

void ModelBridge::setLanguage(const QString& code) { source_.setLanguage(code.toStdString()); }

QString ModelBridge::localizedText(const QString& key) const {
  return q(source_.localizedText(key.toStdString()));
}

void ModelBridge::connectTunnel() { source_.connect(); }
void ModelBridge::disconnectTunnel() { source_.disconnect(); }
void ModelBridge::switchLocation() { source_.switchLocation(); }
void ModelBridge::signIn(const QString& username, const QString& password, const QString& totp,
                         bool remember) {
  source_.signIn(username.toStdString(), password.toStdString(), totp.toStdString(), remember);
}
void ModelBridge::signInWithBrowser(bool remember) { source_.signInWithBrowser(remember); }
void ModelBridge::cancelSignIn() { source_.cancelSignIn(); }
void ModelBridge::refreshAccount() { source_.refreshAccount(); }
void ModelBridge::signOut() { source_.signOut(); }
void ModelBridge::openAccountPage(bool subscription) { source_.openAccountPage(subscription); }
void ModelBridge::forgetDevice() { source_.forgetDevice(); }
// The source clears its key, and the bridge learns of it through the change handler like any other
// change.
void ModelBridge::dismissError() { source_.setErrorKey(std::nullopt); }
void ModelBridge::setLoginItemEnabled(bool enabled) { source_.setLoginItemEnabled(enabled); }
void ModelBridge::refreshLoginItemStatus() { source_.refreshLoginItemStatus(); }
void ModelBridge::openLoginItemSettings() { source_.openLoginItemSettings(); }

QString ModelBridge::formatByteCount(std::uint64_t bytes) {
  // The clamp keeps the count within the signed 64-bit range before it is converted to a double.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bytes = std::min(bytes, kMax);
  // Counts below 1024 are shown exactly, and only 1 uses the singular form.
  if (bytes == 1) return QStringLiteral("1 byte");
  if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
  // Kilobytes without decimals, megabytes with one, larger units with two.
  static constexpr std::array<const char*, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
  // Example: 1,572,864 bytes gives 1536 KB, and one pass of the loop makes that 1.5 MB. The loop
  // stops at EB however large the value is.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  const auto decimalsFor = [](std::size_t u) { return u == 0 ? 0 : (u == 1 ? 1 : 2); };
  // 1023.96 KB reads as 1 MB, not as 1024 KB.
  if (QString::number(value, 'f', decimalsFor(unit)).toDouble() >= 1024.0 &&
      unit + 1 < kUnits.size()) {
    // Example: 1,048,535 bytes is 1023.96 KB, which prints as "1024" with no decimals. The check
    // moves it up to 0.99996 MB, which prints as "1.0 MB". At EB there is no larger unit, so the
    // value stays put.
    value /= 1024.0;
    ++unit;
  }
  return QString::number(value, 'f', decimalsFor(unit)) + QLatin1Char(' ') +
         QLatin1String(kUnits[unit]);
}

}  // namespace vz
