// The body of a request to the identity server's token endpoint, as
// application/x-www-form-urlencoded text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"

namespace vz {

namespace FormBody {

using Field = std::pair<std::string, std::string>;

/// `text` as UTF-8 percent-encoded for a URL query value: ASCII letters and digits and
/// - . _ ~ ! $ ' ( ) * , ; = : @ / ? + stay, every other byte becomes "%XY" (upper-case hex).
std::string percentEncode(std::string_view text);

/// The fields in the given order as name=value joined by "&", values percent-encoded, and then
/// every "+" written as "%2B", so that a plus sign in a password never reads as a space.
Bytes encode(const std::vector<Field>& fields);

}  // namespace FormBody

}  // namespace vz
