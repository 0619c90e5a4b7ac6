/*
 * Checks the name parsers on fixed strings, the /proc lookups on the running test process itself,
 * and StreamMixer's priming, running dry, holding limit and removal with small hand-traced sample
 * counts.
 */
#include "server/applications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/process.h"
#include "server/stream_mixer.h"

namespace sonacap {
namespace {

TEST(ApplicationIdOfCgroup, TheUnitsDesktopsStartApplicationsIn) {
  struct Case {
    const char* cgroup;
    std::optional<std::string> id;
  };
  // The cases cover both unit suffixes, with a launcher part and without, an escaped '-', a
  // trailing newline, and cgroups outside any app unit, down to the empty string.
  const std::vector<Case> cases = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Totem-2211.scope\n",
       "org.gnome.Totem"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.mozilla.firefox-1234.scope",
       "org.mozilla.firefox"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-org.kde.dolphin@0a1b.service",
       "org.kde.dolphin"},
      {"0::/app.slice/app-kde-org.kde.konsole-3.scope", "org.kde.konsole"},
      {"0::/app.slice/app-gnome-gnome\\x2dterminal-7.scope", "gnome-terminal"},
      {"0::/app.slice/app-vlc.service", "vlc"},
      {"0::/user.slice/user-1000.slice/session-2.scope", std::nullopt},
      {"0::/system.slice/pipewire.service", std::nullopt},
      {"0::/", std::nullopt},
      {"", std::nullopt},
      {"0::/app.slice/app-.scope", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applicationIdOfCgroup(c.cgroup), c.id) << c.cgroup;
  }
}

TEST(FlatpakIdOfInfo, TheNameInTheApplicationGroup) {
  EXPECT_EQ(flatpakIdOfInfo("[Application]\nname=org.videolan.VLC\nruntime=runtime/x\n"),
            "org.videolan.VLC");
  EXPECT_EQ(flatpakIdOfInfo("[Instance]\nname=other\n[Application]\nname=com.example.App"),
            "com.example.App");
  EXPECT_EQ(flatpakIdOfInfo("[Runtime]\nname=org.gnome.Platform\n"), std::nullopt);
}

TEST(ParentOfStat, FieldAfterTheNameWhateverTheNameHolds) {
  EXPECT_EQ(parentOfStat("4242 (bash) S 4100 4242 4242 0"), 4100);
  // This name holds parentheses of its own; the parent is still read after the last ')'.
  EXPECT_EQ(parentOfStat("77 (a) b (c) R 12 77"), 12);
  EXPECT_EQ(parentOfStat("77 (web content) S 9 77"), 9);
  EXPECT_EQ(parentOfStat("77 (cut"), std::nullopt);
  EXPECT_EQ(parentOfStat(""), std::nullopt);
}

TEST(NamesOneOf, TheSameNameOrItsDesktopFile) {
  const std::vector<std::string> names = {"org.gnome.Totem", "totem"};
  EXPECT_TRUE(namesOneOf(names, {"totem"}));
  EXPECT_TRUE(namesOneOf(names, {"vlc", "org.gnome.Totem.desktop"}));
  EXPECT_FALSE(namesOneOf(names, {"Totem"}));
  EXPECT_FALSE(namesOneOf(names, {}));
}

TEST(ApplicationNames, ThisProcessIsItsExecutableAndDescendsFromItsParent) {
  // The test binary's own name comes from its /proc exe link, and the told name, being new, lands
  // last.
  const std::vector<std::string> names = applicationNames(::getpid(), {"told"});
  EXPECT_NE(std::find(names.begin(), names.end(), "sonacap_test"), names.end());
  EXPECT_EQ(names.back(), "told");
  EXPECT_TRUE(descendsFrom(::getpid(), {::getppid()}));
  EXPECT_TRUE(descendsFrom(::getpid(), {::getpid()}));
  // Walking up from the parent never reaches the child, so the reverse relation fails.
  EXPECT_FALSE(descendsFrom(::getppid(), {::getpid()}));
}

TEST(StreamMixer, StreamsJoinOncePrimedRunDryIntoSilenceAndEndWithWhatTheyHold) {
  // A stream joins the mix once it holds 2 samples, and holds at most 16.
  StreamMixer mixer(2, 16);
  std::vector<float> out(3);
  const auto mixed = [&] {
    mixer.mix(out);
    return out;
  };
  using Samples = std::vector<float>;
  mixer.add(1);
  mixer.feed(1, Samples{0.5f});
  EXPECT_EQ(mixed(), (Samples{0, 0, 0})) << "one sample is not yet primed";
  mixer.feed(1, Samples{0.25f});
  mixer.add(2);
  mixer.feed(2, Samples{0.125f, 0.125f, 0.125f});
  // Stream 1 gives 0.5 and 0.25 and then nothing; stream 2 adds 0.125 to each of the three
  // outputs.
  EXPECT_EQ(mixed(), (Samples{0.625f, 0.375f, 0.125f})) << "both summed, the first runs dry";
  mixer.feed(1, Samples{1, 1});
  // Stream 1 now holds 2 samples, as many as the prime, yet the expected mix is silence; after one
  // more sample all three come out.
  EXPECT_EQ(mixed(), (Samples{0, 0, 0})) << "a stream that ran dry waits for one more";
  mixer.feed(1, Samples{2});
  EXPECT_EQ(mixed(), (Samples{1, 1, 2}));
  // With the next feed stream 1 gets 22 samples against a hold of 16: the six oldest sevens go,
  // leaving fourteen sevens, 3 and 4, and one seven is then mixed out.
  mixer.feed(1, std::vector<float>(20, 7.0f));
  mixer.feed(1, Samples{3, 4});
  mixer.mix(std::span(out).first(1));
  EXPECT_EQ(out[0], 7.0f);
  mixer.remove(1);
  // Samples fed after remove are expected to be ignored: the nines never appear below.
  mixer.feed(1, Samples{9, 9, 9});
  std::vector<float> rest(16);
  mixer.mix(rest);
  // Of the 15 samples left, 13 sevens fill rest[0] to rest[12], then come 3 and 4, and rest[15] is
  // silence.
  EXPECT_EQ(rest[14], 4.0f) << "beyond the limit the oldest went; an ended stream gives the rest";
  EXPECT_EQ(rest[15], 0.0f);
  EXPECT_EQ(mixer.size(), 1u) << "the ended stream is gone once empty";
}

// A stream taken out of the mix (its record stream corked) and taken back before its last
// sound was mixed starts afresh: primed again, and fed again.
TEST(StreamMixer, AStreamTakenBackStartsAfresh) {
  StreamMixer mixer(2, 16);
  using Samples = std::vector<float>;
  std::vector<float> out(2);
  EXPECT_TRUE(mixer.ready()) << "nothing to wait for";
  mixer.add(1);
  EXPECT_FALSE(mixer.ready());
  mixer.feed(1, Samples{1, 1, 1});
  EXPECT_TRUE(mixer.ready());
  // Removing and adding the same id drops the 3 samples already held.
  mixer.remove(1);
  mixer.add(1);
  EXPECT_FALSE(mixer.ready()) << "primed again";
  mixer.feed(1, Samples{2, 2});
  mixer.mix(out);
  EXPECT_EQ(out, (Samples{2, 2})) << "what it held before is gone; what came after is mixed";
}

}  // namespace
}  // namespace sonacap
