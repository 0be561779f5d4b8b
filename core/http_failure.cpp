/*
 * Decodes the API's problem body into its optional members and builds the error for a non-2xx
 * reply, whose message names only the status and the problem code.
 */
#include "core/http_failure.h"

namespace vz {
namespace {

std::string describe(int status, const std::optional<Problem>& problem) {
  // For status 404 and code "x" the text is "HTTP status 404 (x)".
  std::string text = "HTTP status " + std::to_string(status);
  if (problem && problem->code) text += " (" + *problem->code + ")";
  return text;
}

}  // namespace

Problem Problem::fromJSON(const JSON::ObjectReader& r) {
  return Problem{
      .code = r.optional<std::string>("code"),
      .detail = r.optional<std::string>("detail"),
      .status = r.optional<std::int64_t>("status"),
      .requestId = r.optional<std::string>("requestId"),
  };
}

HTTPFailure::HTTPFailure(int status, std::optional<Problem> problem)
    : std::runtime_error(describe(status, problem)), status(status), problem(std::move(problem)) {}

}  // namespace vz
