#pragma once
// Waiting a moment for another thread before going to sleep. While the client
// catches up, the other side of a hand-over (the server's answer on loopback,
// the I/O thread bringing the bytes, the poller taking an outcome) answers within
// tens of microseconds, and putting a thread to sleep and waking it again costs
// about as much on each side of every round trip. A watch that sees nothing,
// though, is a core burnt for the whole bound: at rest (a FETCH every 500 ms)
// and against a server a millisecond away nearly every watch would be one. So
// each place that watches keeps a SpinSite that remembers how its last waits
// ended and watches only while they ended within the bound.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

inline constexpr std::chrono::microseconds briefSpin{100};

// A sleep that ended within this counts as a wait a watch would have seen
// through. More than the bound itself: while the threads of a hand-over chain
// all sleep, each link adds its own wake-up, which a chain that watches does
// not pay; yet well below a server a millisecond away.
inline constexpr std::chrono::microseconds shortSleep = 3 * briefSpin;

// The one switch for every brief watch in the process, so that a benchmark can
// run the same client without them, in the same run, beside the one with them.
// Read once per wait (a relaxed load), so flipping it takes effect at each
// site's next wait.
inline std::atomic<bool> briefSpinsEnabled{true};

inline void setBriefSpins(bool enabled) { briefSpinsEnabled.store(enabled, std::memory_order_relaxed); }

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One place that watches briefly before it sleeps.
//
// A watch that sees nothing within the bound turns the watching off. It comes
// back after a run of sleeps (timed from going to sleep until woken) that all
// ended within shortSleep, where a watch would have seen the event. A run, not
// a single short sleep: at rest the I/O thread's waits alternate between the
// server's answer (tens of microseconds) and the next request (500 ms), and
// watching after every short one would miss every second wait. Each miss
// doubles the run needed next time (up to kMostShortSleeps), and a watch that
// sees its event brings it back to kFewestShortSleeps, so a site whose waits
// look short asleep but are not when watched (see `actor` below) wastes at
// most one bound in kMostShortSleeps waits.
//
// A hand-over to a thread that is asleep is not watched: that thread must be
// woken first, which takes about as long as the bound, and the scheduler often
// wakes it on the waker's own CPU, where the watch holds it off until the
// watch gives up.
//
// One thread waits at each site; the state is atomics because the thread on
// the other side of a hand-over reads `asleep_`. Relaxed order throughout: a
// stale read only shifts when a site next watches.
class SpinSite {
 public:
  // What a watch saw.
  enum class Watched {
    ready,        // the event, at the first look or within the bound
    missed,       // nothing within the bound: the site stops watching
    notWatched,   // nothing at the one look the site takes while it does not watch
    actorAsleep,  // nothing at the one look, and the thread that must act sleeps
  };

  // Looks at `ready` once, and while this site watches, keeps looking until it
  // holds or the bound has passed.
  template <typename Ready>
  Watched watch(Ready&& ready) {
    return watchUnless(ready);
  }

  // The same for a hand-over that `actor`'s thread completes: no watch while
  // that thread sleeps in its own site.
  template <typename Ready>
  Watched watch(Ready&& ready, const SpinSite& actor) {
    if (actor.asleep_.load(std::memory_order_relaxed)) return ready() ? Watched::ready : Watched::actorAsleep;
    return watchUnless(ready);
  }

  // Runs the site's sleeping wait, which follows a watch that did not see the
  // event, and returns what it returns. Only a sleep that followed no watch
  // is timed: after a miss the wait is already known to be long, and a sleep
  // on a thread that sleeps itself says more of that thread's wake-up than of
  // the event.
  template <typename Sleep>
  decltype(auto) sleep(Watched watched, Sleep&& sleep) {
    if (!briefSpinsEnabled.load(std::memory_order_relaxed)) return sleep();
    const Asleep asleep(*this, watched == Watched::notWatched);
    return sleep();
  }

  // The shortest and the longest run of short sleeps that brings the watching
  // back after a miss.
  static constexpr std::uint8_t kFewestShortSleeps = 2;
  static constexpr std::uint8_t kMostShortSleeps = 64;

  // Whether the next wait that does not find its event at once is watched.
  bool watching() const {
    return shortSleeps_.load(std::memory_order_relaxed) >= shortSleepsNeeded_.load(std::memory_order_relaxed);
  }

 private:
  template <typename Ready>
  Watched watchUnless(Ready& ready) {
    if (ready()) return Watched::ready;
    if (!briefSpinsEnabled.load(std::memory_order_relaxed) || !watching()) return Watched::notWatched;
    const auto end = std::chrono::steady_clock::now() + briefSpin;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= end) {
        missed();
        return Watched::missed;
      }
      cpuRelax();
    }
    if (shortSleepsNeeded_.load(std::memory_order_relaxed) != kFewestShortSleeps) {
      shortSleepsNeeded_.store(kFewestShortSleeps, std::memory_order_relaxed);
    }
    return Watched::ready;
  }

  void missed() {
    shortSleeps_.store(0, std::memory_order_relaxed);
    const unsigned needed = shortSleepsNeeded_.load(std::memory_order_relaxed);
    shortSleepsNeeded_.store(static_cast<std::uint8_t>(std::min<unsigned>(needed * 2, kMostShortSleeps)),
                             std::memory_order_relaxed);
  }

  void slept(std::chrono::steady_clock::duration took) {
    if (took > shortSleep) {
      shortSleeps_.store(0, std::memory_order_relaxed);
      return;
    }
    const std::uint8_t run = shortSleeps_.load(std::memory_order_relaxed);
    if (run < kMostShortSleeps) shortSleeps_.store(static_cast<std::uint8_t>(run + 1), std::memory_order_relaxed);
  }

  // Marks the site's thread asleep for the hand-overs that watch it, and
  // times the sleep when asked to, also when it ends by an exception.
  class Asleep {
   public:
    Asleep(SpinSite& site, bool timed) : site_(site), timed_(timed) {
      if (timed_) start_ = std::chrono::steady_clock::now();
      site_.asleep_.store(true, std::memory_order_relaxed);
    }
    Asleep(const Asleep&) = delete;
    Asleep& operator=(const Asleep&) = delete;
    ~Asleep() {
      site_.asleep_.store(false, std::memory_order_relaxed);
      if (timed_) site_.slept(std::chrono::steady_clock::now() - start_);
    }

   private:
    SpinSite& site_;
    bool timed_;
    std::chrono::steady_clock::time_point start_;
  };

  // Short sleeps in a row since the last long wait (saturating), and how many
  // it takes to watch. A new site watches: a client that has just connected
  // usually has entries to catch up on.
  std::atomic<std::uint8_t> shortSleeps_{kFewestShortSleeps};
  std::atomic<std::uint8_t> shortSleepsNeeded_{kFewestShortSleeps};
  std::atomic<bool> asleep_{false};
};
