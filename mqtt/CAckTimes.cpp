#include "mqtt/CAckTimes.h"

#include <chrono>

namespace {
// A slot: the message id (16 bits, never 0 from the library), whether the
// entry is an acknowledgement waiting for its sender, the kind, and the time.
// Zero is an empty slot.
constexpr int kTimeBits = 46;
constexpr uint64_t kTimeMask = (uint64_t{1} << kTimeBits) - 1;
constexpr uint64_t kKindBit = uint64_t{1} << kTimeBits;
constexpr uint64_t kAckBit = uint64_t{1} << (kTimeBits + 1);
constexpr int kMidShift = 48;

uint64_t Pack(int nMid, bool bAck, int nKind, uint64_t nMicros) {
    return (static_cast<uint64_t>(static_cast<uint16_t>(nMid)) << kMidShift) | (bAck ? kAckBit : 0) |
           (nKind != 0 ? kKindBit : 0) | (nMicros & kTimeMask);
}
int MidOf(uint64_t nEntry) {
    return static_cast<int>(nEntry >> kMidShift);
}
bool IsAck(uint64_t nEntry) {
    return (nEntry & kAckBit) != 0;
}
int KindOf(uint64_t nEntry) {
    return (nEntry & kKindBit) != 0 ? 1 : 0;
}
uint64_t TimeOf(uint64_t nEntry) {
    return nEntry & kTimeMask;
}
uint64_t Elapsed(uint64_t nFrom, uint64_t nTo) {
    return nTo >= nFrom ? nTo - nFrom : 0;
}
size_t SlotOf(int nMid) {
    return static_cast<size_t>(static_cast<unsigned>(nMid) % CAckTimes::kSlots);
}
} // namespace

uint64_t CAckTimes::Now() {
    static const std::chrono::steady_clock::time_point s_start = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s_start)
            .count());
}

bool CAckTimes::Sent(int nMid, int nKind, uint64_t nSentMicros, SAMPLE& sample) {
    std::atomic<uint64_t>& slot = m_slots[SlotOf(nMid)];
    const uint64_t nMine = Pack(nMid, false, nKind, nSentMicros);
    uint64_t nSeen = slot.load(std::memory_order_acquire);
    for (;;) {
        if (nSeen != 0 && IsAck(nSeen) && MidOf(nSeen) == (nMid & 0xffff)) {
            if (slot.compare_exchange_weak(nSeen, 0, std::memory_order_acq_rel)) {
                sample.nKind = nKind;
                sample.nMicros = Elapsed(nSentMicros, TimeOf(nSeen));
                return true;
            }
            continue;
        }
        // Empty, or left by a message that never came back: taken over.
        if (slot.compare_exchange_weak(nSeen, nMine, std::memory_order_acq_rel))
            return false;
    }
}

bool CAckTimes::Acknowledged(int nMid, uint64_t nAckMicros, SAMPLE& sample) {
    std::atomic<uint64_t>& slot = m_slots[SlotOf(nMid)];
    const uint64_t nMine = Pack(nMid, true, 0, nAckMicros);
    uint64_t nSeen = slot.load(std::memory_order_acquire);
    for (;;) {
        if (nSeen != 0 && !IsAck(nSeen) && MidOf(nSeen) == (nMid & 0xffff)) {
            if (slot.compare_exchange_weak(nSeen, 0, std::memory_order_acq_rel)) {
                sample.nKind = KindOf(nSeen);
                sample.nMicros = Elapsed(TimeOf(nSeen), nAckMicros);
                return true;
            }
            continue;
        }
        if (slot.compare_exchange_weak(nSeen, nMine, std::memory_order_acq_rel))
            return false;
    }
}
