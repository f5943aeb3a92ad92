#include "platform/ThreadRandom.h"

#include <random>

int ThreadRandom() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<int>(generator() & 0x7FFF);
}
