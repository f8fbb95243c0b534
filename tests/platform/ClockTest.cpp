#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Platform.h"

TEST(VirtualClock, SleepAdvancesAtOnceAndReadingsStepSoBusyLoopsEnd) {
    plat::UseVirtualClock(true);
    uint32_t start = plat::GetTickCount();
    plat::Sleep(3000);
    EXPECT_GE(plat::GetTickCount() - start, 3000u);
    EXPECT_LT(plat::GetTickCount() - start, 3010u);

    // A busy wait for 500 ms ends by reading the clock alone.
    uint32_t t0 = plat::GetTickCount();
    unsigned readings = 0;
    while (plat::GetTickCount() - t0 < 500) ++readings;
    EXPECT_GT(readings, 1000u);
    EXPECT_LT(readings, 100000u);
    plat::UseVirtualClock(false);
}

TEST(VirtualClock, TickDifferencesSurviveWrapAround) {
    plat::UseVirtualClock(true);
    plat::AdvanceVirtualClock((uint64_t{0xFFFFFFFF} - plat::GetTickCount() - 5) * 1000);
    uint32_t before = plat::GetTickCount();
    plat::Sleep(100);
    uint32_t after = plat::GetTickCount();
    EXPECT_LT(after, before);  // wrapped
    EXPECT_GE(after - before, 100u);
    plat::UseVirtualClock(false);
}

// The input wait: it ends when input is signalled (from the idle hook, where
// emulated hardware runs, or from another thread), otherwise after its time.
TEST(InputWait, EndsWhenInputArrivesAndNotBefore) {
    plat::UseVirtualClock(true);
    // Nothing arrives: the whole time passes, with the hook running meanwhile.
    int turns = 0;
    plat::SetIdleHook([&] { ++turns; });
    uint64_t start = plat::ClockMicros();
    EXPECT_FALSE(plat::WaitForInput(5));
    EXPECT_GE(plat::ClockMicros() - start, 5000u);
    EXPECT_LT(plat::ClockMicros() - start, 5100u);
    EXPECT_GE(turns, 10) << "the emulated hardware must run during the wait";

    // The hardware hands over its answer 1.3 ms into the wait.
    start = plat::ClockMicros();
    plat::SetIdleHook([&] {
        if (plat::ClockMicros() - start >= 1300) plat::SignalInput();
    });
    EXPECT_TRUE(plat::WaitForInput(5));
    EXPECT_GE(plat::ClockMicros() - start, 1300u);
    EXPECT_LT(plat::ClockMicros() - start, 1600u);
    plat::SetIdleHook(nullptr);

    // A signal given before the wait ends the next wait at once, and only that one.
    plat::SignalInput();
    start = plat::ClockMicros();
    EXPECT_TRUE(plat::WaitForInput(5));
    EXPECT_LT(plat::ClockMicros() - start, 100u);
    EXPECT_FALSE(plat::WaitForInput(5));
    plat::UseVirtualClock(false);
}

TEST(InputWait, RealClockWakesForAnotherThreadsSignal) {
    plat::UseVirtualClock(false);
    const uint64_t start = plat::ClockMicros();
    std::thread driver([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        plat::SignalInput();
    });
    EXPECT_TRUE(plat::WaitForInput(2000));
    driver.join();
    const uint64_t waited = plat::ClockMicros() - start;
    EXPECT_GE(waited, 19000u);
    EXPECT_LT(waited, 1000000u);
}
