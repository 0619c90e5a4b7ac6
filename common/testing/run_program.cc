/*
 * Runs a program for a test to its end through spawnProcess. Its output goes to files in a scratch
 * directory, which are read back once the program has been waited for. runProgram merges both
 * streams and lays environment entries over the inherited ones; runApart keeps standard error in
 * its own file and can set the directory.
 */
#include "common/testing/run_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/files.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"

extern char** environ;

namespace quorvel::testing {
namespace {

// The inherited environment with the given entries in place of those of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& given) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited = *entry;
    // name keeps its '=', so PATH does not match PATHX=. An entry without '=' gives npos + 1,
    // which is 0, and so an empty name that every given entry starts with; such an entry is
    // dropped whenever any entries are given.
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    if (std::none_of(given.begin(), given.end(),
                     [&](const std::string& entry) { return entry.starts_with(name); })) {
      entries.push_back(inherited);
    }
  }
  // The given entries are appended after the inherited ones that survived, so they take the place
  // of those they replaced.
  entries.insert(entries.end(), given.begin(), given.end());
  return entries;
}

struct RunOptions {
  std::vector<std::string> environment;
  std::string workingDirectory;
  bool errorApart = false;
};

ProgramRun run(const std::string& executable, const std::vector<std::string>& arguments,
               const RunOptions& options) {
  // Files, not pipes: a daemon the program leaves behind cannot hold the run open.
  const TempDir scratch("quorvel-run");
  const std::string outPath = scratch.file("out");
  const std::string errPath = scratch.file("err");
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = options.errorApart
                      ? ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                      : out;
  SpawnRequest request;
  request.executable = executable;
  request.arguments = arguments;
  request.searchPath = true;
  request.standardOutput = out;
  request.standardError = err;
  if (!options.workingDirectory.empty()) request.workingDirectory = options.workingDirectory;
  // Only when entries are given; otherwise the child inherits this process's environment
  // unchanged.
  if (!options.environment.empty()) request.environment = environmentWith(options.environment);
  const Result<pid_t> child = spawnProcess(request);
  ::close(out);
  if (err != out) ::close(err);
  // A program that could not start reports status -1 and puts the spawn error's message in err.
  if (!child) return {.status = -1, .out = "", .err = child.error().message()};
  const ExitStatus status = waitForExit(*child);
  // shellCode maps a signal to 128 plus its number, so SIGKILL (9) gives 137. A file that cannot
  // be read back gives "".
  return {.status = status.shellCode(),
          .out = readFile(outPath).value_or(""),
          .err = options.errorApart ? readFile(errPath).value_or("") : ""};
}

}  // namespace

ProgramRun runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  RunOptions options;
  options.environment = environment;
  return run(executable, arguments, options);
}

ProgramRun runApart(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory) {
  RunOptions options;
  options.workingDirectory = workingDirectory;
  options.errorApart = true;
  return run(executable, arguments, options);
}

std::optional<std::string> outputOf(const std::string& executable,
                                    const std::vector<std::string>& arguments) {
  // runApart keeps standard error out of the output that is returned.
  ProgramRun ran = runApart(executable, arguments);
  if (ran.status != 0) return std::nullopt;
  return std::move(ran.out);
}

}  // namespace quorvel::testing
