#pragma once
#include <cstdint>

// Work that an I/O loop runs between its sockets' events: the agents of one
// worker, whose turns, timers and connections then all live on one thread.
// Every call comes on the loop's thread; times are CAckTimes::Now's
// microseconds.
class ILoopWork {
public:
    virtual ~ILoopWork() = default;
    // The loop runs this work from now on.
    virtual void OnBound() = 0;
    // The loop has let go of it: no call follows.
    virtual void OnUnbound() = 0;
    // Once a pass, after the sockets' events and before the writes, so that
    // what a turn queued leaves in the same pass. Returns when the loop must
    // call again: 0 when nothing is timed, at most nNow when more is ready.
    virtual uint64_t RunDue(uint64_t nNow) = 0;
    // Another thread handed over something since the last RunDue: the loop
    // does not sleep on it. Any thread.
    virtual bool HasHandOver() const = 0;
};
