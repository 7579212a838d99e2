/*
 * Answers questions about paths: where a named folder of the application lies, and how path texts
 * are joined, cleaned up and taken apart. PathPlugin::handle reads the arguments, works on
 * std::filesystem paths and passes most results through normal, so answers have no "." steps and
 * no trailing separator. Each known operation is answered before handle returns true, on failure
 * too; the `fail(...), true` returns do both in one statement.
 */
#include "shell/plugins/path/path_plugin.hpp"

#include <system_error>

#include "shell/plugins/host/args.hpp"
#include "util/u8path.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;

// Lexically normal, without a trailing separator (except for a root alone).
fs::path normal(const fs::path& p) {
  // "/a/b/" stays "/a/b/" after lexically_normal and has an empty file name, so its parent "/a/b"
  // is taken. "/" has no relative part and is kept. An empty path becomes ".".
  auto n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();
  return n.empty() ? fs::path(".") : n;
}

util::Result<std::vector<std::string>> paths_arg(const PluginCall& call) {
  auto it = call.args.find("paths");
  if (it == call.args.end() || !it->is_array()) return util::error(missing_key(call, "paths", "a list of strings"));
  std::vector<std::string> out;
  // One element that is not a string fails the whole list; nothing is skipped or converted.
  for (const auto& p : *it) {
    if (!p.is_string()) return util::error(missing_key(call, "paths", "a list of strings"));
    out.push_back(p.get<std::string>());
  }
  return out;
}

void answer_path(PluginCall& call, const util::Result<fs::path>& p) {
  if (p) {
    call.reply.ok(util::path_text(*p));
  } else {
    call.reply.fail(p.error());
  }
}

}  // namespace

util::Result<fs::path> PathPlugin::base_directory(const std::string& name) const {
  if (name == "app_config") return paths_.config_dir;
  if (name == "app_data") return paths_.data_dir;
  if (name == "app_local_data") return paths_.local_data_dir;
  if (name == "app_cache") return paths_.cache_dir;
  if (name == "app_log") return paths_.log_dir;
  if (name == "resource") return paths_.exe_dir;
  if (name == "temp") {
    std::error_code ec;
    auto t = fs::temp_directory_path(ec);
    if (ec) return util::error("the temporary folder is unknown: " + ec.message());
    return t;
  }
  return util::error("unknown base directory " + name);
}

bool PathPlugin::handle(PluginCall& call) {
  const auto& op = call.op;
  if (op == "resolve_directory") {
    auto dir = string_arg(call, "directory");
    auto sub = optional_string_arg(call, "path");
    if (!dir) return call.reply.fail(dir.error()), true;
    if (!sub) return call.reply.fail(sub.error()), true;
    auto base = base_directory(*dir);
    if (!base) return call.reply.fail(base.error()), true;
    // A known name can still have an empty folder in paths_; without this check the answer would
    // be "." or the bare sub-path.
    if (base->empty()) return call.reply.fail("the folder " + *dir + " is not known"), true;
    fs::path out = *base;
    if (*sub && !(*sub)->empty()) {
      // Appending an absolute path with `/=` would replace the base folder altogether, so it is
      // refused first.
      if (util::u8path(**sub).is_absolute())
        return call.reply.fail(missing_key(call, "path", "a path relative to the folder")), true;
      out /= **sub;
    }
    answer_path(call, normal(out));
    return true;
  }
  if (op == "join" || op == "resolve") {
    auto parts = paths_arg(call);
    if (!parts) return call.reply.fail(parts.error()), true;
    fs::path out;
    // `resolve` differs from `join` only in starting from the working folder. With an empty list
    // it answers that folder, while `join` answers ".".
    if (op == "resolve") {
      std::error_code ec;
      out = fs::current_path(ec);
      if (ec) return call.reply.fail("the working folder is unknown: " + ec.message()), true;
    }
    for (const auto& p : *parts)
      if (!p.empty()) out /= p;  // an absolute part starts over, as a shell would
    answer_path(call, normal(out));
    return true;
  }
  if (op == "normalize" || op == "basename" || op == "dirname" || op == "extname" || op == "is_absolute") {
    auto text = string_arg(call, "path");
    if (!text) return call.reply.fail(text.error()), true;
    const fs::path p(*text);
    if (op == "normalize") {
      answer_path(call, normal(p));
    } else if (op == "is_absolute") {
      call.reply.ok(p.is_absolute());
    } else if (op == "dirname") {
      // normal comes first, so "/a/b/" gives "/a"; without it the parent would be "/a/b". A bare
      // "config.json" has an empty parent and fails.
      auto parent = normal(p).parent_path();
      if (parent.empty()) return call.reply.fail("path " + *text + " has no parent folder"), true;
      call.reply.ok(util::path_text(parent));
    } else if (op == "basename") {
      auto name = util::path_text(normal(p).filename());
      if (name.empty() || name == "." || name == "..") return call.reply.fail("path " + *text + " has no file name"), true;
      auto ext = optional_string_arg(call, "ext");
      if (!ext) return call.reply.fail(ext.error()), true;
      // The ending is compared as text, dot included: ".json" turns "config.json" into "config",
      // while "json" leaves "config.". The name must be longer than the ending, so it never
      // becomes empty.
      if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
        name.resize(name.size() - (*ext)->size());
      call.reply.ok(name);
    } else {
      auto ext = util::path_text(normal(p).extension());
      // The extension includes its dot, so a size below 2 means none or a lone dot, as in "name.".
      // A name such as ".profile" has no extension either.
      if (ext.size() < 2) return call.reply.fail("path " + *text + " has no extension"), true;
      call.reply.ok(ext.substr(1));
    }
    return true;
  }
  return false;
}

}  // namespace tavrix::shell::plugins
