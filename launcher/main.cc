/*
 * Entry point of the launcher: it handles the install, help and version commands directly, then
 * checks the port, collects the paths, version, environment and mount roots into Settings, and
 * runs a Launcher on the desktop's event loop until the launcher asks to exit.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "common/desktop_install.h"
#include "common/files.h"
#include "common/plist.h"
#include "launcher/desktop_qt.h"
#include "launcher/install.h"
#include "launcher/launcher.h"

extern char** environ;

using namespace quorvel;
using namespace quorvel::launcher;

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives ".".
std::string parentDir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where desktop environments mount removable disks: a folder per disk below these.
std::vector<std::string> volumeRoots() {
  // When the user cannot be found, only /media is left.
  const passwd* user = ::getpwuid(::getuid());
  const std::string name = user ? user->pw_name : "";
  std::vector<std::string> roots;
  if (!name.empty()) {
    roots.push_back("/media/" + name);
    roots.push_back("/run/media/" + name);
  }
  roots.push_back("/media");
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before the application object, which removes the options it knows itself.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The executable is Contents/MacOS/Quorvel inside the bundle.
  const std::string bundleDir = parentDir(parentDir(executableDir()));
  if (!arguments.empty() && (arguments[0] == "--install" || arguments[0] == "--uninstall")) {
    return installCommand(arguments, bundleDir);
  }
  Settings settings;
  settings.options = parseOptions(arguments);
  if (settings.options.help || settings.options.version) {
    const std::string version =
        plistString(joinPath(bundleDir, "Contents/Info.plist"), "CFBundleShortVersionString")
            .value_or(QUORVEL_VERSION);
    std::fputs(settings.options.help ? USAGE : ("Quorvel " + version + "\n").c_str(), stdout);
    return 0;
  }
  const std::shared_ptr<Desktop> desktop = makeDesktop(argc, argv);
  settings.texts.lang = chooseLanguage(preferredLanguages());
  // An unusable port stops the launch with status 2, after an alert that gives the reason.
  if (const auto usable = checkPort(settings.options.port); !usable) {
    desktop->alert({.message = settings.texts("failed"),
                    .informative = usable.error().message(),
                    .buttons = {}});
    return 2;
  }
  settings.paths = makePaths(bundleDir, settings.options, userDataFolder());
  settings.version =
      plistString(joinPath(settings.paths.contents, "Info.plist"), "CFBundleShortVersionString")
          .value_or("");
  // The whole environment is passed on, and serverRequest decides what the child keeps.
  for (char** entry = environ; *entry; ++entry) settings.environment.emplace_back(*entry);
  settings.volumeRoots = volumeRoots();

  Launcher launcher(desktop, std::move(settings));
  launcher.didFinishLaunching();
  // The status is the one that the launcher passes to the desktop's exit, and _exit below skips
  // destructors and exit handlers, so output is flushed first.
  const int status = desktop->run();
  // Worker threads may still be waiting on probes; they have nothing left to finish.
  std::fflush(nullptr);
  ::_exit(status);
}
