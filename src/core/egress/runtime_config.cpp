#include "core/egress/runtime_config.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/tun/service_config_check.hpp"
#include "util/atomic_file.hpp"
#include "util/u8path.hpp"

namespace tavrix::core::egress {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kBackgroundFailed = "background task failed";

template <class R>
util::Task<std::optional<R>> guarded(util::Task<std::optional<R>> task) {
  try {
    co_return co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Runs blocking file work on the blocking pool; nothing comes back when the work could not run
// to its end (an exception there: "background task failed"). Callables capture by reference
// only: g++ 12 destroys a coroutine lambda's non-trivial captures twice.
template <class F>
auto on_blocking_pool(util::Runtime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  // co_spawn needs a default-constructible result; a Result has none.
  return guarded<R>(rt.run_blocking([fn = std::move(f)]() mutable { return std::optional<R>(fn()); }));
}

struct CheckEnd {
  enum class Kind { Exited, TimedOut };
  Kind kind = Kind::Exited;
  std::optional<int> code;
};

using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CheckEnd)>;

// Runs the check; `limit` set: answers nothing when it passes first (the child is then killed
// and gone before this returns).
util::Task<std::optional<util::Status>> run_check(RuntimeConfigContext& ctx, const fs::path& engine,
                                                  const fs::path& file,
                                                  std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto ends = std::make_shared<EndChannel>(ex, 4);
  platform::ChildSpec spec{engine, {"check", "-c", util::path_text(file)}};
  auto child = ctx.spawn(spec, [ends](platform::ChildEvent e) {
    if (e.kind == platform::ChildEvent::Kind::Terminated)
      ends->try_send(boost::system::error_code{}, CheckEnd{CheckEnd::Kind::Exited, e.code});
  });
  if (!child) co_return util::Status(util::error(child.error()));

  // A check whose waiter goes away (cancelled) does not outlive it.
  struct KillUnlessEnded {
    std::shared_ptr<platform::ChildProcess> child;
    bool ended = false;
    ~KillUnlessEnded() {
      if (!ended) (void)child->kill();
    }
  } guard{*child};

  asio::steady_timer timer(ex);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([ends](boost::system::error_code ec) {
      if (!ec) ends->try_send(boost::system::error_code{}, CheckEnd{CheckEnd::Kind::TimedOut, std::nullopt});
    });
  }
  const CheckEnd first = co_await ends->async_receive(asio::use_awaitable);
  timer.cancel();
  if (first.kind == CheckEnd::Kind::Exited) {
    guard.ended = true;
    if (first.code && *first.code == 0) co_return util::Status{};
    co_return util::Status(util::error("sing-box rejected the effective configuration"));
  }
  // Timed out: end the child and wait until it is gone.
  (void)guard.child->kill();
  guard.ended = true;
  asio::steady_timer reap(ex, std::chrono::seconds(5));
  reap.async_wait([ends](boost::system::error_code ec) {
    if (!ec) ends->try_send(boost::system::error_code{}, CheckEnd{CheckEnd::Kind::TimedOut, std::nullopt});
  });
  (void)co_await ends->async_receive(asio::use_awaitable);
  reap.cancel();
  co_return std::nullopt;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string new_uuid_v4() {
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const auto v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

std::string runtime_config_text(const json& config) {
  return config.dump(2, ' ', false, json::error_handler_t::strict);
}

util::Task<util::Result<json>> read_config_file(RuntimeConfigContext& ctx, fs::path path) {
  auto bytes = co_await on_blocking_pool(ctx.runtime, [&path]() -> util::Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return util::error(std::error_code(errno, std::generic_category()).message());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return util::error(std::error_code(errno, std::generic_category()).message());
    return data;
  });
  if (!bytes) co_return util::error(kBackgroundFailed);
  if (!*bytes) co_return util::error(bytes->error());
  const std::string& text = bytes->value();
  // The parser would skip a byte-order mark; the file format has none.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    co_return util::error("expected value at line 1 column 1: a byte-order mark is not allowed");
  try {
    co_return json::parse(text, nullptr, true, false);
  } catch (const json::exception& e) {
    co_return util::error(e.what());
  }
}

util::Task<util::Status> validate_effective_config(RuntimeConfigContext& ctx, fs::path engine, fs::path file) {
  auto r = co_await run_check(ctx, engine, file, std::nullopt);
  co_return *r;
}

util::Task<util::Result<fs::path>> write_runtime_config(RuntimeConfigContext& ctx, fs::path source, fs::path engine,
                                                        const json& config) {
  if (source.empty() || !source.has_filename()) co_return util::error("configuration has no parent directory");
  const fs::path runtime = source.parent_path() / util::u8path("runtime-" + new_uuid_v4() + ".json");
  // The form the TUN service runs (its cache file in the service's run folder), written like
  // config.json: it holds the same secrets, so it is the user's alone (0600), and it appears whole.
  const std::string text = runtime_config_text(core::tun::to_service_form(config));

  auto written = co_await on_blocking_pool(ctx.runtime, [&]() -> util::Status {
    std::error_code ec;
    if (!fs::is_directory(runtime.parent_path(), ec)) return util::error(std::generic_category().message(ENOENT));
    return util::write_file_atomic(runtime, text, util::FileAccess::OwnerOnly);
  });
  if (!written) co_return util::error(kBackgroundFailed);
  if (!*written) co_return util::error(written->error());

  std::optional<util::Status> checked;
  try {
    checked = co_await run_check(ctx, engine, runtime, ctx.check_limit);
  } catch (...) {
    remove_quietly(runtime);  // the waiting task went away: its file goes too
    throw;
  }
  if (!checked || !*checked) {
    co_await on_blocking_pool(ctx.runtime, [&runtime] {
      remove_quietly(runtime);
      return true;
    });
    co_return util::error(checked ? checked->error() : "sing-box configuration validation timed out");
  }
  co_return runtime;
}

}  // namespace tavrix::core::egress
