/*
 * Checks ClientError's mapping between cases and raw names. Lookup accepts only the exact,
 * case-sensitive spelling, and every case index below kCaseCount reports its raw value through
 * what() and maps back to itself.
 */
#include "core/client_error.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(ClientErrorTest, RawValueLookupIsExact) {
  struct Row {
    const char* raw;
    std::optional<ClientError> expected;
  };
  // Near misses by letter case, separator or trailing space, and the empty string, all find no
  // case.
  const Row rows[] = {
      {"invalidResponse", ClientError::invalidResponse},
      {"operationFailed", ClientError::operationFailed},
      {"cleanupPending", ClientError::cleanupPending},
      {"InvalidResponse", std::nullopt},
      {"invalid_response", std::nullopt},
      {"", std::nullopt},
      {"invalidResponse ", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ClientError::fromRawValue(row.raw), row.expected) << row.raw;
  }
}

TEST(ClientErrorTest, EveryCaseDescribesItselfByItsRawValueAndRoundTrips) {
  // Assumes cases are numbered 0 to kCaseCount minus one, so each cast names a real case.
  for (int i = 0; i < ClientError::kCaseCount; ++i) {
    const ClientError error(static_cast<ClientError::Case>(i));
    EXPECT_EQ(std::string_view(error.what()), error.rawValue());
    EXPECT_EQ(ClientError::fromRawValue(error.rawValue()), error) << error.rawValue();
  }
  EXPECT_STREQ(ClientError(ClientError::tunnelStartTimedOut).what(), "tunnelStartTimedOut");
}

}  // namespace
}  // namespace vz
