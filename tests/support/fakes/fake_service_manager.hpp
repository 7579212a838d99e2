// An in-memory service manager with one service, for the TUN service client and engine control.
// The service's behaviour after a start request is scripted; every call is counted.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace tavrix::test {

// Plays one Windows service whose whole state sits in a shared FakeService, so the test, the
// opener, the managers and the service handles all see the same object. The opener makes a
// manager, the manager opens or creates a service handle, and the handle's start and stop set
// `state` and may queue a pending phase in `script`, which queries report first. Failures carry
// Windows error codes and are decided by the flags a test sets beforehand.
struct FakeService {
  enum class AfterStart { Running, StopsAtOnce, StaysPending };

  std::mutex mu;
  bool registered = false;
  bool elevated = true;  // create, delete and the DACL are refused (5) when false
  bool manager_unavailable = false;
  bool ignores_stop = false;  // a stop control is taken, but the service never stops
  // 1 is stopped, 2 start pending, 3 stop pending and 4 running.
  std::uint32_t state = 1;
  AfterStart after_start = AfterStart::Running;
  // States to report at the next queries before the current one (pending phases).
  std::deque<std::uint32_t> script;
  std::optional<platform::ServiceError> refuse_next_start;
  std::optional<platform::ServiceError> refuse_dacl;
  std::string binary_path;
  std::string dacl;
  std::vector<std::vector<std::string>> starts;
  int stop_controls = 0;
  int creates = 0;
  int deletes = 0;
  // Raised and lowered by the constructors and destructors of both managers and service handles,
  // so 0 means all of them were released.
  int open_handles = 0;

  // Each call uses up one scripted state; once the script is empty, `state` is repeated. After a
  // start with AfterStart::Running the first query gives 2 and later ones give 4.
  std::uint32_t query() {
    std::lock_guard lock(mu);
    if (!script.empty()) {
      auto s = script.front();
      script.pop_front();
      return s;
    }
    return state;
  }
};

class FakeServiceHandle : public platform::ServiceHandle {
 public:
  explicit FakeServiceHandle(std::shared_ptr<FakeService> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->open_handles;
  }
  ~FakeServiceHandle() override {
    std::lock_guard lock(s_->mu);
    --s_->open_handles;
  }
  platform::ServiceResult<platform::ServiceStatus> query_status() override {
    // Takes no lock here because query() locks the same non-recursive mutex itself.
    return platform::ServiceStatus{s_->query(), 0, 0};
  }
  platform::ServiceStatusResult start(const std::vector<std::string>& args) override {
    std::lock_guard lock(s_->mu);
    // Good for one start only: it is cleared here, so a retry goes through. It is checked before
    // the state, and the refused start is not added to `starts`.
    if (s_->refuse_next_start) {
      auto e = *s_->refuse_next_start;
      s_->refuse_next_start.reset();
      return e;
    }
    // A service still pending (2) is refused as well, not just a running one.
    if (s_->state != 1) return platform::ServiceError{1056, "An instance of the service is already running."};
    s_->starts.push_back(args);
    // `state` takes its final value at once and the script only delays its showing. StopsAtOnce
    // therefore reports 2 and then 1, as a service that dies while starting, and StaysPending
    // reports 2 until a stop is taken.
    switch (s_->after_start) {
      case FakeService::AfterStart::Running: s_->script = {2}; s_->state = 4; break;
      case FakeService::AfterStart::StopsAtOnce: s_->script = {2}; s_->state = 1; break;
      case FakeService::AfterStart::StaysPending: s_->state = 2; break;
    }
    return platform::ServiceOk{};
  }
  platform::ServiceStatusResult control_stop() override {
    std::lock_guard lock(s_->mu);
    // Counted before the checks, so a stop that is refused or ignored counts too.
    ++s_->stop_controls;
    if (s_->state == 1) return platform::ServiceError{1062, "The service has not been started."};
    if (s_->ignores_stop) return platform::ServiceOk{};
    // Replaces phases left over from a start, so the next query shows 3 and the one after it 1.
    s_->script = {3};
    s_->state = 1;
    return platform::ServiceOk{};
  }
  platform::ServiceStatusResult mark_for_delete() override {
    std::lock_guard lock(s_->mu);
    if (!s_->elevated) return platform::ServiceError{5, "Access is denied."};
    ++s_->deletes;
    // The registration ends at once, whatever the state and however many handles are open; the
    // next open_service answers 1060.
    s_->registered = false;
    return platform::ServiceOk{};
  }
  platform::ServiceStatusResult set_dacl_from_sddl(const std::string& sddl) override {
    std::lock_guard lock(s_->mu);
    if (!s_->elevated) return platform::ServiceError{5, "Access is denied."};
    // Unlike `refuse_next_start` this stays set, so later attempts are refused too. `dacl` keeps
    // its former value.
    if (s_->refuse_dacl) return *s_->refuse_dacl;
    s_->dacl = sddl;
    return platform::ServiceOk{};
  }

 private:
  std::shared_ptr<FakeService> s_;
};

class FakeServiceManager : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(std::shared_ptr<FakeService> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->open_handles;
  }
  ~FakeServiceManager() override {
    std::lock_guard lock(s_->mu);
    --s_->open_handles;
  }
  platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> open_service(const std::string&,
                                                                                std::uint32_t) override {
    {
      // The lock must end with this block, because the handle's constructor below locks the same
      // mutex and would otherwise deadlock.
      std::lock_guard lock(s_->mu);
      if (!s_->registered) {
        return platform::ServiceError{1060, "The specified service does not exist as an installed service."};
      }
    }
    return std::unique_ptr<platform::ServiceHandle>(std::make_unique<FakeServiceHandle>(s_));
  }
  platform::ServiceResult<std::unique_ptr<platform::ServiceHandle>> create_service(
      const platform::ServiceRegistration& r) override {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->elevated) return platform::ServiceError{5, "Access is denied."};
      if (s_->registered) return platform::ServiceError{1073, "The specified service already exists."};
      s_->registered = true;
      // A new registration begins stopped and without a DACL, even after an earlier one was
      // deleted; the recorded starts and counters carry on.
      s_->state = 1;
      s_->binary_path = r.binary_path;
      s_->dacl.clear();
      ++s_->creates;
    }
    return std::unique_ptr<platform::ServiceHandle>(std::make_unique<FakeServiceHandle>(s_));
  }

 private:
  std::shared_ptr<FakeService> s_;
};

// The returned callable shares ownership of the service and ignores the access mask. Each call
// gives a new manager over the same state.
inline auto fake_manager_opener(std::shared_ptr<FakeService> s) {
  return [s](std::uint32_t) -> platform::ServiceResult<std::unique_ptr<platform::ServiceManager>> {
    if (s->manager_unavailable) return platform::ServiceError{5, "Access is denied."};
    return std::unique_ptr<platform::ServiceManager>(std::make_unique<FakeServiceManager>(s));
  };
}

}  // namespace tavrix::test
