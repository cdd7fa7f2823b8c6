#ifndef WAIT_FOR_H
#define WAIT_FOR_H

// Waiting in tests for what they act on: a sleep that survives signals, and a poll of a
// condition every 5 ms with a limit that only guards against a hang.

#include <cerrno>
#include <time.h>

inline void testSleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

template <class F>
bool testWaitFor(F condition, int timeoutMs) {
    for (int waited = 0;; waited += 5) {
        if (condition())
            return true;
        if (waited >= timeoutMs)
            return false;
        testSleepMs(5);
    }
}

#endif
