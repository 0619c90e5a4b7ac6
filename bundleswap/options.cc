#include "bundleswap/options.h"

#include <charconv>
#include <regex>

#include "common/text.h"

namespace bundleswap {

std::optional<std::int32_t> parseWaitPid(const std::string& text) {
  const auto value = quorvel::parseDecimal(text);
  if (!value || *value <= 0 || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

Settings parseArguments(const std::vector<std::string>& arguments) {
  Settings settings;
  const std::vector<std::pair<std::string, std::string Settings::*>> valued = {
      {"--app", &Settings::appPath},
      {"--new", &Settings::newPath},
      {"--version", &Settings::expectedVersion},
      {"--bundle-id", &Settings::bundleId},
      {"--team", &Settings::teamId},
      {"--result", &Settings::resultPath},
      {"--log", &Settings::logPath},
      {"--cleanup", &Settings::cleanupPath}};
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasNext = i + 1 < arguments.size();
    bool matched = false;
    for (const auto& [option, field] : valued) {
      if (argument != option) continue;
      settings.*field = hasNext ? arguments[++i] : std::string();
      matched = true;
    }
    if (matched) continue;
    if (argument == "--test") {
      settings.wantTest = true;
    } else if (argument == "--allow-older") {
      settings.allowOlder = true;
    } else if (argument == "--check") {
      settings.checkOnly = true;
    } else if (!hasNext) {
      continue;
    } else if (argument == "--ping-port") {
      const auto port = quorvel::parseDecimal(arguments[++i]);
      if (port && *port > 0 && *port < 65536) settings.pingPort = *port;
    } else if (argument == "--wait") {
      if (const auto pid = parseWaitPid(arguments[++i])) settings.waitPids.push_back(*pid);
    } else if (argument == "--relaunch-arg") {
      settings.relaunchArgs.push_back(arguments[++i]);
    } else if (argument == "--relaunch-env") {
      const std::string& entry = arguments[++i];
      if (entry.starts_with("QUORVEL_") && entry.find('=') != std::string::npos) {
        settings.relaunchEnv.push_back(entry);
      }
    }
  }
  return settings;
}

bool settingsValid(const Settings& settings) {
  static const std::regex team("^[A-Z0-9]{10}$");
  static const std::regex identifier("^[A-Za-z0-9.-]+$");
  const std::string& version = settings.expectedVersion;
  const bool versionNamesOneComponent = !version.empty() && version != "." && version != ".." &&
                                        version.find('/') == std::string::npos &&
                                        version.find('\0') == std::string::npos;
  return !settings.appPath.empty() && !settings.newPath.empty() && versionNamesOneComponent &&
         !settings.bundleId.empty() && std::regex_match(settings.teamId, team) &&
         std::regex_match(settings.bundleId, identifier);
}

int compareVersions(const std::string& a, const std::string& b) {
  const auto numbers = [](const std::string& version) {
    std::vector<long long> parts;
    for (const auto& part : quorvel::split(version, '.', true)) {
      long long value = 0;
      std::from_chars(part.data(), part.data() + part.size(), value);
      parts.push_back(value);
    }
    return parts;
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const long long left = i < x.size() ? x[i] : 0;
    const long long right = i < y.size() ? y[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

std::string standardisePath(const std::string& path, const std::string& workingDirectory) {
  const std::string absolute = path.starts_with("/") ? path : workingDirectory + "/" + path;
  std::vector<std::string> kept;
  for (const auto& component : quorvel::split(absolute, '/', false)) {
    if (component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  return "/" + quorvel::join(kept, "/");
}

Places placesFor(const std::string& appPath, const std::string& version, int pid,
                 const std::string& workingDirectory) {
  Places places;
  places.target = standardisePath(appPath, workingDirectory);
  const auto slash = places.target.rfind('/');
  places.parent = slash == 0 ? "/" : places.target.substr(0, slash);
  std::string name = places.target.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  const std::string folder = places.parent == "/" ? "" : places.parent;
  places.staging = folder + "/." + name + "-" + version + "-" + std::to_string(pid) + ".app";
  places.aside = folder + "/." + name + "-old-" + std::to_string(pid) + ".app";
  return places;
}

std::optional<std::int32_t> leftoverOwner(const std::string& target, const std::string& name) {
  const std::string file = target.substr(target.rfind('/') + 1);
  std::string stem = file;
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  std::string digits;
  if (const std::string deleting = "." + file + "-deleting-"; name.starts_with(deleting)) {
    digits = name.substr(deleting.size());
  } else if (name.starts_with("." + stem + "-") && name.ends_with(".app")) {
    const std::string rest = name.substr(0, name.size() - 4);
    digits = rest.substr(rest.rfind('-') + 1);
    // The version between the name and the process id holds at least one character.
    if (rest.size() < stem.size() + 4 + digits.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return parseWaitPid(digits);
}

}  // namespace bundleswap
