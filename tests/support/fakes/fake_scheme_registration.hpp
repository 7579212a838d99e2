// In-memory per-user scheme registrations for tests, with the system's return codes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/scheme_registration.hpp"

namespace tavrix::test {

// Keeps a map from scheme name to program path under a mutex, so a registration is seen by later
// existence checks until it is deleted. Each operation refuses an invalid scheme name before it
// touches the map, and registering a scheme again replaces its program.
class FakeSchemeRegistration final : public platform::SchemeRegistration {
 public:
  util::Status register_for_user(const std::string& scheme, const std::filesystem::path& program) override {
    if (!platform::is_valid_scheme_name(scheme)) return util::error("not a URL scheme");
    std::lock_guard lock(mu_);
    registered_[scheme] = program;
    return {};
  }
  util::Result<bool> user_registration_exists(const std::string& scheme) override {
    if (!platform::is_valid_scheme_name(scheme)) return util::error("not a URL scheme");
    std::lock_guard lock(mu_);
    return registered_.count(scheme) > 0;
  }
  long delete_user_registration(const std::string& scheme) override {
    if (!platform::is_valid_scheme_name(scheme)) return platform::kSchemeInvalid;
    std::lock_guard lock(mu_);
    // Comes after the name check, so an invalid name still answers kSchemeInvalid. The entry stays
    // registered.
    if (delete_code) return *delete_code;
    // erase() returns the number removed, so deleting the same scheme twice gives kSchemeDeleted,
    // then kSchemeNotRegistered.
    return registered_.erase(scheme) > 0 ? platform::kSchemeDeleted : platform::kSchemeNotRegistered;
  }

  std::optional<long> delete_code;  // answered instead of deleting (a denied deletion)

 private:
  std::mutex mu_;
  std::map<std::string, std::filesystem::path> registered_;
};

}  // namespace tavrix::test
