/*
 * Turns the launcher's arguments into Options, checks a port with checkPort and derives the bundle
 * and support paths. parseOptions checks no range, so options.port must still pass checkPort
 * before use. launchArgs keeps the options meant for the server, in the order and spelling typed.
 */
#include "launcher/options.h"

#include "common/files.h"
#include "common/text.h"

namespace quorvel::launcher {

const char* const USAGE =
    "usage: Quorvel [--port N] [--data PATH] [--support PATH] [--no-browser]\n"
    "       Quorvel --install [BUNDLE] | --uninstall [--remove-data]\n"
    "       Quorvel --help | --version\n"
    "\n"
    "Starts Quorvel's server and opens its page in the web browser.\n"
    "\n"
    "  --port N          the server's TCP port on this computer (default 5177)\n"
    "  --data PATH       keep recordings and documents in PATH for this run\n"
    "  --support PATH    the folder for Quorvel's own files (default: Quorvel in the\n"
    "                    user's data folder)\n"
    "  --no-browser      open no page until asked from the application menu\n"
    "  --install [BUNDLE]  install this bundle (or BUNDLE) for this user, with its\n"
    "                    menu entry and the command quorvel\n"
    "  --uninstall       remove the installed bundle, its menu entry and command;\n"
    "                    with --remove-data, the data folder too\n"
    "  --help            print this and exit\n"
    "  --version         print Quorvel's version and exit\n";

Result<void> checkPort(std::int64_t port) {
  // Both ends are inclusive: 1 and 65535 pass, while 0 and 70000 fail.
  if (port >= 1 && port <= 65535) return {};
  return failure("--port " + std::to_string(port) +
                 ": not a TCP port; use a number from 1 to 65535 (the default is 5177).");
}

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--port" || argument == "--data" || argument == "--support") {
      // Only the last argument can lack a value, so break just ends parsing, and the dangling
      // option stays out of launchArgs.
      if (!hasValue) break;
      // The value is taken whatever it looks like: "--data --help" sets dataArg to "--help" and
      // leaves help false.
      const std::string& value = arguments[++i];
      if (argument == "--port") {
        const auto port = parseDecimal(value);
        // An unparsable value such as "abc", "" or one beyond 64 bits is still consumed, but
        // continue skips launchArgs, so the server never sees the option.
        if (!port) continue;
        // Signs are accepted: "-1" stores -1 here, and only checkPort refuses it.
        options.port = *port;
      } else if (argument == "--data") {
        options.dataArg = value;
      } else {
        options.supportArg = value;
      }
      // The value goes on as typed, so "+6000" is passed on as "+6000". A repeated option is
      // passed on each time, while its last value wins in options.
      options.launchArgs.push_back(argument);
      options.launchArgs.push_back(value);
    } else if (argument == "--no-browser") {
      options.mayOpenBrowser = false;
      options.launchArgs.push_back(argument);
    } else if (argument == "--after-update") {
      // --after-update, --help and --version only set flags and are never added to launchArgs.
      options.afterUpdate = true;
    } else if (argument == "--help") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    }
  }
  return options;
}

Paths makePaths(const std::string& bundleDir, const Options& options,
                const std::string& userDataHome) {
  Paths paths;
  paths.contents = joinPath(bundleDir, "Contents");
  paths.resources = joinPath(paths.contents, "Resources");
  // A given support path is used verbatim, trailing slash included, and joinPath still yields
  // "/tmp/s/data-location" from "/tmp/s/".
  paths.support = options.supportArg ? *options.supportArg : joinPath(userDataHome, "Quorvel");
  paths.locationFile = joinPath(paths.support, "data-location");
  paths.defaultData = joinPath(paths.support, "Data");
  return paths;
}

}  // namespace quorvel::launcher
