// Parses arbitrary text as a URL (optionally behind the API or identity origin, so the policy's
// deeper rules are reached) and judges it as a request with one of the methods.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/environment.h"
#include "core/url_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT", "get"};
  std::string text;
  switch (data[0] % 3) {
    case 1:
      text = "https://" + vz::Environment::apiHost();
      break;
    case 2:
      text = "https://" + vz::Environment::identityHost();
      break;
    default:
      break;
  }
  const auto method = data[1] % 6;
  text.append(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto url = vz::URL::parse(text);
  if (!url) return 0;
  if (url->absoluteString() != text) std::abort();
  vz::URLRequest request;
  request.url = url;
  if (method < 5) request.method = kMethods[method];
  const bool allowed = vz::URLPolicy::allows(request);
  const bool api = vz::URLPolicy::isAPIURL(*url);
  const bool identity = vz::URLPolicy::isIdentityURL(*url);
  // Whatever the policy lets through stays on one of the two hosts, over https.
  if ((allowed || api || identity) &&
      (url->scheme() != "https" || (url->host() != vz::Environment::apiHost() &&
                                    url->host() != vz::Environment::identityHost()))) {
    std::abort();
  }
  if (allowed && !api && !identity) std::abort();
  return 0;
}
