/*
 * Checks that a Problem body decodes with every field optional, ignoring unknown keys and nulls,
 * while malformed text or a mistyped field throws. It also checks that HTTPFailure keeps its
 * status and problem and builds its message from them.
 */
#include "core/http_failure.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(HTTPFailureTest, ProblemFieldsAreAllOptional) {
  const auto decoder = JSON::makeDecoder();
  EXPECT_EQ(decoder.decode<Problem>("{}"), Problem{});
  EXPECT_EQ(decoder.decode<Problem>(R"({"requestId":"r-1","code":null,"extra":true})"),
            Problem{.requestId = "r-1"});
  EXPECT_EQ(decoder.decode<Problem>(R"({"code":"c","detail":"d","status":409,"requestId":"r"})"),
            (Problem{"c", "d", 409, "r"}));
  EXPECT_THROW(decoder.decode<Problem>("not json"), JSONDecodingError);
  EXPECT_THROW(decoder.decode<Problem>(R"({"status":"409"})"), JSONDecodingError);
}

TEST(HTTPFailureTest, CarriesStatusAndProblem) {
  const HTTPFailure failure(409, Problem{.code = "LOCATION_FULL"});
  EXPECT_EQ(failure.status, 409);
  EXPECT_EQ(failure.problem->code, "LOCATION_FULL");
  // The problem code is added in parentheses only when a problem is present, as the status-500
  // case without one shows.
  EXPECT_STREQ(failure.what(), "HTTP status 409 (LOCATION_FULL)");
  EXPECT_STREQ(HTTPFailure(500, std::nullopt).what(), "HTTP status 500");
}

}  // namespace
}  // namespace vz
