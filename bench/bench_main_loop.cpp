// Replays a day of driving time on the virtual clock: a one-second repeating
// timer, as the engine's heartbeat and sampling timers use, over 24 hours.
// The baseline calls the same callback 86400 times in a bare loop, so the
// difference is what the main loop's timer machinery costs.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/MainLoop.hpp"

namespace {

constexpr double kEpoch = 1797408000.0;
constexpr int kSecondsPerDay = 86400;
constexpr double kHoursPerDay = 24.0;

struct Tick {
  int64_t count = 0;
  double lastAt = 0;
  void operator()() {
    ++count;
    lastAt = platform::Clock::shared().now();
  }
};

void BM_BareLoopBaseline(benchmark::State& state) {
  platform::Clock::shared().useVirtualTime(kEpoch);
  for (auto _ : state) {
    Tick tick;
    for (int i = 0; i < kSecondsPerDay; ++i) {
      tick();
    }
    benchmark::DoNotOptimize(tick);
  }
  state.counters["per_simulated_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kHoursPerDay,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareLoopBaseline)->Unit(benchmark::kMillisecond);

void BM_VirtualDayOfOneSecondTimer(benchmark::State& state) {
  platform::MainLoop& loop = platform::MainLoop::shared();
  for (auto _ : state) {
    state.PauseTiming();
    platform::Clock::shared().useVirtualTime(kEpoch);
    loop.startAfresh();
    Tick tick;
    auto timer = loop.scheduleTimer(1.0, true, [&tick] { tick(); });
    state.ResumeTiming();

    loop.advance(kSecondsPerDay);

    state.PauseTiming();
    timer->invalidate();
    if (tick.count != kSecondsPerDay) {
      state.SkipWithError("the timer did not fire once per simulated second");
      break;
    }
    state.ResumeTiming();
  }
  loop.startAfresh();
  platform::Clock::shared().useSystemTime();
  // Seconds of real time per simulated hour (shown as a time by the reporter).
  state.counters["per_simulated_hour"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kHoursPerDay,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VirtualDayOfOneSecondTimer)->Unit(benchmark::kMillisecond);

}  // namespace
