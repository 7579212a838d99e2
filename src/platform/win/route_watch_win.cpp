// Route and address changes from NotifyRouteChange2 and NotifyUnicastIpAddressChange; the
// system calls back on threads of its own. CancelMibChangeNotify2 waits for callbacks that are
// running, so none arrives after the destructor.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include "platform/route_watch.hpp"
#include "platform/win/ip_helper_text_win.hpp"

namespace tavrix::platform {

namespace {

// Holds the two registrations and the callback they share. The system keeps `this` as the callback
// context, so the object must stay at one address until both are cancelled; the factory therefore
// makes it on the heap.
class WinRouteWatch : public RouteWatch {
 public:
  explicit WinRouteWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {}
  // A null handle means that registration failed or was never made. Cancelling happens in the
  // destructor body, while on_change_ still exists for a callback that is running. For the same
  // reason on_change must not destroy the watch: the cancel would wait for its own caller.
  ~WinRouteWatch() override {
    for (HANDLE h : {route_, address_}) {
      if (h != nullptr) ::CancelMibChangeNotify2(h);
    }
  }

  util::Status start() {
    // AF_UNSPEC covers IPv4 and IPv6; FALSE asks for no initial call at registration.
    DWORD status = ::NotifyRouteChange2(AF_UNSPEC, &WinRouteWatch::on_route, this, FALSE, &route_);
    if (status != NO_ERROR) {
      route_ = nullptr;
      return util::error(win::hresult_error_text(static_cast<std::int32_t>(status)));
    }
    status = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &WinRouteWatch::on_address, this, FALSE, &address_);
    if (status != NO_ERROR) {
      address_ = nullptr;
      ::CancelMibChangeNotify2(route_);
      // Cleared so that the destructor does not cancel the same registration again.
      route_ = nullptr;
      return util::error(win::hresult_error_text(static_cast<std::int32_t>(status)));
    }
    return {};
  }

 private:
  static void WINAPI on_route(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<WinRouteWatch*>(context)->notify();
  }
  static void WINAPI on_address(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<WinRouteWatch*>(context)->notify();
  }
  // An exception must not unwind into the system's calling thread, so it ends here and that
  // notification is dropped.
  void notify() noexcept {
    try {
      on_change_();
    } catch (...) {
    }
  }

  std::function<void()> on_change_;
  HANDLE route_ = nullptr;
  HANDLE address_ = nullptr;
};

}  // namespace

util::Result<std::unique_ptr<RouteWatch>> watch_route_changes(std::function<void()> on_change) {
  auto watch = std::make_unique<WinRouteWatch>(std::move(on_change));
  auto st = watch->start();
  if (!st) return util::error(st.error());
  return std::unique_ptr<RouteWatch>(std::move(watch));
}

}  // namespace tavrix::platform
