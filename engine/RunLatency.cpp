#include "engine/RunLatency.h"

#include <algorithm>

CLatencyHistogram::SNAPSHOT LatencySince(const CLatencyHistogram::SNAPSHOT& later,
                                         const CLatencyHistogram::SNAPSHOT& earlier) {
    CLatencyHistogram::SNAPSHOT out = later.Since(earlier);
    if (out.count == 0) {
        out.maxMicros = 0;
        return out;
    }
    if (later.maxMicros > earlier.maxMicros)
        return out;
    for (int i = CLatencyHistogram::kBuckets - 1; i >= 0; --i) {
        if (out.buckets[static_cast<size_t>(i)] == 0)
            continue;
        // Bounds are exclusive and times whole microseconds.
        const uint64_t nBound = CLatencyHistogram::UpperBoundMicros(i);
        out.maxMicros = std::min(nBound - 1, later.maxMicros);
        break;
    }
    return out;
}
