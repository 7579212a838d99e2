// The pages' HTTP plugin `http`: `fetch` prepares a request and answers its resource id,
// `fetch_send` runs it and answers the response head, `fetch_read_body` answers the whole body as
// text (or, with `chunked` true, the bytes received since the last read as {data: base64, done},
// waiting for the next bytes when there are none yet, so that an endless body can be followed),
// `fetch_cancel` abandons the request at any stage and `fetch_cancel_body` drops an unread
// body. A body, or what of it has not been read, is held up to the transfer options' `max_body`;
// beyond that the request fails. The request's address and every redirect target must lie inside
// the call's URL scope; only http and https are spoken. Every request has a time limit for the
// whole of it (redirects and body included): the page's `timeout` in milliseconds, else the
// default of the transfer options (30 s); a request still running then fails with "request timed
// out after <ms> ms". A page that follows an endless body names a long limit of its own.
//
// A request's resource id names it from `fetch` until its body has been read, or until it failed
// or was abandoned; the head's `rid` is that same id. A request belongs to the window whose page
// prepared it: when that window loads a new document or is destroyed, every request of it is
// abandoned as `fetch_cancel` would (its transfer stops, a waiting call fails "request
// cancelled").
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/plugins/http/http_transfers.hpp"
#include "shell/plugins/host/plugin_api.hpp"

namespace tavrix::shell::plugins {

class HttpPlugin final : public PluginService {
 public:
  // The resource table must outlive the plugin.
  explicit HttpPlugin(ResourceTable& resources, HttpTransferOptions options = {});
  ~HttpPlugin() override;

  bool handle(PluginCall& call) override;
  void page_reset(const std::string& label) override;

  // Requests sent and not yet ended (tests).
  std::size_t running() const;

 private:
  void fetch(PluginCall& call);
  void send(PluginCall& call);
  void read_body(PluginCall& call);
  void cancel(PluginCall& call, bool body_only);
  // Ends a request at whatever stage it is in (a FetchResource).
  void abandon(const std::shared_ptr<void>& resource);

  ResourceTable& resources_;
  std::size_t max_body_;
  // Every request prepared and not yet gone, for page_reset (FetchResource, held weakly).
  mutable std::mutex live_mu_;
  std::vector<std::weak_ptr<void>> live_;
  std::unique_ptr<HttpTransfers> transfers_;  // last: its thread ends before the rest goes
};

}  // namespace tavrix::shell::plugins
