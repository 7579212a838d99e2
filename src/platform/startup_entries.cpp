// Checks shared by every implementation of the autostart and scheme-registration facilities.
#include "platform/autostart.hpp"
#include "platform/scheme_registration.hpp"

namespace tavrix::platform {
namespace {

// Plain range tests do not depend on the C locale, and bytes of non-ASCII UTF-8 text match none of
// them.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_scheme_name(const std::string& scheme) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (scheme.empty() || scheme.size() > 64 || !is_ascii_letter(scheme.front())) return false;
  for (char c : scheme)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool is_valid_autostart_name(const std::string& name) {
  // Dots are refused only in front, spaces at both ends: "App." passes, ".App" and "App " do not.
  if (name.empty() || name.size() > 64 || name.front() == ' ' || name.front() == '.' || name.back() == ' ')
    return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != ' ' && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace tavrix::platform
