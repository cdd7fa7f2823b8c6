/*
 * These tests cover the run-loop wrapper, where a loop is a GLib main context and sources are
 * GSource objects. They check that a source fires only while it is attached, that running until a
 * condition stops at the condition or at the time limit, and which context each thread gets. A
 * thread that pushed a context gets that context, and one that pushed none gets a new one.
 */
#include "nvrunloop.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

namespace {

// Returning G_SOURCE_CONTINUE keeps the idle source attached, so it fires on every loop iteration
// until it is removed.
gboolean count(gpointer counter)
{
    ++*static_cast<int*>(counter);
    return G_SOURCE_CONTINUE;
}

// The caller owns the one reference from g_idle_source_new. The source is not attached to any
// context yet.
GSource* idleCounter(int* counter)
{
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, count, counter, nullptr);
    return source;
}

TEST(RunLoop, SourcesFireOnlyWhileAdded)
{
    NVRunLoopRef loop = NVRunLoopGetCurrent();
    ASSERT_EQ(loop, g_main_context_default()); // the main thread's loop is the global one
    int fired = 0;
    GSource* source = idleCounter(&fired);
    NVRunLoopAddSource(loop, source);
    EXPECT_TRUE(NVRunLoopContainsSource(loop, source));
    // With a ready idle source attached, one iteration has work to dispatch, so fired reaches at
    // least 1.
    EXPECT_TRUE(NVRunLoopRunOnce(loop, false));
    EXPECT_GE(fired, 1);
    NVRunLoopRemoveSource(loop, source);
    EXPECT_FALSE(NVRunLoopContainsSource(loop, source));
    int before = fired;
    // After the removal, running for 20 ms dispatches nothing, so the count stays unchanged.
    NVRunLoopRunFor(loop, 20);
    EXPECT_EQ(fired, before);
    NVRunLoopAddSource(loop, source); // a removed source cannot come back
    EXPECT_FALSE(NVRunLoopContainsSource(loop, source));
    // This drops the reference that idleCounter handed over.
    NVRunLoopSourceRelease(source);

    // Null loops and sources are no-ops.
    NVRunLoopAddSource(nullptr, nullptr);
    NVRunLoopRemoveSource(loop, nullptr);
    NVRunLoopSourceRetain(nullptr);
    NVRunLoopSourceRelease(nullptr);
    EXPECT_FALSE(NVRunLoopRunOnce(nullptr, true));
}

TEST(RunLoop, RunUntilStopsAtTheConditionOrTheTimeout)
{
    NVRunLoopRef loop = NVRunLoopGetCurrent();
    int fired = 0;
    GSource* source = idleCounter(&fired);
    NVRunLoopAddSource(loop, source);
    // The idle source fires on each iteration, so five firings come long before the 1000 ms limit.
    EXPECT_TRUE(NVRunLoopRunUntil(loop, [&] { return fired >= 5; }, 1000));
    NVRunLoopRemoveSource(loop, source);
    NVRunLoopSourceRelease(source);

    gint64 start = g_get_monotonic_time();
    EXPECT_FALSE(NVRunLoopRunUntil(loop, [] { return false; }, 50));
    // g_get_monotonic_time counts microseconds: 45000 lets the 50 ms wait finish up to 5 ms early.
    EXPECT_GE(g_get_monotonic_time() - start, 45000);
}

TEST(RunLoop, EachThreadHasItsOwnLoop)
{
    std::atomic<bool> fired{false};
    std::thread worker([&] {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        NVRunLoopRef loop = NVRunLoopGetCurrent();
        EXPECT_EQ(loop, context);
        // A 1 ms timeout that returns G_SOURCE_REMOVE fires once only, on the worker's own
        // context.
        GSource* source = g_timeout_source_new(1);
        g_source_set_callback(source, [](gpointer flag) {
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return gboolean(G_SOURCE_REMOVE);
        }, &fired, nullptr);
        NVRunLoopAddSource(loop, source);
        NVRunLoopRunUntil(loop, [&] { return fired.load(); }, 1000);
        NVRunLoopSourceRelease(source);
        // The context is popped before its last reference is dropped, so the thread default never
        // points at a freed context.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    worker.join();
    EXPECT_TRUE(fired.load());
}

// A thread that pushed no context must not be handed the global default one: the main
// thread runs that, and what the thread adds would fire there.
TEST(RunLoop, AThreadWithoutAContextGetsOneOfItsOwn)
{
    std::thread worker([] {
        NVRunLoopRef loop = NVRunLoopGetCurrent();
        // The worker's loop must differ from the main thread's default, yet it must be the thread
        // default that GLib's own sources use, and a second call must return the same loop.
        EXPECT_NE(loop, g_main_context_default());
        EXPECT_EQ(loop, g_main_context_get_thread_default()); // GLib's own sources follow it
        EXPECT_EQ(NVRunLoopGetCurrent(), loop);
    });
    worker.join();
}

} // namespace
