// The model as the QML views see it: published fields as properties with change signals,
// actions as invokable methods, and the localized-text lookup.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

#include "app/ui/location_list_model.h"
#include "app/ui/model_source.h"
#include "core/async/executor.h"

namespace vz {

/// Re-reads the source after each of its changes and emits the signal of every property whose
/// value differs, so a view redraws only what changed. Lives on the main executor's thread.
class ModelBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool hasCustomer READ hasCustomer NOTIFY customerChanged)
  Q_PROPERTY(QString customerEmail READ customerEmail NOTIFY customerChanged)
  Q_PROPERTY(bool customerEmailVerified READ customerEmailVerified NOTIFY customerChanged)
  Q_PROPERTY(bool hasAccess READ hasAccess NOTIFY accessChanged)
  Q_PROPERTY(bool accessAllowed READ accessAllowed NOTIFY accessChanged)
  Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY subscriptionChanged)
  Q_PROPERTY(QString activePlanName READ activePlanName NOTIFY subscriptionChanged)
  Q_PROPERTY(vz::LocationListModel* locations READ locations CONSTANT)
  Q_PROPERTY(QString selectedLocation READ selectedLocation WRITE setSelectedLocation NOTIFY
                 selectedLocationChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY errorKeyChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY errorKeyChanged)
  Q_PROPERTY(bool hasSupportID READ hasSupportID NOTIFY supportIDChanged)
  Q_PROPERTY(QString supportID READ supportID NOTIFY supportIDChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString receivedText READ receivedText NOTIFY countersChanged)
  Q_PROPERTY(QString sentText READ sentText NOTIFY countersChanged)
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(bool preview READ preview CONSTANT)
  Q_PROPERTY(bool loginItemEnabled READ loginItemEnabled NOTIFY loginItemChanged)
  Q_PROPERTY(bool loginItemRequiresApproval READ loginItemRequiresApproval NOTIFY loginItemChanged)
  Q_PROPERTY(bool loginItemFailed READ loginItemFailed NOTIFY loginItemChanged)

 public:
  /// Takes over the source's change handler. `executor` gives the date the plan badge is
  /// judged against.
  ModelBridge(ModelSource& source, Executor& executor, QObject* parent = nullptr);
  ~ModelBridge() override;

  ModelSource& source() { return source_; }

  QString phase() const { return phase_; }
  bool hasCustomer() const { return hasCustomer_; }
  QString customerEmail() const { return customerEmail_; }
  bool customerEmailVerified() const { return customerEmailVerified_; }
  bool hasAccess() const { return hasAccess_; }
  bool accessAllowed() const { return accessAllowed_; }
  bool hasSubscription() const { return hasSubscription_; }
  /// The subscription's active plan name now; empty when none is active.
  QString activePlanName() const { return activePlanName_; }
  /// The locations in the server's order, as the list shows them.
  LocationListModel* locations() { return &locations_; }
  QString selectedLocation() const { return selectedLocation_; }
  void setSelectedLocation(const QString& id);
  bool hasError() const { return hasError_; }
  QString errorKey() const { return errorKey_; }
  bool hasSupportID() const { return hasSupportID_; }
  QString supportID() const { return supportID_; }
  bool busy() const { return busy_; }
  QString receivedText() const { return formatByteCount(received_); }
  QString sentText() const { return formatByteCount(sent_); }
  QString language() const { return language_; }
  void setLanguage(const QString& code);
  bool preview() const { return preview_; }
  bool loginItemEnabled() const { return loginItemEnabled_; }
  bool loginItemRequiresApproval() const { return loginItemRequiresApproval_; }
  bool loginItemFailed() const { return loginItemFailed_; }

  /// The text of `key` in the chosen language; the key itself without an entry.
  Q_INVOKABLE QString localizedText(const QString& key) const;

  Q_INVOKABLE void connectTunnel();
  Q_INVOKABLE void disconnectTunnel();
  Q_INVOKABLE void switchLocation();
  Q_INVOKABLE void signIn(const QString& username, const QString& password, const QString& totp,
                          bool remember);
  Q_INVOKABLE void signInWithBrowser(bool remember);
  Q_INVOKABLE void cancelSignIn();
  Q_INVOKABLE void refreshAccount();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void openAccountPage(bool subscription);
  Q_INVOKABLE void forgetDevice();
  /// Clears the error key; the support ID stays.
  Q_INVOKABLE void dismissError();
  Q_INVOKABLE void setLoginItemEnabled(bool enabled);
  Q_INVOKABLE void refreshLoginItemStatus();
  Q_INVOKABLE void openLoginItemSettings();

  /// A byte count in binary units (1,024 bytes per kilobyte), as the traffic line shows it; a
  /// count above the largest signed 64-bit value shows as that value.
  static QString formatByteCount(std::uint64_t bytes);

  /// Re-reads every field now (the source calls this through its change handler).
  void refresh();

 signals:
  void phaseChanged();
  void customerChanged();
  void accessChanged();
  void subscriptionChanged();
  void selectedLocationChanged();
  void errorKeyChanged();
  void supportIDChanged();
  void busyChanged();
  void countersChanged();
  void languageChanged();
  void loginItemChanged();

 private:
  ModelSource& source_;
  Executor& executor_;
  bool preview_;

  QString phase_;
  bool hasCustomer_ = false;
  QString customerEmail_;
  bool customerEmailVerified_ = false;
  bool hasAccess_ = false;
  bool accessAllowed_ = false;
  bool hasSubscription_ = false;
  QString activePlanName_;
  LocationListModel locations_;
  QString selectedLocation_;
  bool hasError_ = false;
  QString errorKey_;
  bool hasSupportID_ = false;
  QString supportID_;
  bool busy_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  QString language_;
  bool loginItemEnabled_ = false;
  bool loginItemRequiresApproval_ = false;
  bool loginItemFailed_ = false;
};

}  // namespace vz
