/*
 * Works out the names a process goes by and matches them against names asked for. applicationNames
 * gathers them from /proc, most particular first: the app id of the systemd unit in its cgroup,
 * the flatpak id in its root's .flatpak-info, the desktop file named in its environment, its
 * executable's file name, then the caller's names, each kept once. descendsFrom walks up the
 * parent pids read from stat files.
 */
#include "server/applications.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "common/files.h"
#include "common/text.h"

namespace sonacap {
namespace {

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// systemd escapes a "-" inside a unit name's parts as "\x2d".
std::string unescapeUnit(std::string_view part) {
  std::string plain;
  for (std::size_t i = 0; i < part.size(); ++i) {
    // Skipping 3 here and 1 in the loop consumes the whole escape, so "gnome\x2dterminal" becomes
    // "gnome-terminal"; any other backslash is copied as it is.
    if (part.substr(i, 4) == "\\x2d") {
      plain += '-';
      i += 3;
    } else {
      plain += part[i];
    }
  }
  return plain;
}

void addOnce(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(std::move(name));
  }
}

}  // namespace

std::optional<std::string> applicationIdOfCgroup(std::string_view cgroup) {
  while (!cgroup.empty() && (cgroup.back() == '\n' || cgroup.back() == '\r')) {
    cgroup.remove_suffix(1);
  }
  std::string_view unit = cgroup.substr(cgroup.rfind('/') + 1);
  // app[-<launcher>]-<id>-<random>.scope or app[-<launcher>]-<id>[@<random>].service
  if (!unit.starts_with("app-")) return std::nullopt;
  unit.remove_prefix(4);
  if (unit.ends_with(".scope")) {
    unit.remove_suffix(6);
    // For "app-gnome-org.gnome.Totem-2211.scope" the last '-' cuts "-2211", leaving
    // "gnome-org.gnome.Totem", and the launcher step below leaves "org.gnome.Totem"; "app-.scope"
    // has no '-' and gives nothing.
    const std::size_t random = unit.rfind('-');
    if (random == std::string_view::npos) return std::nullopt;
    unit = unit.substr(0, random);
  } else if (unit.ends_with(".service")) {
    unit.remove_suffix(8);
    // With no '@', find returns npos and the whole name is kept, as in "app-vlc.service".
    unit = unit.substr(0, unit.find('@'));
  } else {
    return std::nullopt;
  }
  // A "-" left is the one after the launcher: the id's own are escaped.
  const std::size_t launcher = unit.find('-');
  if (launcher != std::string_view::npos) unit.remove_prefix(launcher + 1);
  if (unit.empty()) return std::nullopt;
  return unescapeUnit(unit);
}

std::optional<std::string> flatpakIdOfInfo(std::string_view info) {
  bool inApplication = false;
  // Only the first name= line under an [Application] header counts; names in other groups such as
  // [Instance] or [Runtime] are passed over.
  for (const std::string& raw : quorvel::split(info, '\n', false)) {
    const std::string line = quorvel::trimWhitespace(raw);
    if (line.starts_with('[')) {
      inApplication = line == "[Application]";
    } else if (inApplication && line.starts_with("name=")) {
      return line.substr(5);
    }
  }
  return std::nullopt;
}

std::optional<pid_t> parentOfStat(std::string_view stat) {
  // "pid (name) state ppid ...": the name may hold spaces and parentheses of its own.
  const std::size_t close = stat.rfind(')');
  // Four characters must follow the last ')', namely ") S " and at least one more, or the line was
  // cut before the parent field.
  if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
  // Skipping ") " and then the state field leaves text that starts with the parent pid, so "77 (a)
  // b (c) R 12 77" gives 12.
  std::string_view rest = stat.substr(close + 2);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(space + 1);
  pid_t parent = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc{} || end == rest.data()) return std::nullopt;
  return parent;
}

namespace {

// The desktop file a desktop launched the process from, as its environment tells.
std::optional<std::string> launchedDesktopFile(pid_t pid) {
  const auto environment = quorvel::readFile(procPath(pid, "environ"));
  if (!environment) return std::nullopt;
  constexpr std::string_view kLaunched = "GIO_LAUNCHED_DESKTOP_FILE=";
  for (const std::string& variable : quorvel::split(*environment, '\0', false)) {
    if (!variable.starts_with(kLaunched)) continue;
    // Only the file name is kept, less ".desktop", so ".../org.gnome.Totem.desktop" gives
    // "org.gnome.Totem".
    std::string file = std::filesystem::path(variable.substr(kLaunched.size())).filename();
    if (file.ends_with(".desktop")) file.resize(file.size() - 8);
    return file;
  }
  return std::nullopt;
}

// The application id of the systemd unit the process runs in.
std::optional<std::string> unitApplicationId(pid_t pid) {
  const auto cgroup = quorvel::readFile(procPath(pid, "cgroup"));
  if (!cgroup) return std::nullopt;
  const std::vector<std::string> lines = quorvel::split(*cgroup, '\n', false);
  return lines.empty() ? std::nullopt : applicationIdOfCgroup(lines.back());
}

}  // namespace

std::vector<std::string> applicationNames(pid_t pid, const std::vector<std::string>& told) {
  std::vector<std::string> names;
  // A pid of 0 or less skips every /proc lookup and leaves only the told names.
  if (pid > 0) {
    if (auto id = unitApplicationId(pid)) addOnce(names, *id);
    if (auto info = quorvel::readFile(procPath(pid, "root/.flatpak-info"))) {
      if (auto id = flatpakIdOfInfo(*info)) addOnce(names, *id);
    }
    if (auto file = launchedDesktopFile(pid)) addOnce(names, *file);
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(procPath(pid, "exe"), error);
    if (!error) addOnce(names, executable.filename().string());
  }
  // Told names come after all those from /proc, so names.front() is the most particular one known.
  for (const std::string& name : told) addOnce(names, name);
  return names;
}

bool namesOneOf(const std::vector<std::string>& names, const std::vector<std::string>& asked) {
  for (std::string_view wanted : asked) {
    // Asking for "x.desktop" matches the name "x"; the comparison is exact and case-sensitive, and
    // an empty list matches nothing.
    if (wanted.ends_with(".desktop")) wanted.remove_suffix(8);
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return true;
  }
  return false;
}

bool descendsFrom(pid_t pid, const std::set<pid_t>& roots) {
  // The chain up to init is short; the bound guards against a loop from reused pids.
  for (int step = 0; step < 64 && pid > 1; ++step) {
    // The starting pid counts, so a root matches itself; the walk fails at pid 1, or on a stat
    // file that cannot be read or parsed.
    if (roots.count(pid) != 0) return true;
    const auto stat = quorvel::readFile(procPath(pid, "stat"));
    const std::optional<pid_t> parent = stat ? parentOfStat(*stat) : std::nullopt;
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace sonacap
