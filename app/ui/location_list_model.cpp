/*
 * Keeps the list model's rows in step with a new location list by matching rows on location id.
 * Rows whose id is gone are removed first. Each wanted location is then put at its index by
 * inserting, moving or updating in place, and any surplus tail is dropped. Every step is wrapped
 * in the matching begin/end notification, so views keep the state of untouched rows.
 */
#include "app/ui/location_list_model.h"

#include <QString>
#include <algorithm>
#include <iterator>

namespace vz {

namespace {

// The roles start after Qt::UserRole, so they cannot collide with Qt's built-in roles.
enum Role { kLocationId = Qt::UserRole + 1, kName, kAllowed, kAvailable };

}  // namespace

void LocationListModel::setLocations(const std::vector<Location>& locations) {
  const int before = count();
  // The inner predicate holds id by reference, so it is valid only while the string lives. Each
  // use here finishes within the same expression.
  const auto hasId = [](const std::string& id) {
    return [&id](const Location& location) { return location.id == id; };
  };
  // Removal walks from the end, so erasing a row does not shift rows still to be checked.
  for (int row = count() - 1; row >= 0; --row) {
    if (std::ranges::none_of(locations, hasId(rows_[row].id))) {
      beginRemoveRows({}, row, row);
      rows_.erase(rows_.begin() + row);
      endRemoveRows();
    }
  }
  // Rows before `row` are final; the location due there is found among the rows after it.
  for (int row = 0; row < static_cast<int>(locations.size()); ++row) {
    const Location& wanted = locations[static_cast<std::size_t>(row)];
    // The search starts at row. An id repeated in the new list is therefore inserted afresh the
    // second time, rather than taking the row already placed.
    const auto found = std::find_if(rows_.begin() + row, rows_.end(), hasId(wanted.id));
    if (found == rows_.end()) {
      beginInsertRows({}, row, row);
      rows_.insert(rows_.begin() + row, wanted);
      endInsertRows();
      continue;
    }
    if (const int from = static_cast<int>(std::distance(rows_.begin(), found)); from != row) {
      beginMoveRows({}, from, from, {}, row);
      // Rotating one place moves the found row up to row and shifts the rows between down by one.
      // For example, with row 1 and from 3, rows B C D become D B C.
      std::rotate(rows_.begin() + row, found, found + 1);
      endMoveRows();
    }
    // Equality decides the update, so an unchanged location emits no dataChanged.
    if (!(rows_[static_cast<std::size_t>(row)] == wanted)) {
      rows_[static_cast<std::size_t>(row)] = wanted;
      emit dataChanged(index(row), index(row));
    }
  }
  // Left over only when the old list named an id twice.
  if (count() > static_cast<int>(locations.size())) {
    beginRemoveRows({}, static_cast<int>(locations.size()), count() - 1);
    rows_.resize(locations.size());
    endRemoveRows();
  }
  // countChanged fires at most once per call and compares only the counts before and after.
  if (count() != before) emit countChanged();
}

int LocationListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant LocationListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const Location& location = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case kLocationId:
      return QString::fromStdString(location.id);
    case kName:
      return QString::fromStdString(location.name);
    case kAllowed:
      return location.allowed;
    case kAvailable:
      return location.available;
    default:
      return {};
  }
}

QHash<int, QByteArray> LocationListModel::roleNames() const {
  return {{kLocationId, "locationId"},
          {kName, "name"},
          {kAllowed, "allowed"},
          {kAvailable, "available"}};
}

}  // namespace vz
