/*
 * These tests check that LocationListModel::setLocations turns one list into another with
 * row-level changes instead of a reset. Lists are built from letters. Each change is observed
 * through dataChanged, modelReset, countChanged and persistent indexes taken before the change.
 * QAbstractItemModelTester aborts the test on any inconsistent signal sequence.
 */
#include "app/ui/location_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

// A location per letter; an upper-case letter is the same location, unavailable.
std::vector<Location> locations(const std::string& letters) {
  // For example, "aBc" gives ids a, b and c, with b unavailable. A repeated letter produces a
  // duplicate id.
  std::vector<Location> list;
  for (const char letter : letters) {
    const char id = static_cast<char>(std::tolower(letter));
    list.push_back(Location{.id = std::string(1, id),
                            .name = "Location " + std::string(1, id),
                            .allowed = true,
                            .available = letter == id});
  }
  return list;
}

std::string idAt(const QModelIndex& index) {
  // The role is looked up by its name in roleNames.
  return index.data(index.model()->roleNames().key("locationId")).toString().toStdString();
}

// Each change lands with the fewest row changes, tells views only of what changed, and keeps
// the row of every location that stays.
TEST(LocationListModel, AChangeTouchesOnlyTheRowsItMust) {
  struct Row {
    const char* name;
    std::string from;
    std::string to;
    std::set<std::string> changedValues;
  };
  const Row rows[] = {
      {"the same list again", "abc", "abc", {}},
      {"a value changes", "abc", "aBc", {"b"}},
      {"added first, in between and last", "bd", "abcde", {}},
      {"removed first, in between and last", "abcde", "bd", {}},
      {"reversed", "abcd", "dcba", {}},
      {"moved and changed", "abc", "Cab", {"c"}},
      {"all new", "ab", "cd", {}},
      {"from none", "", "ab", {}},
      {"to none", "ab", "", {}},
      {"an id twice before", "aab", "ab", {}},
      {"an id twice after", "ab", "aba", {}},
  };
  // The Qt application must exist before the first model is built.
  test::qtApp();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LocationListModel model;
    model.setLocations(locations(row.from));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Persistent indexes follow moved rows and become invalid when their row is removed.
    std::vector<QPersistentModelIndex> before;
    for (int i = 0; i < model.count(); ++i) before.emplace_back(model.index(i));
    std::set<std::string> changed;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                       for (int i = first.row(); i <= last.row(); ++i) {
                         changed.insert(idAt(model.index(i)));
                       }
                     });
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy counts(&model, &LocationListModel::countChanged);

    model.setLocations(locations(row.to));
    EXPECT_EQ(model.locations(), locations(row.to));
    EXPECT_EQ(changed, row.changedValues);
    EXPECT_EQ(resets.count(), 0);
    // countChanged fires once whenever the size differs. For example, "bd" to "abcde" inserts
    // three rows but signals once.
    EXPECT_EQ(counts.count(), row.from.size() == row.to.size() ? 0 : 1);
    std::set<std::string> kept;
    for (const auto& index : before) {
      if (!index.isValid()) continue;
      kept.insert(idAt(index));
      // Each surviving index must still point at the row holding its own id.
      EXPECT_EQ(idAt(index), model.locations()[static_cast<std::size_t>(index.row())].id);
    }
    for (const auto& location : locations(row.to)) {
      // Every id present in both lists must have kept its original row. A removal followed by a
      // re-insert would invalidate the index and fail here.
      if (std::ranges::count(locations(row.from), location.id, &Location::id) == 0) continue;
      EXPECT_TRUE(kept.count(location.id)) << location.id << " was made anew";
    }
  }
}

}  // namespace
}  // namespace vz
