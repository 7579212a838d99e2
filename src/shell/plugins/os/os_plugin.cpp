/*
 * Gathers facts about the running system and answers each operation with one of them.
 * current_os_facts builds the whole set, with bcp47_tag shaping the locale. OsPlugin::handle only
 * reads the set it was given, so a change of the system's locale after that does not show.
 */
#include "shell/plugins/os/os_plugin.hpp"

#include <QLocale>
#include <QSysInfo>

namespace tavrix::shell::plugins {

// The cut comes before the test for neutral names, so "C.UTF-8" is also none. "en_US" becomes
// "en-US"; a name with any character besides ASCII letters, digits and hyphens gives none.
std::optional<std::string> bcp47_tag(std::string_view name) {
  // Drop the codeset and modifier: "zh_CN.UTF-8@pinyin" -> "zh_CN".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return tag;
}

OsFacts current_os_facts() {
  OsFacts f;
  const auto kernel = QSysInfo::kernelType().toStdString();
  if (kernel == "winnt") {
    f.os_type = "windows";
  } else if (kernel == "darwin") {
    f.os_type = "macos";
  } else {
    f.os_type = kernel.empty() ? "linux" : kernel;
  }
  f.platform = f.os_type;
  // Every system other than Windows counts as unix, including kernels passed through under their
  // own name.
  f.family = f.os_type == "windows" ? "windows" : "unix";
  f.exe_extension = f.os_type == "windows" ? "exe" : "";
  auto arch = QSysInfo::currentCpuArchitecture().toStdString();
  // Qt's names for these two processors are replaced by the ones OsFacts lists; others pass
  // unchanged.
  if (arch == "arm64") arch = "aarch64";
  if (arch == "i386") arch = "x86";
  f.arch = arch;
  f.version = QSysInfo::kernelVersion().toStdString();
  const QLocale system = QLocale::system();
  if (system.language() != QLocale::C) f.locale = bcp47_tag(system.name().toStdString());
  return f;
}

bool OsPlugin::handle(PluginCall& call) {
  const auto& op = call.op;
  if (op == "locale") {
    // A missing locale is answered as null, not as an error.
    call.reply.ok(facts_.locale ? nlohmann::ordered_json(*facts_.locale) : nlohmann::ordered_json(nullptr));
  } else if (op == "os_type") {
    call.reply.ok(facts_.os_type);
  } else if (op == "platform") {
    call.reply.ok(facts_.platform);
  } else if (op == "family") {
    call.reply.ok(facts_.family);
  } else if (op == "arch") {
    call.reply.ok(facts_.arch);
  } else if (op == "version") {
    call.reply.ok(facts_.version);
  } else if (op == "exe_extension") {
    call.reply.ok(facts_.exe_extension);
  } else {
    return false;
  }
  return true;
}

}  // namespace tavrix::shell::plugins
