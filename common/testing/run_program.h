#pragma once

// Runs a program from a test to its end and keeps what it printed.

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProgramRun {
  int status = -1;  // as a shell reports it (128 + a signal); -1 when it could not be started
  std::string out;  // standard output, and standard error as written unless kept apart
  std::string err;  // standard error when kept apart; why the program could not be started
};

// Runs executable (a path, or a name looked up on PATH) with its input on the null device and
// both output streams in out, with environment's "NAME=value" entries over the inherited ones.
ProgramRun runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

// The same with standard error kept apart in err, in workingDirectory when one is given.
ProgramRun runApart(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory = "");

// The standard output of a program that succeeded; absent when it failed or could not start.
std::optional<std::string> outputOf(const std::string& executable,
                                    const std::vector<std::string>& arguments);

}  // namespace quorvel::testing
