/*
 * Maps run loops onto GLib main contexts. NVRunLoopGetCurrent picks the context, the source
 * functions attach, detach and count references on GSources against it, and the run functions
 * iterate it. A thread-local OwnLoop holds the context made for a worker thread, then pops and
 * releases it when that thread ends.
 */
#include "nvrunloop.h"

#include <glib.h>
#include <unistd.h>

namespace {

// The loop of a thread that pushed no context of its own: made when the thread first asks,
// its thread-default until the thread ends. Without it, such a thread's sources would land
// on the global default context, which the main thread runs.
struct OwnLoop {
    GMainContext* context = nullptr;
    ~OwnLoop()
    {
        if (!context)
            return;
        // It is popped only while it is still the thread's top default, because GLib pops only the
        // context on top.
        if (g_main_context_get_thread_default() == context)
            g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
};

thread_local OwnLoop tOwnLoop;

} // namespace

NVRunLoopRef NVRunLoopGetCurrent()
{
    if (GMainContext* context = g_main_context_get_thread_default())
        return context;
    // On Linux the main thread's id equals the process id, so only the main thread falls back to
    // the global default context.
    if (gettid() == getpid())
        return g_main_context_default();
    if (!tOwnLoop.context) {
        tOwnLoop.context = g_main_context_new();
        // Pushing it means later calls return at the first check, and GLib code on this thread
        // uses it too.
        g_main_context_push_thread_default(tOwnLoop.context);
    }
    return tOwnLoop.context;
}

void NVRunLoopAddSource(NVRunLoopRef loop, NVRunLoopSourceRef source)
{
    // A source that is already attached or destroyed is skipped, since GLib attaches a source only
    // once.
    if (loop && source && !g_source_is_destroyed(source) && !g_source_get_context(source))
        g_source_attach(source, loop);
}

void NVRunLoopRemoveSource(NVRunLoopRef loop, NVRunLoopSourceRef source)
{
    // Only a source attached to this very loop is destroyed; one on another loop is left alone.
    if (loop && source && g_source_get_context(source) == loop)
        g_source_destroy(source);
}

bool NVRunLoopContainsSource(NVRunLoopRef loop, NVRunLoopSourceRef source)
{
    return loop && source && !g_source_is_destroyed(source) && g_source_get_context(source) == loop;
}

void NVRunLoopSourceRetain(NVRunLoopSourceRef source)
{
    if (source)
        g_source_ref(source);
}

void NVRunLoopSourceRelease(NVRunLoopSourceRef source)
{
    if (source)
        g_source_unref(source);
}

bool NVRunLoopRunOnce(NVRunLoopRef loop, bool mayBlock)
{
    return loop && g_main_context_iteration(loop, mayBlock ? TRUE : FALSE);
}

namespace {

gboolean wakeUp(gpointer flag)
{
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

bool NVRunLoopRunUntil(NVRunLoopRef loop, const std::function<bool()>& done, int timeoutMilliseconds)
{
    if (!loop)
        return done && done();
    bool expired = false;
    // A timer on the same loop wakes the blocking iteration when time is up. For example, 250 sets
    // expired after 250 ms even if nothing else fires. Zero or negative fires on the first
    // iteration.
    GSource* timer = g_timeout_source_new(timeoutMilliseconds > 0 ? timeoutMilliseconds : 0);
    g_source_set_callback(timer, wakeUp, &expired, nullptr);
    g_source_attach(timer, loop);
    bool result = done && done();
    while (!result && !expired) {
        g_main_context_iteration(loop, TRUE);
        result = done && done();
    }
    // The timer is removed on both exits, so wakeUp never writes to the local flag after this
    // returns.
    g_source_destroy(timer);
    g_source_unref(timer);
    return result;
}

void NVRunLoopRunFor(NVRunLoopRef loop, int milliseconds)
{
    // done is never true, so this returns only when the timer fires.
    NVRunLoopRunUntil(loop, [] { return false; }, milliseconds);
}
