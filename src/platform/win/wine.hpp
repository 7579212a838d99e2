// Whether this Windows program runs under Wine, for tests that must skip what Wine does not do.
#pragma once

#include <optional>
#include <string>

namespace tavrix::platform::win {

// Wine's version ("8.0") when running under Wine; nothing on Windows.
std::optional<std::string> wine_version();

}  // namespace tavrix::platform::win
