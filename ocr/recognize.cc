/*
 * Turns one recognition run into plain text. It asks the engine for the caller's languages where
 * the engine supports them, else for the supported preferred languages. It keeps each observation
 * that has a best candidate and orders the pieces by the engine's layout block. Within each block
 * the pieces are ordered by a line rule on box centres. sortByLayout groups the pieces by block
 * and hands each block to sortReadingOrder, which uses readsBefore as its only comparison.
 */
#include "ocr/recognize.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"

namespace ocr {

namespace {

// Keeps the wanted languages that the engine supports, in the order of wanted, with any duplicates
// kept as often as they appear. An absent supported list gives an empty result, which Settings
// treats as the engine's default.
std::vector<std::string> supportedOf(const std::vector<std::string>& wanted,
                                     const std::optional<std::vector<std::string>>& supported) {
  std::vector<std::string> languages;
  if (!supported) return languages;
  for (const std::string& language : wanted) {
    if (std::find(supported->begin(), supported->end(), language) != supported->end()) {
      languages.push_back(language);
    }
  }
  return languages;
}

}  // namespace

std::vector<std::string> recognitionLanguages(
    const std::optional<std::vector<std::string>>& supported) {
  return supportedOf(preferredLanguages, supported);
}

bool readsBefore(const Box& a, const Box& b) {
  const double midA = a.y + a.height / 2;
  const double midB = b.y + b.height / 2;
  // Heights 0.05 and 0.1 give a tolerance of 0.6 × 0.05 = 0.03. Centres 0.5 and 0.529 are then on
  // one line, so x decides. Centres 0.5 and 0.54 are not, and the larger y comes first, since y
  // grows upward.
  if (std::fabs(midA - midB) > 0.6 * std::min(a.height, b.height)) return midA > midB;
  // Equal left edges on one line give false both ways, so neither piece moves past the other and
  // their order is kept.
  return a.x < b.x;
}

void sortReadingOrder(std::vector<Piece>& pieces) {
  // Insertion sort: stable, and safe with a relation that is not a strict weak order.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // at stops at 0 or at the first earlier piece that piece i does not read before. It therefore
    // stays in [0, i] whatever readsBefore returns for an inconsistent layout.
    std::size_t at = i;
    while (at > 0 && readsBefore(pieces[i].box, pieces[at - 1].box)) --at;
    // Rotating [at, i + 1) puts piece i at position at and shifts the pieces in between one place
    // right, keeping their relative order.
    if (at != i)
      std::rotate(pieces.begin() + static_cast<std::ptrdiff_t>(at),
                  pieces.begin() + static_cast<std::ptrdiff_t>(i),
                  pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
}

void sortByLayout(std::vector<Piece>& pieces) {
  // A stable sort on the block number alone gathers each block in ascending block order and keeps
  // the engine's order inside each block, which sortReadingOrder falls back on for ties.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.block < b.block; });
  auto begin = pieces.begin();
  while (begin != pieces.end()) {
    // The vector is sorted by block, so [begin, end) is one whole block and end is the start of
    // the next one or the end of the vector.
    const auto end = std::find_if(begin, pieces.end(),
                                  [&](const Piece& piece) { return piece.block != begin->block; });
    // The block is moved out, sorted and moved back into the same range, so every moved-from slot
    // is overwritten.
    std::vector<Piece> block(std::make_move_iterator(begin), std::make_move_iterator(end));
    sortReadingOrder(block);
    std::move(block.begin(), block.end(), begin);
    begin = end;
  }
}

std::string recognize(TextEngine& engine, const Bitmap& bitmap,
                      const std::vector<std::string>& languages) {
  Settings settings;
  settings.languageCorrection = true;
  settings.automaticLanguageDetection = true;
  // If the caller's languages leave nothing supported, the supported preferred languages are used
  // instead. That list is itself empty when the engine cannot list its languages, which leaves the
  // engine's default.
  const std::optional<std::vector<std::string>> supported = engine.supportedLanguages();
  settings.languages = supportedOf(languages, supported);
  if (settings.languages.empty()) settings.languages = recognitionLanguages(supported);
  const std::optional<std::vector<Observation>> observations = engine.recognize(bitmap, settings);
  // A failed recognition gives the same empty text as a picture with no lines.
  if (!observations) return "";
  std::vector<Piece> pieces;
  for (const Observation& observation : *observations) {
    // Observations without a best candidate have no text and are dropped before sorting, so they
    // add no line to the output.
    if (observation.best) {
      pieces.push_back({observation.box, observation.best->text, observation.block});
    }
  }
  sortByLayout(pieces);
  std::vector<std::string> lines;
  lines.reserve(pieces.size());
  // The text is moved rather than copied because pieces is not used again.
  for (Piece& piece : pieces) lines.push_back(std::move(piece.text));
  return quorvel::join(lines, "\n");
}

}  // namespace ocr
