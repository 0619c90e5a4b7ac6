/*
 * One pass from left to right: --applications is a bare flag, a known option takes the next
 * argument whatever it is, and anything else is stepped over alone.
 */
#include "server/options.h"

#include "common/text.h"

namespace sonacap {

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--applications") {
      options.listApplications = true;
      continue;
    }
    // Nothing is left after this argument to be a value.
    if (i + 1 >= args.size()) break;
    if (arg == "--socket") {
      options.socketPath = args[++i];
    } else if (arg == "--screen") {
      options.screenPath = args[++i];
    } else if (arg == "--bundles") {
      options.bundles = quorvel::split(args[++i], ',', false);
    }
  }
  return options;
}

}  // namespace sonacap
