/*
 * Turns the front end's mode argument and config.json into checked values, and keeps the record of
 * the engine this process started. Mode parsing reports failures as text, while the port reader
 * answers the default port for input it cannot use. The record sits behind a short mutex: the
 * readers copy values out under it, so callers hold nothing that another thread may change.
 * Raising the generation also wakes the egress monitor, which ties the two signals together.
 */
#include "core/engine/runtime.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/engine/written.hpp"

namespace tavrix::core::engine {

std::string_view proxy_mode_name(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::SystemProxy: return "SystemProxy";
    case ProxyMode::ManualProxy: return "ManualProxy";
    case ProxyMode::TunProxy: return "TunProxy";
  }
  return "SystemProxy";
}

std::string_view state_mode_text(ProxyMode mode) {
  return mode == ProxyMode::TunProxy ? "tun" : "mixed";
}

namespace {

// How a JSON value is named in argument errors: integer `2`, boolean `true`, null, sequence, ...
std::string json_kind(const nlohmann::ordered_json& v) {
  // The parser stores 2 as unsigned and -3 as signed, so both number kinds are needed to print
  // "integer" with the right value.
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float: {
      auto d = v.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole double prints without a point, so 2.0 comes out as "2" and gets ".0" to stay
      // distinct from an integer. Text such as 1.5, 1e+20, nan or inf already holds one of the
      // searched characters and is left alone.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::ordered_json::value_t::string: return fmt::format("string {}", quote_text(v.get<std::string>()));
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

// The comparison is exact in case, so "tunproxy" ends in the error text, which quotes the name as
// received.
util::Result<ProxyMode> proxy_mode_from_name(const std::string& name) {
  for (auto mode : {ProxyMode::SystemProxy, ProxyMode::ManualProxy, ProxyMode::TunProxy})
    if (name == proxy_mode_name(mode)) return mode;
  return util::error(fmt::format(
      "unknown variant `{}`, expected one of `SystemProxy`, `ManualProxy`, `TunProxy`", name));
}

}  // namespace

util::Result<ProxyMode> read_proxy_mode(const nlohmann::ordered_json& value) {
  if (value.is_string()) return proxy_mode_from_name(value.get<std::string>());
  if (value.is_object()) {
    // The size test also rejects {} here, before begin() is dereferenced below.
    if (value.size() != 1) return util::error("invalid value: map, expected map with a single key");
    auto it = value.begin();
    auto mode = proxy_mode_from_name(it.key());
    // The key is judged before its value, so {"Tun":1} reports the unknown variant and not the
    // integer.
    if (!mode.ok()) return mode;
    if (!it.value().is_null())
      return util::error(fmt::format("invalid type: {}, expected unit", json_kind(it.value())));
    return mode;
  }
  return util::error(fmt::format("invalid type: {}, expected string or map", json_kind(value)));
}

std::string ProcessManagerSnapshot::child_pid_text() const { return optional_text(child_pid); }
std::string ProcessManagerSnapshot::child_alive_text() const { return optional_text(child_alive); }
std::string ProcessManagerSnapshot::mode_text() const {
  if (!mode) return "None";
  return fmt::format("Some({})", proxy_mode_name(*mode));
}

// The lock and the egress signals read the executor from deps_, which is declared first and so
// already filled; the parameter has been moved from by then.
EngineRuntime::EngineRuntime(EngineDeps deps, EngineSettings settings, WallClock clock)
    : deps_(std::move(deps)),
      settings_(std::move(settings)),
      cell_(std::move(clock)),
      engine_lock_(deps_.executor),
      egress_(deps_.executor) {}

ProcessManagerSnapshot EngineRuntime::process_manager_snapshot() {
  auto pm = lock_process_manager();
  ProcessManagerSnapshot s;
  if (pm->child) {
    s.child_pid = pm->child->pid();
    s.child_alive = true;
  }
  if (pm->mode) s.mode = *pm->mode;
  return s;
}

std::optional<std::pair<ProxyMode, std::string>> EngineRuntime::process_manager_mode_and_path() {
  auto pm = lock_process_manager();
  if (!pm->mode || !pm->config_path) return std::nullopt;
  return std::make_pair(*pm->mode, *pm->config_path);
}

void EngineRuntime::clear_process_manager() {
  // Declared outside the block so that it outlives the guard, and a child's destructor does not
  // run with the mutex held.
  std::shared_ptr<EngineChild> dropped;
  {
    auto pm = lock_process_manager();
    dropped = std::move(pm->child);
    pm->mode.reset();
    pm->config_path.reset();
    pm->is_stopping = false;
  }
  // The handle is closed here, outside the lock.
}

std::uint64_t EngineRuntime::bump_engine_generation() {
  // fetch_add answers the old value, hence the extra one: 4 becomes 5 and 5 is returned. The count
  // rises before the wake-up, so a woken reader can already see it.
  auto next = generation_.fetch_add(1) + 1;
  egress_.wake_egress_reprobe();
  return next;
}

std::uint16_t EngineRuntime::read_proxy_port() const {
  // Without this test an empty folder would give the relative path config.json, read from the
  // working directory.
  if (settings_.config_dir.empty()) return kDefaultProxyPort;
  return read_proxy_port_file(settings_.config_dir / kConfigFileName);
}

std::vector<std::uint16_t> EngineRuntime::listener_ports(std::uint16_t port) const {
  // With equal ports a single entry keeps a start from probing and cleaning the same port twice.
  if (port == settings_.control_port) return {port};
  return {port, settings_.control_port};
}

bool EngineRuntime::is_running_body(std::string secret) {
  if (deps_.app_data) deps_.app_data->set_api_secret(std::move(secret));
  return cell_.snapshot().kind == EngineStateKind::Running;
}

// The byte-order mark is tested by hand because the JSON parser would skip it and accept the file.
std::uint16_t read_proxy_port_file(const std::filesystem::path& config_json) {
  std::ifstream in(config_json, std::ios::binary);
  if (!in) return kDefaultProxyPort;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return kDefaultProxyPort;
  // A byte-order mark is not JSON.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return kDefaultProxyPort;

  // With exceptions off, a syntax error gives a discarded value, which the next line turns into
  // the default.
  auto doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return kDefaultProxyPort;
  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array()) return kDefaultProxyPort;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto type = inbound.find("type");
    auto tag = inbound.find("tag");
    if (type == inbound.end() || tag == inbound.end()) continue;
    // The string tests come first, so a numeric type or tag skips the inbound.
    if (!type->is_string() || *type != "mixed" || !tag->is_string() || *tag != "mixed") continue;
    auto port = inbound.find("listen_port");
    if (port == inbound.end()) continue;
    // An unusable port does not end the search: with ports 0 and then 7890 in two mixed inbounds,
    // the answer is 7890. A fraction or a text matches neither branch.
    if (port->is_number_unsigned()) {
      auto v = port->get<std::uint64_t>();
      // The range is tested in 64 bits before narrowing; a bare cast would turn 70000 into 4464.
      if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
    } else if (port->is_number_integer()) {
      auto v = port->get<std::int64_t>();
      if (v >= 1 && v <= 65535) return static_cast<std::uint16_t>(v);
    }
  }
  return kDefaultProxyPort;
}

}  // namespace tavrix::core::engine
