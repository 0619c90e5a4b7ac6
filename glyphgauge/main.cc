// glyphgauge: prints, for each picture file, its confidently recognised text lines and the
// relative height of its tallest substantial line, as one JSON array.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "glyphgauge/measure.h"
#include "ocr/diagnostics.h"

namespace {

int run(int argc, char** argv) {
  ocr::limitEngineThreads(argv);
  ocr::silenceImagingMessages();
  close(ocr::divertStandardError());  // the probe writes no text of its own there
  const std::unique_ptr<ocr::TextEngine> engine = ocr::makeTesseractEngine();
  nlohmann::json out = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) out.push_back(glyphgauge::measure(*engine, argv[i]));
  const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

// What cannot be measured is measured as nothing; only a failure of the program itself (no
// memory, for one) ends it with status 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception&) {
    return 1;
  }
}
