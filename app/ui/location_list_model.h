// The locations as the window's list shows them. Each change touches only the rows whose
// location changed, so the row under the pointer, pressed or focused stays while others change.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <vector>

#include "core/api_records.h"

namespace vz {

/// One row per location, in the server's order, told apart by the location's id. Roles:
/// "locationId", "name", "allowed" and "available".
class LocationListModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  using QAbstractListModel::QAbstractListModel;

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<Location>& locations() const { return rows_; }

  /// Makes the rows those of `locations`. A location that stays keeps its row (moved if its
  /// place changed) and has only its changed values updated; the others are removed or inserted.
  /// The same list again changes nothing.
  void setLocations(const std::vector<Location>& locations);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 signals:
  void countChanged();

 private:
  std::vector<Location> rows_;
};

}  // namespace vz
