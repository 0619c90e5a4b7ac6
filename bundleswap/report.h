#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace bundleswap {

// ISO 8601 in UTC to the second with the suffix Z: "2025-03-01T08:15:30Z".
std::string isoTime(std::chrono::system_clock::time_point when);

// Items in double quotation marks, separated by ", ", in square brackets: ["a", "b"].
std::string quotedList(const std::vector<std::string>& items);

// Items separated by ", " in square brackets: [812, 813].
std::string plainList(const std::vector<std::int32_t>& items);

// Writes "<time> <message>\n" to standard error and, when logPath is non-empty, appends it to
// that file, opened and closed for this one line; a file that cannot be opened is skipped.
void logLine(const std::string& logPath, const std::string& message);

struct ResultDocument {
  bool ok = false;
  std::string from;
  std::string to;
  std::string code;   // only when ok is false
  std::string error;  // only when ok is false
};

// The compact JSON object of a result file, stamped with the given time.
std::string resultJson(const ResultDocument& result, std::chrono::system_clock::time_point at);

// Replaces resultPath atomically with the result document; nothing when resultPath is empty.
// Errors are ignored: the exit status still tells success from failure.
void writeResult(const std::string& resultPath, const ResultDocument& result);

// The compact JSON answer to a check made before an update: {"ok":true}, or {"ok":false,
// "code":…,"error":…} with the failure's code and reason.
std::string checkJson(const quorvel::Result<void>& checked);

}  // namespace bundleswap
