// The command line of the elevated helper run: "--tavrix-tun-helper", the verb and its arguments,
// each item written by the Windows command-line rules so that the helper's C run time splits the
// text back into exactly the same items.
//
// Writing an item: a non-empty item without space, tab, double quote or backslash stays as it is;
// any other item is put in double quotes, where a run of n backslashes before a double quote
// becomes 2n+1 backslashes and the quote, a run of n backslashes at the end becomes 2n
// backslashes, and every other character is copied. The empty item is "".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrix::core::engine::tun {

inline constexpr std::string_view kHelperFlag = "--tavrix-tun-helper";

std::string quote_windows_arg(std::string_view item);

// The items written and joined with single spaces.
std::string join_windows_args(const std::vector<std::string>& items);

// The parameters of a helper run: the flag, the verb, then the arguments.
std::string helper_parameters(std::string_view verb, const std::vector<std::string>& args);

// Splits a parameter text as the Windows C run time does (blanks are space and tab; 2n
// backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal quote; other
// backslashes are literal; "" inside quotes is a literal quote).
std::vector<std::string> split_windows_args(std::string_view text);

}  // namespace tavrix::core::engine::tun
