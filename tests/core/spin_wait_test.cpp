// The brief watch before a sleep: when a site watches and when it sleeps at
// once. Waits are told apart by what they cost a watch (how often it looks at
// its event), not by timing them; a sleep here is either immediate or far
// longer than the bound, and a slow machine only makes a site watch later,
// which the checks allow for.

#include "main/spin_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

// An event that never comes, counting how often the watch looked for it.
struct NeverReady {
  int looks = 0;
  bool operator()() {
    ++looks;
    return false;
  }
};

// Looks once at an event that is not there: a watch that spins looks many times.
SpinSite::Watched watchNothing(SpinSite& site, int& looks) {
  NeverReady event;
  const auto watched = site.watch(event);
  looks = event.looks;
  return watched;
}

// Short sleeps on a site that does not watch, until it watches again; how
// many it took, or 0 when it did not within `limit`.
int shortSleepsUntilWatching(SpinSite& site, int limit) {
  for (int sleeps = 0; sleeps < limit; ++sleeps) {
    if (site.watching()) return sleeps;
    site.sleep(SpinSite::Watched::notWatched, [] {});
  }
  return site.watching() ? limit : 0;
}

TEST(SpinSite, ANewSiteWatchesUntilTheEvent) {
  SpinSite site;
  int looks = 0;
  const auto watched = site.watch([&] { return ++looks == 5; });
  EXPECT_EQ(watched, SpinSite::Watched::ready);
  EXPECT_EQ(looks, 5);
  EXPECT_TRUE(site.watching());
}

TEST(SpinSite, AMissStopsTheWatchingUntilARunOfShortSleeps) {
  SpinSite site;
  int looks = 0;
  ASSERT_EQ(watchNothing(site, looks), SpinSite::Watched::missed);
  EXPECT_GT(looks, 1);

  // Sleeping at once from here on: one look, no spin.
  EXPECT_EQ(watchNothing(site, looks), SpinSite::Watched::notWatched);
  EXPECT_EQ(looks, 1);

  // A run of short sleeps brings the watching back; the first miss already
  // asks for a longer run than a new site has.
  constexpr int fewest = SpinSite::kFewestShortSleeps;
  EXPECT_GE(shortSleepsUntilWatching(site, 200), 2 * fewest);
  EXPECT_EQ(watchNothing(site, looks), SpinSite::Watched::missed);

  // A second miss without a hit between asks for a longer one still.
  EXPECT_GE(shortSleepsUntilWatching(site, 400), 4 * fewest);

  // A watch that sees its event brings the short run back.
  int calls = 0;
  EXPECT_EQ(site.watch([&] { return ++calls == 3; }), SpinSite::Watched::ready);
  ASSERT_EQ(watchNothing(site, looks), SpinSite::Watched::missed);
  const int after = shortSleepsUntilWatching(site, 200);
  EXPECT_GE(after, 2 * fewest);
  EXPECT_LT(after, 8 * fewest);
}

TEST(SpinSite, ALongSleepEndsTheRunOfShortOnes) {
  SpinSite site;
  int looks = 0;
  ASSERT_EQ(watchNothing(site, looks), SpinSite::Watched::missed);
  // One short sleep fewer than the run the miss asks for, on each side of a
  // long one (ten times what counts as short: long on any machine).
  const int shortOfARun = 2 * SpinSite::kFewestShortSleeps - 1;
  for (int i = 0; i < shortOfARun; ++i) site.sleep(SpinSite::Watched::notWatched, [] {});
  site.sleep(SpinSite::Watched::notWatched, [] { std::this_thread::sleep_for(shortSleep * 10); });
  for (int i = 0; i < shortOfARun; ++i) site.sleep(SpinSite::Watched::notWatched, [] {});
  EXPECT_FALSE(site.watching());
  EXPECT_EQ(watchNothing(site, looks), SpinSite::Watched::notWatched);
  EXPECT_EQ(looks, 1);
}

TEST(SpinSite, NoWatchForAHandOverWhileTheOtherThreadSleeps) {
  SpinSite actor;
  SpinSite site;
  std::promise<void> wake;
  std::atomic<bool> inside{false};
  std::thread sleeper([&] {
    actor.sleep(SpinSite::Watched::notWatched, [&] {
      inside = true;
      wake.get_future().wait();
    });
  });
  for (int i = 0; i < 10'000 && !inside; ++i) std::this_thread::yield();
  ASSERT_TRUE(inside);

  NeverReady event;
  EXPECT_EQ(site.watch(event, actor), SpinSite::Watched::actorAsleep);
  EXPECT_EQ(event.looks, 1);

  wake.set_value();
  sleeper.join();
  NeverReady again;
  EXPECT_EQ(site.watch(again, actor), SpinSite::Watched::missed);
  EXPECT_GT(again.looks, 1);
}

TEST(SpinSite, TheSwitchTurnsEveryWatchOff) {
  SpinSite site;
  setBriefSpins(false);
  int looks = 0;
  const auto watched = watchNothing(site, looks);
  setBriefSpins(true);
  EXPECT_EQ(watched, SpinSite::Watched::notWatched);
  EXPECT_EQ(looks, 1);
  // Switched off, nothing is learnt: the site still watches once it is back on.
  EXPECT_EQ(watchNothing(site, looks), SpinSite::Watched::missed);
}

TEST(SpinSite, SleepReturnsWhatTheWaitReturns) {
  SpinSite site;
  EXPECT_EQ(site.sleep(SpinSite::Watched::notWatched, [] { return 7; }), 7);
  EXPECT_EQ(site.sleep(SpinSite::Watched::missed, [] { return 8; }), 8);
}

}  // namespace
