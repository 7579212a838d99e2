// Route and address change notifications: every change of a route or a unicast address of
// either family (added, deleted, changed) calls `on_change`, on a thread of the watch's own
// (Windows: the system's). Bursts may be reported as one call.
//
// Ownership: destroying the RouteWatch cancels the registrations; no call arrives after the
// destructor has returned. `on_change` must return quickly and must not throw.
// Failure: the system's error text (Windows: the message of the status as an HRESULT and
// "(0xHHHHHHHH)"); nothing stays registered then.
#pragma once

#include <functional>
#include <memory>

#include "util/result.hpp"

namespace tavrix::platform {

class RouteWatch {
 public:
  virtual ~RouteWatch() = default;
};

util::Result<std::unique_ptr<RouteWatch>> watch_route_changes(std::function<void()> on_change);

}  // namespace tavrix::platform
