/*
 * Turns recognised text observations into a two-field JSON measurement: how many lines passed the
 * confidence floor, and the tallest box among those that are long and wide enough. measure runs
 * the engine with fixed settings and treats an unreadable picture or a failed recognition as no
 * observations.
 */
#include "glyphgauge/measure.h"
#include "common/text.h"

#include <algorithm>

namespace glyphgauge {
namespace {

constexpr float kMinConfidence = 0.3f;
constexpr std::size_t kMinCharacters = 3;
constexpr double kMinWidth = 0.1;

}  // namespace

ocr::Settings probeSettings() {
  ocr::Settings settings;
  settings.languageCorrection = false;
  settings.automaticLanguageDetection = false;
  settings.languages = {"ja-JP", "zh-Hans", "en-US"};
  // The text is measured as the picture shows it, against the height it is shown at.
  settings.straightenPages = false;
  return settings;
}

nlohmann::json measurement(const std::vector<ocr::Observation>& observations) {
  double big = 0.0;
  int lines = 0;
  for (const ocr::Observation& observation : observations) {
    // An observation without a best candidate, or under the floor, is neither counted nor able to
    // set big. Exactly 0.3 passes.
    if (!observation.best || observation.best->confidence < kMinConfidence) continue;
    ++lines;
    // Characters are grapheme clusters, so a letter with a combining accent counts once toward the
    // three needed.
    if (quorvel::characterCount(observation.best->text) >= kMinCharacters &&
        observation.box.width >= kMinWidth) {
      big = std::max(big, observation.box.height);
    }
  }
  return {{"big", big}, {"lines", lines}};
}

nlohmann::json measure(ocr::TextEngine& engine, const std::string& path) {
  const ocr::Bitmap picture = ocr::loadPicture(path);
  if (!picture) return {{"big", 0}, {"lines", 0}};
  return measurement(
      engine.recognize(picture, probeSettings()).value_or(std::vector<ocr::Observation>{}));
}

}  // namespace glyphgauge
