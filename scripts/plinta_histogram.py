"""The tester's latency histograms as its run report writes them, merged.

summary.json has, under "latency_seconds", one histogram per kind:

    {"count": n, "sum": s, "max": m, "p50": ..., "p90": ..., "p99": ...,
     "buckets": [[upper_bound_seconds, count], ...]}

with only the non-empty buckets of the tester's log-scale histogram (four
per doubling of microseconds; an upper bound is exclusive, the last bucket's
is null). A percentile cannot be added up over testers; buckets can. So a
fleet's percentiles are taken from the merged buckets with the tester's own
rule: the upper bound of the bucket that holds the share, never more than
the largest sample. They are then those of all its agents' samples together.
"""
import math

FIGURES = (("p50", 0.5), ("p90", 0.9), ("p99", 0.99))


class HistogramError(ValueError):
    """A histogram that is not one the tester writes."""


def read(latency):
    """({upper bound or None: count}, count, sum, max) of one histogram of a
    summary; HistogramError when it has no buckets or garbage in them."""
    if not isinstance(latency, dict) or not isinstance(latency.get("buckets"), list):
        raise HistogramError("no buckets")
    buckets = {}
    for pair in latency["buckets"]:
        if not (isinstance(pair, list) and len(pair) == 2):
            raise HistogramError(f"a bucket is not [upper bound, count]: {pair!r}")
        bound, n = pair
        if bound is not None and not (_number(bound) and bound > 0):
            raise HistogramError(f"a bucket bound is not a positive number: {bound!r}")
        if not (isinstance(n, int) and not isinstance(n, bool) and n >= 0):
            raise HistogramError(f"a bucket count is not a whole number: {n!r}")
        buckets[bound] = buckets.get(bound, 0) + n
    highest = latency.get("max", 0)
    if not (_number(highest) and highest >= 0):
        raise HistogramError(f"max is not a number: {highest!r}")
    total = latency.get("sum", 0)
    if not _number(total):
        raise HistogramError(f"sum is not a number: {total!r}")
    return buckets, sum(buckets.values()), float(total), float(highest)


def merge(latencies):
    """One histogram (as summary.json has it) of the samples of all the given
    ones: buckets and sums added, the largest maximum."""
    buckets, total, highest = {}, 0.0, 0.0
    for latency in latencies:
        own, _, own_sum, own_max = read(latency)
        for bound, n in own.items():
            buckets[bound] = buckets.get(bound, 0) + n
        total += own_sum
        highest = max(highest, own_max)
    return figures(buckets, total, highest)


def figures(buckets, total, highest):
    """The summary's form of a histogram given its buckets."""
    ordered = sorted(((b, n) for b, n in buckets.items() if n), key=_order)
    count = sum(n for _, n in ordered)
    out = {"count": count, "sum": round(total, 6), "max": highest,
           "buckets": [[b, n] for b, n in ordered]}
    for key, q in FIGURES:
        out[key] = quantile(ordered, count, highest, q)
    return out


def quantile(ordered, count, highest, q):
    """The tester's rule (CLatencyHistogram::SNAPSHOT::Quantile): the upper
    bound of the first bucket at which the samples seen reach q of the
    count, never more than the largest sample; 0 without samples."""
    if count == 0:
        return 0.0
    rank = min(max(q, 0.0), 1.0) * count
    seen = 0
    for bound, n in ordered:
        seen += n
        if seen > 0 and seen >= rank:
            if bound is None:
                return highest
            return min(bound, highest) if highest > 0 else bound
    return highest


def of(latency):
    """The percentiles of one summary histogram from its own buckets."""
    buckets, _, total, highest = read(latency)
    return figures(buckets, total, highest)


def _order(item):
    return math.inf if item[0] is None else item[0]


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
