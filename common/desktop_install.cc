/*
 * Puts the bundle's desktop entry and icons into the user's XDG data folder and takes them out
 * again. desktopFiles maps each file the bundle carries to its destination. registerDesktopEntry
 * writes each one through replaceFile, rewriting a .desktop file's Exec lines to start the given
 * executable. unregisterDesktopEntry deletes the same destinations. Both finish by running the
 * desktop's cache tools, and unregistering also drops caches and folders left describing or
 * holding nothing.
 */
#include "common/desktop_install.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The string escapes of a desktop entry's values, undone and applied.
std::string unescapeValue(const std::string& value) {
  // A lone backslash at the very end is kept as it is. Before any character other than s, n, t or
  // r, a backslash yields that character, so two backslashes give one. Example: a\sb becomes "a
  // b".
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      default:
        text += value[i];
    }
  }
  return text;
}

// Spaces are written as they stand; only backslash, newline, tab and carriage return are escaped.
// So this reverses unescapeValue except that \s comes back as a plain space.
std::string escapeValue(const std::string& text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// A path as the quoted first argument of an Exec command, before the value's string escapes:
// a backslash before the characters that are special inside the quotes, percent doubled.
std::string execArgument(const std::string& path) {
  // Example: the path /opt/a"b%c gives "/opt/a\"b%%c" with its quotes; the result still goes
  // through escapeValue afterwards.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// What follows the first argument of an Exec command (quoted or bare).
std::string afterProgram(const std::string& command) {
  size_t end = 0;
  // Inside quotes, a backslash skips the character after it, so an escaped quote does not end the
  // argument. end + 1 then steps past the closing quote, clamped when that quote is missing.
  // Example: "/a b" %U gives " %U".
  if (!command.empty() && command.front() == '"') {
    end = 1;
    while (end < command.size() && command[end] != '"') end += command[end] == '\\' ? 2 : 1;
    end = std::min(end + 1, command.size());
  } else {
    // An unquoted program ends at the first space: "prog %U" gives " %U". With no space, npos is
    // clamped to the size and the result is empty.
    end = std::min(command.find(' '), command.size());
  }
  return command.substr(end);
}

// Asks the desktop's cache tools, where they are installed, to read the folders again.
void refreshCaches(const std::string& dataFolder) {
  const std::vector<std::vector<std::string>> commands = {
      {"update-desktop-database", "-q", joinPath(dataFolder, "applications")},
      {"gtk-update-icon-cache", "-q", "-t", "-f", joinPath(dataFolder, "icons/hicolor")},
  };
  for (const auto& command : commands) {
    SpawnRequest request;
    request.executable = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.searchPath = true;
    // A desktop without the tool keeps its old cache; the entry itself is in place.
    (void)runCaptured(request);
  }
}

}  // namespace

std::string userDataFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts; a relative one falls back to HOME.
  if (dataHome && dataHome[0] == '/') return dataHome;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return {};
  return joinPath(home, ".local/share");
}

std::string desktopEntryFor(const std::string& entry, const std::string& executable) {
  std::vector<std::string> lines = split(entry, '\n', true);
  for (auto& line : lines) {
    // Only lines that begin exactly with "Exec=" change; TryExec and every other key are copied
    // unchanged.
    if (!line.starts_with("Exec=")) continue;
    const std::string command = unescapeValue(line.substr(5));
    // The new program is quoted for the Exec syntax first, then the whole value is escaped again.
    // Whatever followed the old program, such as field codes, is kept.
    line = "Exec=" + escapeValue(execArgument(executable) + afterProgram(command));
  }
  return join(lines, "\n");
}

std::vector<DesktopFile> desktopFiles(const std::string& bundlePath,
                                      const std::string& dataFolder) {
  const std::string resources = joinPath(bundlePath, "Contents/Resources");
  // The entry always comes first, whether or not the bundle has icons.
  std::vector<DesktopFile> files = {{joinPath(resources, "quorvel.desktop"),
                                     joinPath(dataFolder, "applications/quorvel.desktop")}};
  const fs::path icons = joinPath(resources, "icons");
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(icons, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    files.push_back({it->path().string(),
                     joinPath(dataFolder, "icons/" + fs::relative(it->path(), icons).string())});
  }
  return files;
}

Result<void> registerDesktopEntry(const std::string& bundlePath, const std::string& executable) {
  const std::string dataFolder = userDataFolder();
  if (dataFolder.empty()) return failure("no home folder to install the desktop entry in");
  for (const DesktopFile& file : desktopFiles(bundlePath, dataFolder)) {
    std::optional<std::string> bytes = readFile(file.from);
    if (!bytes) return failure("cannot read " + file.from);
    // Only the .desktop destination is rewritten; icons are copied byte for byte. Files already
    // written before a failure stay in place.
    if (file.to.ends_with(".desktop")) bytes = desktopEntryFor(*bytes, executable);
    std::error_code made;
    // A folder that could not be made is not checked here; it shows up as replaceFile's failure on
    // the next line.
    fs::create_directories(fs::path(file.to).parent_path(), made);
    if (!replaceFile(file.to, *bytes)) return failure("cannot write " + file.to);
  }
  refreshCaches(dataFolder);
  return {};
}

void unregisterDesktopEntry(const std::string& bundlePath) {
  const std::string dataFolder = userDataFolder();
  if (dataFolder.empty()) return;
  const std::vector<DesktopFile> files = desktopFiles(bundlePath, dataFolder);
  std::error_code error;
  // Removal errors are ignored, so destinations that are already gone do not stop the clean-up.
  for (const DesktopFile& file : files) fs::remove(file.to, error);
  refreshCaches(dataFolder);
  // A cache that describes nothing any more goes too, and then the folders left empty.
  const std::pair<const char*, const char*> caches[] = {{"applications", "mimeinfo.cache"},
                                                        {"icons/hicolor", "icon-theme.cache"}};
  for (const auto& [folder, cache] : caches) {
    const fs::path root = joinPath(dataFolder, folder);
    bool described = false;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // A cache still describes something while any entry that is not a folder, other than the
      // cache file itself, remains under the root.
      described |= !it->is_directory() && it->path().filename() != cache;
    }
    if (!described) fs::remove(root / cache, error);
  }
  for (const DesktopFile& file : files) {
    // Walks up from each destination's folder, removing folders while they are empty. The length
    // test stops at the data folder, which is never removed. Example: apps, 48x48, hicolor and
    // icons go in turn while each is empty.
    for (fs::path folder = fs::path(file.to).parent_path();
         folder.string().size() > dataFolder.size() && fs::is_empty(folder, error) && !error;
         folder = folder.parent_path()) {
      fs::remove(folder, error);
    }
  }
}

}  // namespace quorvel
