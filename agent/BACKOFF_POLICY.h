#pragma once

// How long an agent waits before it registers again after a failure: the
// "backoff" member of the load shape. The first wait is drawn from
// [0, dMin], the range's top doubles with each failure in a row up to dMax.
// dMax 0 ("backoff": 0): no wait, the next registration goes at once.
struct BACKOFF_POLICY {
    double dMin = 1;
    double dMax = 60;

    bool Off() const { return !(dMax > 0); }
    bool operator==(const BACKOFF_POLICY&) const = default;
};
