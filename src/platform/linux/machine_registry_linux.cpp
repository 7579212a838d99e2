// Stand-in registry: HKEY_LOCAL_MACHINE as one JSON file, $TAVRIX_STANDIN_REGISTRY when set, else
// hklm.json in the stand-in system folder. A JSON object is a key, a member whose value is an
// object is a subkey, a text is a REG_SZ value and an array of texts a REG_MULTI_SZ value (its
// first string is what read_string answers). Member order is the enumeration order. A missing file
// is an empty registry. Writes replace the file atomically; they need the elevated mark.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/elevation.hpp"
#include "platform/machine_registry.hpp"
#include "platform/system_paths.hpp"
#include "util/atomic_file.hpp"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr int kNotFound = 2;
constexpr int kAccessDenied = 5;

fs::path registry_file() {
  const char* f = std::getenv("TAVRIX_STANDIN_REGISTRY");
  if (f && *f) return fs::path(f);
  return standin_system_folder() / "hklm.json";
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `obj` named `name` (ASCII case ignored), or end.
json::iterator find_member(json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (iequal(it.key(), name)) return it;
  }
  return obj.end();
}

json* find_key(json& root, const std::string& path) {
  json* node = &root;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (!part.empty()) {
      if (!node->is_object()) return nullptr;
      auto it = find_member(*node, part);
      if (it == node->end() || !it->is_object()) return nullptr;
      node = &*it;
    }
    start = end + 1;
  }
  return node->is_object() ? node : nullptr;
}

// Serialises this process's accesses; a lock file orders other processes (the service and the
// helper write beside the application).
std::mutex g_mutex;

class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::optional<json> load(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return json::object();
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

class JsonRegistry final : public MachineRegistry {
 public:
  util::Result<std::vector<std::string>> subkeys(const std::string& key) override {
    std::lock_guard lock(g_mutex);
    const fs::path file = registry_file();
    FileLock flock(file);
    auto root = load(file);
    if (!root) return util::error("RegOpenKeyExW(" + key + ") failed: 1009");
    json* node = find_key(*root, key);
    if (!node) return util::error("RegOpenKeyExW(" + key + ") failed: " + std::to_string(kNotFound));
    std::vector<std::string> names;
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (it->is_object()) names.push_back(it.key());
    }
    return names;
  }

  util::Result<std::string> read_string(const std::string& key, const std::string& value) override {
    std::lock_guard lock(g_mutex);
    const fs::path file = registry_file();
    FileLock flock(file);
    auto root = load(file);
    if (!root) return util::error("RegOpenKeyExW(" + key + ") failed: 1009");
    json* node = find_key(*root, key);
    if (!node) return util::error("RegOpenKeyExW(" + key + ") failed: " + std::to_string(kNotFound));
    auto it = find_member(*node, value);
    const std::string not_found = "RegQueryValueExW(" + value + ") failed: " + std::to_string(kNotFound);
    if (it == node->end() || it->is_object()) return util::error(not_found);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      if (it->empty() || !(*it)[0].is_string()) return std::string();
      return (*it)[0].get<std::string>();
    }
    return util::error(not_found);
  }

  util::Status write_string(const std::string& key, const std::string& value,
                            const std::string& data) override {
    if (!running_elevated()) {
      return util::error("RegOpenKeyExW(" + key + ") failed: " + std::to_string(kAccessDenied));
    }
    std::lock_guard lock(g_mutex);
    const fs::path file = registry_file();
    FileLock flock(file);
    auto root = load(file);
    if (!root) return util::error("RegOpenKeyExW(" + key + ") failed: 1009");
    json* node = find_key(*root, key);
    if (!node) return util::error("RegOpenKeyExW(" + key + ") failed: " + std::to_string(kNotFound));
    auto it = find_member(*node, value);
    if (it != node->end() && it->is_object()) {
      return util::error("RegSetValueExW(" + value + ") failed: 5");
    }
    if (it != node->end()) {
      *it = data;
    } else {
      (*node)[value] = data;
    }
    auto written = util::write_file_atomic(file, root->dump(2));
    if (!written) return util::error("RegSetValueExW(" + value + ") failed: " + written.error());
    return {};
  }
};

}  // namespace

std::unique_ptr<MachineRegistry> make_machine_registry() { return std::make_unique<JsonRegistry>(); }

}  // namespace tavrix::platform
