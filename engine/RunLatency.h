#pragma once
#include "common/CLatencyHistogram.h"

// The samples recorded between two snapshots of one histogram, with a
// maximum of that interval rather than of the whole process: when the
// largest sample so far came before the interval, the interval's own largest
// lies in its highest non-empty bucket, whose upper end is taken. Without
// this, every run after the first would report the first run's maximum.
CLatencyHistogram::SNAPSHOT LatencySince(const CLatencyHistogram::SNAPSHOT& later,
                                         const CLatencyHistogram::SNAPSHOT& earlier);
