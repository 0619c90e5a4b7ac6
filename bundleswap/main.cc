#include "bundleswap/download.h"
#include "bundleswap/inspect.h"
#include "bundleswap/install.h"
#include "common/text.h"

int main(int argc, char** argv) {
  const std::vector<std::string> commandLine(argv, argv + argc);
  if (commandLine.size() == 3 && commandLine[1] == "--inspect") {
    return bundleswap::printBundleFacts(commandLine[2]);
  }
  if ((commandLine.size() == 4 || commandLine.size() == 5) && commandLine[1] == "--download") {
    const auto limit = commandLine.size() == 5 ? quorvel::parseDecimal(commandLine[4]) : -1;
    if (!limit) return 2;
    return bundleswap::printDownload(commandLine[2], commandLine[3], *limit);
  }
  if (commandLine.size() == 5 && commandLine[1] == "--check-feed") {
    return bundleswap::printFeedCheck(commandLine[2], commandLine[3], commandLine[4]);
  }
  return bundleswap::runInstaller(commandLine, bundleswap::linuxSystem(),
                                  bundleswap::currentHost());
}
