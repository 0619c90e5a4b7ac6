/*
 * Installs the application bundle for one user under the home folder and removes it again;
 * installCommand chooses between the two from the arguments. installBundle copies the source into
 * a staging folder beside the target and swaps it into place. It then writes an sh command that
 * starts the installed launcher and registers a desktop entry. Both directions first scan /proc
 * and refuse while another process runs from the installed bundle.
 */
#include "launcher/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/bundle_copy.h"
#include "common/desktop_install.h"
#include "common/files.h"
#include "common/process.h"
#include "launcher/data_folder.h"
#include "launcher/options.h"

namespace quorvel::launcher {
namespace {

namespace fs = std::filesystem;

// The first line after the interpreter, by which uninstall knows the command is its own.
constexpr char kCommandMark[] = "# Starts Quorvel, installed for this user.";

std::string launcherIn(const std::string& bundle) {
  return joinPath(bundle, "Contents/MacOS/Quorvel");
}

// A path as one word for sh, in single quotes.
std::string shellWord(const std::string& text) {
  std::string quoted = "'";
  // Each single quote closes the quoted word, adds an escaped quote and reopens the word, so it's
  // becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string running(pid_t pid) {
  return "Quorvel is running (process " + std::to_string(pid) +
         "). Quit it from its menu, then try again.";
}

Result<void> writeCommand(const std::string& path, const std::string& bundle) {
  std::error_code made;
  fs::create_directories(fs::path(path).parent_path(), made);
  if (replaceFile(path, commandScript(bundle), 0755)) return {};
  return failure("The command " + path + " could not be written.");
}

}  // namespace

std::optional<InstallPlaces> installPlaces(const std::string& home) {
  // A relative or empty home would place files relative to the working folder, so it is refused.
  if (home.empty() || home.front() != '/') return std::nullopt;
  return InstallPlaces{joinPath(home, ".local/lib/quorvel/Quorvel.app"),
                       joinPath(home, ".local/bin/quorvel")};
}

std::optional<pid_t> runningFrom(const std::string& bundle) {
  std::error_code error;
  // weakly_canonical resolves links so the path matches /proc's exe targets. The trailing slash
  // makes the prefix match whole path parts, so Quorvel.app does not match an executable in
  // Quorvel.app-old.
  const std::string inside = fs::weakly_canonical(bundle, error).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code unreadable;
    // The exe link of another user's process, or of one that has already ended, cannot be read,
    // and that process is passed over.
    std::string executable = fs::read_symlink(entry.path() / "exe", unreadable).string();
    // A bundle replaced under a running program leaves its executable marked as deleted.
    if (executable.ends_with(" (deleted)")) executable.resize(executable.size() - 10);
    if (!unreadable && executable.starts_with(inside)) return pid;
  }
  return std::nullopt;
}

std::string commandScript(const std::string& bundle) {
  // exec replaces the shell with the launcher, and "$@" passes every argument through unchanged.
  return std::string("#!/bin/sh\n") + kCommandMark + " quorvel --uninstall removes it.\nexec " +
         shellWord(launcherIn(bundle)) + " \"$@\"\n";
}

Result<void> installBundle(const std::string& source, const InstallPlaces& places) {
  if (!fs::is_regular_file(launcherIn(source))) {
    return failure(source + " is not a Quorvel bundle (it has no Contents/MacOS/Quorvel).");
  }
  if (const auto pid = runningFrom(places.bundle)) return failure(running(*pid));
  const fs::path parent = fs::path(places.bundle).parent_path();
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) {
    return failure("The folder " + parent.string() + " could not be made: " + error.message());
  }
  // The process id in the name keeps two concurrent installs apart. Staying in the same parent
  // keeps the exchange on one file system.
  const std::string staged = (parent / (".Quorvel-install-" + std::to_string(::getpid()) + ".app"));
  if (auto copied = copyBundle(source, staged); !copied) {
    fs::remove_all(staged, error);
    return failure("The bundle could not be copied to " + staged + ": " + copied.error().reason);
  }
  // One exchange: at every moment the installed bundle is either the old one or the new one.
  Result<void> placed = exchangePaths(staged, places.bundle);
  // ENOENT means nothing is installed yet, so a plain rename puts the new bundle in place.
  if (!placed && placed.error().status == ENOENT) placed = renamePath(staged, places.bundle);
  // After an exchange the staging path holds the old bundle, after a rename it holds nothing, and
  // after a failure it holds the copy; in each case it is removed.
  fs::remove_all(staged, error);
  if (!placed) {
    return failure("The bundle could not be put in place at " + places.bundle + ": " +
                   placed.error().reason);
  }
  if (auto written = writeCommand(places.command, places.bundle); !written) return written;
  if (auto registered = registerDesktopEntry(places.bundle, launcherIn(places.bundle));
      !registered) {
    return failure("The desktop entry could not be installed: " + registered.error().message());
  }
  return {};
}

Result<void> uninstall(const InstallPlaces& places, const std::vector<std::string>& dataFolders) {
  if (const auto pid = runningFrom(places.bundle)) return failure(running(*pid));
  std::error_code error;
  if (fs::exists(places.bundle, error)) unregisterDesktopEntry(places.bundle);
  const std::optional<std::string> command = readFile(places.command);
  // A command file without the marker line is left in place, and a missing file reads as absent,
  // so it is skipped.
  if (command && command->find(kCommandMark) != std::string::npos) {
    fs::remove(places.command, error);
  }
  fs::remove_all(places.bundle, error);
  if (error) {
    return failure("The bundle at " + places.bundle + " could not be removed: " + error.message());
  }
  for (const std::string& folder : dataFolders) {
    fs::remove_all(folder, error);
    if (error) return failure("The folder " + folder + " could not be removed: " + error.message());
  }
  // The folders made for it, if nothing else is in them now, up to the home folder.
  for (const std::string& placed : {places.bundle, places.command}) {
    // Walks up from each placed path's folder and removes each empty one. It stops at the first
    // folder that is not empty or cannot be read, at .local, or at the root. For the bundle this
    // removes quorvel and lib, but never .local or home.
    for (fs::path folder = fs::path(placed).parent_path();
         folder.has_relative_path() && folder.filename() != ".local" &&
         fs::is_empty(folder, error) && !error;
         folder = folder.parent_path()) {
      fs::remove(folder, error);
    }
  }
  // The data folder and .local are tried last and removed only when empty, so the walks above have
  // already had the chance to empty .local.
  const fs::path local = fs::path(places.command).parent_path().parent_path();
  for (const fs::path& folder : {fs::path(userDataFolder()), local}) {
    if (!folder.empty() && fs::is_empty(folder, error) && !error) fs::remove(folder, error);
  }
  return {};
}

int installCommand(const std::vector<std::string>& arguments, const std::string& ownBundle) {
  const char* home = std::getenv("HOME");
  const std::optional<InstallPlaces> places = installPlaces(home != nullptr ? home : "");
  if (!places) {
    std::fputs("Quorvel cannot be installed without a home folder (HOME).\n", stderr);
    return 1;
  }
  Result<void> done;
  // arguments must hold at least one element, because front is read without a check.
  if (arguments.front() == "--install" && arguments.size() <= 2) {
    const std::string source = arguments.size() == 2 ? arguments[1] : ownBundle;
    // The source is made absolute and normalized, so a relative path or one with .. names the same
    // bundle for the copy and for its messages.
    done = installBundle(fs::absolute(source).lexically_normal().string(), *places);
    if (done) {
      std::printf(
          "Quorvel is installed in %s.\nStart it from the application menu, or with the "
          "command %s.\n",
          places->bundle.c_str(), places->command.c_str());
    }
  } else if (arguments.front() == "--uninstall" &&
             (arguments.size() == 1 ||
              (arguments.size() == 2 && arguments[1] == "--remove-data"))) {
    std::vector<std::string> dataFolders;
    // Only --remove-data fills dataFolders: the data folder chosen from the installed bundle's
    // paths, and the support folder. Without it the data stays.
    if (arguments.size() == 2) {
      const Paths paths = makePaths(places->bundle, Options{}, userDataFolder());
      dataFolders = {chosenDataDir(std::nullopt, paths.locationFile, paths.defaultData),
                     paths.support};
    }
    done = uninstall(*places, dataFolders);
    if (done) {
      std::printf(dataFolders.empty() ? "Quorvel is removed. Its data folder stays where it is.\n"
                                      : "Quorvel is removed, and its data with it.\n");
    }
  } else {
    std::fputs("usage: Quorvel --install [BUNDLE] | --uninstall [--remove-data]\n", stderr);
    // Status 2 marks wrong arguments, apart from 1 for a failed install or uninstall.
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace quorvel::launcher
