// Log files of the privileged side: the TUN service's log (its own lines and the engine's
// output), its DNS log, and the installation log that the elevated helper writes. They live in
// the protected service folder and only the system account and the administrators may read them
// (platform/private_file.hpp: set when this process creates the file, and once per process for a
// file that an earlier version left).
//
// Each file is capped: a line that would take it past `cap` bytes first moves it to
// "<file>.1" (dropping an older one), so that at most two files of `cap` bytes are kept. Nothing
// is ever written to the temporary folder from here.
//
// Thread-safety: any thread; one lock in this process orders the appends. Failures are ignored
// (a log line is never worth failing the caller).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrix::core::tun {

inline constexpr std::uintmax_t kPrivilegedLogCap = 5u * 1024u * 1024u;

// Appends "[{unix seconds}] {message}\n" ("?" for a clock before 1970).
void append_privileged_log(const std::filesystem::path& file, std::string_view message,
                           std::uintmax_t cap = kPrivilegedLogCap);
// Appends `line` and a line feed as it stands (the engine's output).
void append_privileged_line(const std::filesystem::path& file, std::string_view line,
                            std::uintmax_t cap = kPrivilegedLogCap);

// "[{unix seconds}] " for now.
std::string log_stamp();

}  // namespace tavrix::core::tun
