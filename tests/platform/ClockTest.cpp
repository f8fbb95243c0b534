#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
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

// The platform's event: set by a driver's context (the idle hook under the
// virtual clock, another thread on the real clock), taken by the wait.
TEST(Event, VirtualClockWaitEndsWhenTheHookSetsItAndNotBefore) {
    plat::UseVirtualClock(true);
    plat::EventHandle event = plat::CreateEvent(false, false);
    ASSERT_NE(event, nullptr);

    // Never set: false after the whole time, the hook running meanwhile.
    int turns = 0;
    plat::SetIdleHook([&] { ++turns; });
    uint64_t start = plat::ClockMicros();
    EXPECT_FALSE(plat::WaitForSingleObject(event, 7));
    EXPECT_GE(plat::ClockMicros() - start, 7000u);
    EXPECT_LT(plat::ClockMicros() - start, 7100u);
    EXPECT_GE(turns, 10);

    // Set 2.37 ms into a 50 ms wait: the wait ends then, not at its end.
    start = plat::ClockMicros();
    plat::SetIdleHook([&] {
        if (plat::ClockMicros() - start >= 2370) plat::SetEvent(event);
    });
    EXPECT_TRUE(plat::WaitForSingleObject(event, 50));
    EXPECT_GE(plat::ClockMicros() - start, 2370u);
    EXPECT_LT(plat::ClockMicros() - start, 2500u);
    plat::SetIdleHook(nullptr);

    // Auto-reset: the wait took it.
    EXPECT_FALSE(plat::WaitForSingleObject(event, 0));
    // Set before the wait: taken at once, and only once.
    plat::SetEvent(event);
    start = plat::ClockMicros();
    EXPECT_TRUE(plat::WaitForSingleObject(event, 5));
    EXPECT_LT(plat::ClockMicros() - start, 100u);
    EXPECT_FALSE(plat::WaitForSingleObject(event, 1));
    EXPECT_TRUE(plat::CloseHandle(event));
    plat::UseVirtualClock(false);
}

TEST(Event, ManualResetStaysSetUntilReset) {
    plat::UseVirtualClock(true);
    plat::EventHandle event = plat::CreateEvent(true, true);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(plat::WaitForSingleObject(event, 0));
    EXPECT_TRUE(plat::WaitForSingleObject(event, 0));
    EXPECT_TRUE(plat::ResetEvent(event));
    EXPECT_FALSE(plat::WaitForSingleObject(event, 2));
    EXPECT_TRUE(plat::CloseHandle(event));
    EXPECT_FALSE(plat::WaitForSingleObject(plat::EventHandle{}, 0));
    plat::UseVirtualClock(false);
}

double ProcessorSeconds() {
    uint64_t kernel = 0, user = 0;
    EXPECT_TRUE(plat::GetProcessTimes(&kernel, &user));
    return double(kernel + user) / 1e7;
}

// On the real clock the waiting thread sleeps in the system until another
// thread sets the event: it wakes at the signal, and costs next to no processor time.
TEST(Event, RealClockWakesAtAnotherThreadsSignalWithoutSpinning) {
    plat::UseVirtualClock(false);
    plat::EventHandle event = plat::CreateEvent(false, false);
    ASSERT_NE(event, nullptr);
    const double cpu0 = ProcessorSeconds();
    const uint64_t start = plat::ClockMicros();
    std::thread driver([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        plat::SetEvent(event);
    });
    EXPECT_TRUE(plat::WaitForSingleObject(event, 5000));
    const uint64_t waited = plat::ClockMicros() - start;
    driver.join();
    EXPECT_GE(waited, 299000u);
    EXPECT_LT(waited, 2000000u);
    // A wait that looked again and again would have used the 300 ms itself.
    EXPECT_LT(ProcessorSeconds() - cpu0, 0.03);

    // Never set: false after its time, again without spinning.
    const double cpu1 = ProcessorSeconds();
    const uint64_t start2 = plat::ClockMicros();
    EXPECT_FALSE(plat::WaitForSingleObject(event, 200));
    EXPECT_GE(plat::ClockMicros() - start2, 199000u);
    EXPECT_LT(ProcessorSeconds() - cpu1, 0.03);
    plat::CloseHandle(event);
}

// The process's times against the C library's own count of the same (the
// process's processor clock): a stretch of work shows in both alike.
TEST(ProcessTimes, CountTheProcessorTimeTheWorkTook) {
    plat::UseVirtualClock(false);
    const double before = ProcessorSeconds();
    const std::clock_t c0 = std::clock();
    volatile uint64_t sum = 0;
    while (double(std::clock() - c0) / CLOCKS_PER_SEC < 0.2) sum = sum + 1;
    const double counted = double(std::clock() - c0) / CLOCKS_PER_SEC;
    const double used = ProcessorSeconds() - before;
    EXPECT_GT(used, counted - 0.02);
    EXPECT_LT(used, counted + 0.02);
}

// A hook that tells when it next has something to do is run then, on the real
// clock, and not every fraction of a millisecond in between.
TEST(InputWait, RealClockRunsAHookWithADueTimeOnlyWhenDue) {
    plat::UseVirtualClock(false);
    while (plat::WaitForInput(0)) {
    }  // a signal another test left
    int turns = 0;
    const uint64_t start = plat::ClockMicros();
    const uint64_t answerAt = start + 3000;
    plat::SetIdleHook(
        [&] {
            ++turns;
            if (plat::ClockMicros() >= answerAt) plat::SignalInput();
        },
        [&] { return answerAt; });
    EXPECT_TRUE(plat::WaitForInput(20));
    const uint64_t waited = plat::ClockMicros() - start;
    plat::SetIdleHook(nullptr);
    EXPECT_GE(waited, 3000u);
    EXPECT_LT(waited, 15000u);
    EXPECT_LE(turns, 3) << "a hook run every 100 us would have turned about 30 times";

    // Nothing due before the end: one turn at the end, false.
    turns = 0;
    plat::SetIdleHook([&] { ++turns; }, [] { return ~uint64_t{0}; });
    const uint64_t start2 = plat::ClockMicros();
    EXPECT_FALSE(plat::WaitForInput(10));
    EXPECT_GE(plat::ClockMicros() - start2, 10000u);
    EXPECT_LE(turns, 2);
    plat::SetIdleHook(nullptr);
    // The system's side of the signal given from the hook, taken so no later wait sees it.
    plat::WaitForInput(1);
}
