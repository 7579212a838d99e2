/*
 * Serves the pages' file operations. handle() copies the call and posts it to the blocking
 * executor; there run() picks the operation, passes each path argument through check() and works
 * on the resolved path that check() returns, and answer() sends the result or error. Operations
 * that span several calls keep their open stream in the resource table and hand the page an id, so
 * later calls name the id instead of a path. Files are created or replaced through the util
 * helpers so that they get owner-only access.
 */
#include "shell/plugins/fs/fs_service.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "shell/plugins/fs/fs_paths.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using util::error;

// What the pages write lies in the user's application folders and holds the user's secrets (the
// engine configuration with its control secret and outbound credentials): the user's alone.
constexpr auto kPagesFiles = util::FileAccess::OwnerOnly;

// Resolves links and dots as far as the path exists and keeps the rest, so a file not created yet
// still has a comparable form. If the file system reports an error, the path is only tidied by its
// text: /a/x/../b becomes /a/b.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : out;
}

std::string sys_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return fmt::format("failed to {} {}: {}", what, path_to_utf8(path), ec.message());
}

// A file created through `create` and written through `write` (the handle is write-only).
struct FileHandle {
  // Held during each write or resize, since jobs for the same handle may run on different threads.
  std::mutex mu;
  // Kept beside the stream because resizing and error texts need the path, which a stream does not
  // give back.
  fs::path path;
  std::ofstream out;
};

// The lines of a text file, read one call at a time.
struct LineReader {
  // Keeps two jobs from reading the same stream at once, which would mix up lines.
  std::mutex mu;
  std::ifstream in;
};

// What a job needs of the call, copied: the job runs on another thread after handle() returned.
struct Request {
  std::string op;
  nlohmann::json args;
  std::string window_label;
  // A copy of the scope, since the call only points to it; empty when the call had none.
  std::optional<Scope> scope;
  BridgeReply reply;
};

// True only for a JSON true inside `options`; a missing key, the text "true" or the number 1 all
// count as false.
bool flag(const nlohmann::json& args, const char* key) {
  auto o = args.find("options");
  if (o == args.end() || !o->is_object()) return false;
  auto it = o->find(key);
  return it != o->end() && it->is_boolean() && it->get<bool>();
}

// A missing or null `len` means 0, which empties the file. Negative numbers and fractions are
// refused.
util::Result<std::uint64_t> length_arg(const nlohmann::json& args, std::string_view op) {
  auto it = args.find("len");
  if (it == args.end() || it->is_null()) return std::uint64_t{0};
  if (!it->is_number_unsigned()) return error(fmt::format("invalid args `len` for command `{}`: expected a size", op));
  return it->get<std::uint64_t>();
}

// `data` as text (written as UTF-8) or as a list of byte values.
util::Result<std::string> data_arg(const nlohmann::json& args, std::string_view op) {
  auto it = args.find("data");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  if (it != args.end() && it->is_array()) {
    std::string out;
    out.reserve(it->size());
    for (const auto& b : *it) {
      // The range is checked on the wide value before narrowing; otherwise 256 would silently turn
      // into 0. The list [72, 105] becomes the text "Hi".
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return error(fmt::format("invalid args `data` for command `{}`: expected text or bytes", op));
      out.push_back(static_cast<char>(b.get<std::uint8_t>()));
    }
    return out;
  }
  return error(fmt::format("invalid args `data` for command `{}`: expected text or bytes", op));
}

// A resolved path still holding a symbolic link is one whose link points nowhere yet: opening it
// would create the file wherever the link points, so it is refused.
util::Status no_dangling_link(const fs::path& path) {
  // Tests each prefix in turn, for /a/b/c first /, then /a, /a/b and /a/b/c, because the link may
  // sit in the middle. symlink_status looks at the entry itself instead of following it. A part
  // that does not exist is no link, so the path of a new file passes.
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(prefix, ec)))
      return error(fmt::format("forbidden path: {} (symbolic link)", path_to_utf8(path)));
  }
  return {};
}

}  // namespace

// ---- FileDropGrants ---------------------------------------------------------------------------

FileDropGrants& FileDropGrants::shared() {
  // Built on first use, which the language makes safe across threads, and shared by the whole
  // process.
  static FileDropGrants grants;
  return grants;
}

void FileDropGrants::grant(const std::string& window_label, const std::vector<fs::path>& paths) {
  std::lock_guard lock(mu_);
  // Drops add up over the run: a new drop never withdraws an earlier one, and the set absorbs
  // repeats.
  auto& set = by_window_[window_label];
  for (const auto& p : paths)
    if (p.is_absolute()) set.insert(resolved(p));
}

// An exact lookup, so the caller must pass the path through resolved() first. A dropped folder
// grants the folder's own path, not the files in it.
bool FileDropGrants::granted(const std::string& window_label, const fs::path& path) const {
  std::lock_guard lock(mu_);
  auto it = by_window_.find(window_label);
  return it != by_window_.end() && it->second.contains(path);
}

// ---- FsService --------------------------------------------------------------------------------

namespace {

// Only references: the job that builds it must own the folders and the request until run() has
// returned.
struct Context {
  const FsFolders& folders;
  FileDropGrants& drops;
  const Request& req;
};

// Maps the directory names pages may use to real folders. A known name can still give an empty
// path, which check() turns into an error.
util::Result<fs::path> base_folder(const FsFolders& f, const std::string& name) {
  if (name == "app_config") return f.app.app_config;
  if (name == "app_data") return f.app.app_data;
  if (name == "app_local_data") return f.app.app_local_data;
  if (name == "app_cache") return f.app.app_cache;
  if (name == "app_log") return f.app.app_log;
  if (name == "resource") return f.resource;
  if (name == "temp") return f.temp;
  return error(fmt::format("unknown base directory {}", name));
}

// The gate each path argument goes through: returns the resolved path to work on, or an error.
// `key` names the argument and `base_key` the option with its base directory. `read_only` must be
// true only where the operation leaves this path unchanged, because it opens the way for dropped
// files. Callers must use the returned path, not the page's text, or they would act on something
// that was not checked.
util::Result<fs::path> check(const Context& c, const char* key, const char* base_key, bool read_only) {
  auto text = string_arg(c.req.args, key, c.req.op);
  if (!text) return error(text.error());
  fs::path path;
  const nlohmann::json* base = nullptr;
  if (auto o = c.req.args.find("options"); o != c.req.args.end() && o->is_object())
    if (auto b = o->find(base_key); b != o->end() && !b->is_null()) base = &*b;
  // With a base directory the text must be relative and stay below it: "../x" is refused even if
  // the result would be within the scope. Without one the text is taken as it stands and
  // path_allowed decides.
  if (base != nullptr) {
    if (!base->is_string()) return error(fmt::format("invalid args `options.{}`: expected a directory name", base_key));
    auto folder = base_folder(c.folders, base->get<std::string>());
    if (!folder) return error(folder.error());
    if (folder->empty()) return error(fmt::format("base directory {} is not known", base->get<std::string>()));
    auto below = relative_below(*folder, *text);
    if (!below) return error(fmt::format("forbidden path: {}", *text));
    path = std::move(*below);
  } else {
    path = path_from_utf8(*text);
  }

  const Scope* scope = c.req.scope ? &*c.req.scope : nullptr;
  auto allowed = path_allowed(scope, c.folders.app, path);
  // Dropped files are a fallback for reading only, tried after the scope has said no.
  if (!allowed && read_only && path.is_absolute()) {
    // A file dropped onto this window, unless the scope denies it outright.
    const fs::path target = resolved(path);
    if (c.drops.granted(c.req.window_label, target)) {
      // The path goes through path_allowed again with a scope that allows this one file but keeps
      // the original denials, so a drop cannot override a deny rule.
      Scope only_this;
      only_this.allow.push_back({{"path", path_to_utf8(target)}});
      if (scope != nullptr) only_this.deny = scope->deny;
      allowed = path_allowed(&only_this, c.folders.app, target);
    }
  }
  if (!allowed) return error(allowed.error());
  // Comes last because it needs the resolved path: links that lead somewhere are already replaced,
  // so one that remains has no target.
  if (auto st = no_dangling_link(*allowed); !st) return error(st.error());
  return *allowed;
}

// Turns the outcome of the job into the one reply the page is waiting for.
template <class F>
void answer(const Request& req, F&& body) {
  util::Result<Json> out = body();
  if (!out) return req.reply.fail(out.error());
  req.reply.ok(*out);
}

// Shared by write_file and write_text_file; the path is checked as a write, so dropped files do
// not qualify.
util::Result<Json> write_whole(const Context& c, bool text_only) {
  auto path = check(c, "path", "baseDir", false);
  if (!path) return error(path.error());
  auto data = data_arg(c.req.args, c.req.op);
  if (!data) return error(data.error());
  // data_arg has already accepted `data`, so at() finds the key; only the byte list is left to
  // refuse.
  if (text_only && !c.req.args.at("data").is_string())
    return error(fmt::format("invalid args `data` for command `{}`: expected text", c.req.op));
  // `options.create: false` writes only a file that is already there.
  bool create = true;
  if (auto o = c.req.args.find("options"); o != c.req.args.end() && o->is_object())
    if (auto v = o->find("create"); v != o->end() && v->is_boolean()) create = v->get<bool>();
  std::error_code ec;
  // Reported in the words of a failed open, with the system's text for a missing file.
  if (!create && !fs::exists(*path, ec))
    return error(sys_error("open", *path, std::make_error_code(std::errc::no_such_file_or_directory)));
  if (flag(c.req.args, "append")) {
    // Creating the file first gives it owner-only access; the stream alone would create it with
    // the process defaults.
    if (auto st = util::create_file_if_missing(*path, kPagesFiles); !st) return error(st.error());
    std::ofstream out(*path, std::ios::binary | std::ios::app);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    // Flushed before the state is tested, because a full disk may show up only when the buffer is
    // written out.
    out.flush();
    if (!out) return error(fmt::format("failed to write {}", path_to_utf8(*path)));
    return Json(nullptr);
  }
  // Replaces the whole content in one step, so a reader sees the old file or the new one, not a
  // part.
  if (auto st = util::write_file_atomic(*path, *data, kPagesFiles); !st) return error(st.error());
  return Json(nullptr);
}

util::Result<Json> run(const Context& c, ResourceTable& resources) {
  const auto& op = c.req.op;
  const auto& args = c.req.args;
  std::error_code ec;

  if (op == "exists") {
    auto path = check(c, "path", "baseDir", true);
    if (!path) return error(path.error());
    // A missing file is the answer false, not an error; ec is set only when the question could not
    // be decided.
    const bool there = fs::exists(*path, ec);
    if (ec) return error(sys_error("check", *path, ec));
    return Json(there);
  }
  if (op == "read_text_file" || op == "read_file") {
    auto path = check(c, "path", "baseDir", true);
    if (!path) return error(path.error());
    // `options.maxBytes`: a larger file is refused before it is read.
    if (auto o = args.find("options"); o != args.end() && o->is_object() && o->contains("maxBytes")) {
      const auto& max = (*o)["maxBytes"];
      if (!max.is_number_unsigned()) return error(fmt::format("invalid args `options.maxBytes` for command `{}`: expected a size", op));
      const auto size = fs::file_size(*path, ec);
      // If the size cannot be read, the limit is skipped and the read below reports the failure.
      if (!ec && size > max.get<std::uint64_t>())
        return error(fmt::format("file is larger than {} bytes: {}", max.get<std::uint64_t>(), path_to_utf8(*path)));
    }
    auto bytes = util::read_file(*path);
    if (!bytes) return error(fmt::format("failed to open file at path: {}", path_to_utf8(*path)));
    // Text goes out as one string; read_file instead answers a list of numbers from 0 to 255,
    // hence the unsigned char in the loop.
    if (op == "read_text_file") return Json(std::move(*bytes));
    Json out = Json::array();
    for (unsigned char b : *bytes) out.push_back(b);
    return out;
  }
  if (op == "write_file") return write_whole(c, false);
  if (op == "write_text_file") return write_whole(c, true);
  if (op == "create") {
    auto path = check(c, "path", "baseDir", false);
    if (!path) return error(path.error());
    auto handle = std::make_shared<FileHandle>();
    handle->path = *path;
    // Made with owner-only access first; the open that follows then only empties it, also when the
    // file was there before.
    if (auto st = util::create_file_if_missing(*path, kPagesFiles); !st) return error(st.error());
    handle->out.open(*path, std::ios::binary | std::ios::trunc);
    if (!handle->out) return error(fmt::format("failed to create {}", path_to_utf8(*path)));
    // The page gets an id for the open stream; write and ftruncate use it without a path of their
    // own.
    return Json(resources.add(std::move(handle)));
  }
  if (op == "write" || op == "ftruncate") {
    auto rid = ResourceTable::rid_of(args);
    if (!rid) return error(fmt::format("invalid args `rid` for command `{}`: expected a resource id", op));
    auto handle = resources.get<FileHandle>(*rid);
    if (!handle) return error(fmt::format("invalid resource id {}", *rid));
    std::lock_guard lock(handle->mu);
    if (op == "write") {
      auto data = data_arg(args, op);
      if (!data) return error(data.error());
      handle->out.write(data->data(), static_cast<std::streamsize>(data->size()));
      handle->out.flush();
      if (!handle->out) return error(fmt::format("failed to write {}", path_to_utf8(handle->path)));
      return Json(data->size());
    }
    auto len = length_arg(args, op);
    if (!len) return error(len.error());
    // Buffered bytes must reach the file before it is resized, or they would be written afterwards
    // and undo the cut.
    handle->out.flush();
    fs::resize_file(handle->path, *len, ec);
    if (ec) return error(sys_error("truncate", handle->path, ec));
    // Moves the write position to the new end. After 10 bytes and a cut to 4, the next write
    // starts at 4; without this it would start at 10 and leave a gap.
    handle->out.seekp(static_cast<std::streamoff>(*len));
    return Json(nullptr);
  }
  if (op == "truncate") {
    auto path = check(c, "path", "baseDir", false);
    if (!path) return error(path.error());
    auto len = length_arg(args, op);
    if (!len) return error(len.error());
    fs::resize_file(*path, *len, ec);
    if (ec) return error(sys_error("truncate", *path, ec));
    return Json(nullptr);
  }
  if (op == "mkdir") {
    auto path = check(c, "path", "baseDir", false);
    if (!path) return error(path.error());
    // Without `recursive` the folder must be new and its parent must exist. create_directories
    // below makes missing parents by itself, so both rules have to be enforced here.
    if (!flag(args, "recursive")) {
      if (fs::exists(fs::symlink_status(*path, ec))) {
        ec = std::make_error_code(std::errc::file_exists);
      } else if (!fs::is_directory(path->parent_path(), ec)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      }
      if (ec) return error(sys_error("create directory", *path, ec));
    }
    if (auto st = util::create_directories(*path, kPagesFiles); !st) return error(st.error());
    return Json(nullptr);
  }
  if (op == "read_dir") {
    auto path = check(c, "path", "baseDir", true);
    if (!path) return error(path.error());
    Json out = Json::array();
    // The error_code forms keep the loop from throwing; a failure part way ends it, and the names
    // gathered so far are dropped in favour of the error.
    for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec so that one unreadable entry reports false values instead of ending the
      // listing.
      std::error_code e2;
      const auto link = it->symlink_status(e2);
      // isDirectory and isFile follow links while isSymlink looks at the entry itself: a link to a
      // folder has both isDirectory and isSymlink true.
      out.push_back(Json{{"name", path_to_utf8(it->path().filename())},
                         {"isDirectory", it->is_directory(e2)},
                         {"isFile", it->is_regular_file(e2)},
                         {"isSymlink", fs::is_symlink(link)}});
    }
    if (ec) return error(sys_error("read directory", *path, ec));
    return out;
  }
  if (op == "remove") {
    auto path = check(c, "path", "baseDir", false);
    if (!path) return error(path.error());
    if (flag(args, "recursive")) {
      // The library treats removing nothing as success; here a count of 0 becomes a missing-file
      // error, as in the plain branch below.
      if (fs::remove_all(*path, ec) == 0 && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!fs::remove(*path, ec) && !ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) return error(sys_error("remove", *path, ec));
    return Json(nullptr);
  }
  if (op == "rename" || op == "copy_file") {
    const bool rename = op == "rename";
    // Renaming takes the source away, so it needs write permission there; copying only reads it,
    // so a dropped file may be the source.
    auto from = check(c, rename ? "oldPath" : "fromPath", rename ? "oldPathBaseDir" : "fromPathBaseDir", !rename);
    if (!from) return error(from.error());
    auto to = check(c, rename ? "newPath" : "toPath", rename ? "newPathBaseDir" : "toPathBaseDir", false);
    if (!to) return error(to.error());
    if (rename) {
      fs::rename(*from, *to, ec);
      if (ec) return error(sys_error("rename", *from, ec));
      return Json(nullptr);
    }
    // Written beside the target first, then renamed over it: no half-copied target.
    auto bytes = util::read_file(*from);
    if (!bytes) return error(fmt::format("failed to open file at path: {}", path_to_utf8(*from)));
    if (auto st = util::write_file_atomic(*to, *bytes, kPagesFiles); !st) return error(st.error());
    return Json(nullptr);
  }
  if (op == "read_text_file_lines") {
    auto path = check(c, "path", "baseDir", true);
    if (!path) return error(path.error());
    auto reader = std::make_shared<LineReader>();
    reader->in.open(*path, std::ios::binary);
    if (!reader->in) return error(fmt::format("failed to open file at path: {}", path_to_utf8(*path)));
    // Answers an id; the lines are then fetched one call at a time, so a large file is never held
    // in memory as a whole.
    return Json(resources.add(std::move(reader)));
  }
  if (op == "read_text_file_lines_next") {
    auto rid = ResourceTable::rid_of(args);
    if (!rid) return error("invalid args `rid` for command `read_text_file_lines_next`: expected a resource id");
    auto reader = resources.get<LineReader>(*rid);
    if (!reader) return error(fmt::format("invalid resource id {}", *rid));
    std::lock_guard lock(reader->mu);
    std::string line;
    // The end is found only by the call after the last line. That call closes the resource and
    // answers [null, true], after which the id is no longer valid.
    if (!std::getline(reader->in, line)) {
      resources.close(*rid);
      return Json::array({nullptr, true});
    }
    // getline removes the line feed only, so the carriage return of a Windows line end is cut
    // here: "a\r\n" arrives as "a".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Json::array({std::move(line), false});
  }
  return error(fmt::format("unknown fs operation {}", op));
}

// The operations handle() claims. A new branch in run() needs its name here too, or it is never
// reached; a name listed without a branch is answered as unknown.
constexpr std::string_view kOps[] = {
    "exists", "read_text_file", "read_file", "write_file", "write_text_file", "create", "write", "mkdir", "read_dir",
    "remove", "rename", "copy_file", "truncate", "ftruncate", "read_text_file_lines", "read_text_file_lines_next"};

}  // namespace

FsService::FsService(FsFolders folders, ResourceTable& resources, asio::any_io_executor blocking,
                     FileDropGrants& drops)
    : folders_(std::move(folders)), resources_(resources), blocking_(std::move(blocking)), drops_(drops) {}

bool FsService::handle(PluginCall& call) {
  if (std::find(std::begin(kOps), std::end(kOps), call.op) == std::end(kOps)) return false;
  // Copied before posting, because the call and the scope it points to need not live until the job
  // runs.
  auto req = std::make_shared<Request>(
      Request{call.op, call.args, call.window_label,
              call.plugin_scope ? std::optional<Scope>(*call.plugin_scope) : std::nullopt, call.reply});
  // The job owns its request and a copy of the folders, but only points to the resource table and
  // the drop grants, so both must outlive the last posted job.
  asio::post(blocking_, [req, folders = folders_, resources = &resources_, drops = &drops_] {
    answer(*req, [&] { return run(Context{folders, *drops, *req}, *resources); });
  });
  return true;
}

}  // namespace tavrix::shell::plugins
