/*
 * Picks among candidate languages by comparing the text's most frequent letter sequences with
 * libexttextcat profiles. The profiles are read once into a static list, and any profile whose
 * file fails to read is skipped. nearestLanguageProfile fingerprints the text, compares it with
 * each loaded profile that is among the candidates, and keeps the lowest score.
 */
#include <libexttextcat/fingerprint.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "ocr/text_language.h"

namespace ocr {
namespace {

// The profile file of each recognisable language, in libexttextcat's data folder.
struct ProfileFile {
  std::string_view identifier;
  std::string_view file;
};

constexpr ProfileFile kProfileFiles[] = {
    {"en-US", "en.lm"},        {"fr-FR", "fr.lm"},        {"de-DE", "de.lm"}, {"es-ES", "es.lm"},
    {"it-IT", "it.lm"},        {"pt-BR", "pt.lm"},        {"nl-NL", "nl.lm"}, {"ja-JP", "ja.lm"},
    {"zh-Hans", "zh-Hans.lm"}, {"zh-Hant", "zh-Hant.lm"}, {"ko-KR", "ko.lm"},
};

// As many of the most frequent letter sequences as the library's own classifier compares.
constexpr int kSequences = 400;

struct FingerprintDone {
  // Frees through the library, so a Fingerprint releases its handle on every return path.
  void operator()(void* fingerprint) const { fp_Done(fingerprint); }
};
using Fingerprint = std::unique_ptr<void, FingerprintDone>;

Fingerprint newFingerprint(const char* name) {
  Fingerprint fingerprint(fp_Init(name));
  // Set before any read or create, so that sequences are taken over UTF-8 characters.
  if (fingerprint) fp_SetProperty(fingerprint.get(), TCPROP_UTF8AWARE, TC_TRUE);
  return fingerprint;
}

struct Profile {
  std::string_view identifier;
  Fingerprint fingerprint;
};

// Read once, on first use; only read after that, so the engines on their threads share them.
const std::vector<Profile>& profiles() {
  // A function-local static is initialised only once, even when several threads make the first
  // call together.
  static const std::vector<Profile> loaded = [] {
    std::vector<Profile> read;
    for (const ProfileFile& file : kProfileFiles) {
      Fingerprint fingerprint = newFingerprint(std::string(file.identifier).c_str());
      const std::string path = std::string(QUORVEL_TEXTCAT_PROFILES "/") + std::string(file.file);
      // fp_Read returns zero on failure. That language is then left out, and a candidate naming it
      // can never be chosen.
      if (fingerprint && fp_Read(fingerprint.get(), path.c_str(), kSequences) != 0) {
        read.push_back({file.identifier, std::move(fingerprint)});
      }
    }
    return read;
  }();
  return loaded;
}

}  // namespace

std::optional<std::string> nearestLanguageProfile(std::string_view text,
                                                  const std::vector<std::string>& candidates) {
  const Fingerprint unknown = newFingerprint("text");
  if (!unknown ||
      fp_Create(unknown.get(), text.data(), static_cast<uint4>(text.size()), kSequences) == 0) {
    return std::nullopt;
  }
  std::optional<std::string> nearest;
  sint4 nearestScore = INT_MAX;
  for (const Profile& profile : profiles()) {
    // Profiles not among the candidates are skipped. If none remain, the result stays absent.
    if (std::find(candidates.begin(), candidates.end(), profile.identifier) == candidates.end()) {
      continue;
    }
    // The best score so far is passed as a cut-off for the comparison. Lower scores are nearer,
    // and the strict test keeps the earlier profile on a tie.
    const sint4 score = fp_Compare(profile.fingerprint.get(), unknown.get(), nearestScore);
    if (score < nearestScore) {
      nearestScore = score;
      nearest = std::string(profile.identifier);
    }
  }
  return nearest;
}

}  // namespace ocr
