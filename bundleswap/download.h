#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"

namespace bundleswap {

// Whether an update may be fetched from url: HTTPS anywhere, plain HTTP only on this machine's
// loopback (127.0.0.0/8, ::1, localhost), for tests.
bool allowedUrl(const std::string& url);

// Received bytes of the file so far, all of them in the file, and its whole size (-1 while
// unknown); four times a second at most.
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;

// Downloads url into the file at part, going on from the bytes already there with a range
// request (starting over when the server sends the whole file), and stops when the whole file
// would hold more than limit bytes (-1: any size). Redirects are followed, five at most, each
// to an allowed URL; the proxy comes from HTTPS_PROXY and NO_PROXY, trusted roots from
// SSL_CERT_FILE when set. Failure codes: "insecure", "http" (an answer other than the file),
// "tooLarge", "network", "noSpace" (the disk is full), "disk".
quorvel::Result<void> download(const std::string& url, const std::string& part, std::int64_t limit,
                               const DownloadProgress& progress);

// bundleswap --download URL PART [LIMIT]: progress as "received total" lines on standard error
// and "downloaded" once the transfer is over, then on standard output one line of JSON:
// {"ok": true, "size", "sha256"} of the whole part, or {"ok": false, "code", "error"}.
// Status 0 or 1.
int printDownload(const std::string& url, const std::string& part, std::int64_t limit);

}  // namespace bundleswap
