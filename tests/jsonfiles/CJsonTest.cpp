#include "agent/CJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace {

bool OtherThreadCanLock(CLock& lock) {
    bool bLocked = false;
    std::thread([&] {
        bLocked = lock.try_lock();
        if (bLocked)
            lock.unlock();
    }).join();
    return bLocked;
}

TEST(CJson, GetRunsUnderTheLockAndReleasesIt) {
    CJson json("CJson");
    EXPECT_EQ(json.Lock().Name(), "CJson");
    json.Get([&](Json::Value& v) {
        EXPECT_TRUE(v.isNull());
        v["ip"] = "192.168.0.10";
        EXPECT_FALSE(OtherThreadCanLock(json.Lock()));
    });
    EXPECT_TRUE(OtherThreadCanLock(json.Lock()));
    json.Get([](Json::Value& v) { EXPECT_EQ(v["ip"], "192.168.0.10"); });

    EXPECT_THROW(json.Get([](Json::Value&) { throw std::runtime_error("from fn"); }), std::runtime_error);
    EXPECT_TRUE(OtherThreadCanLock(json.Lock())) << "released when fn throws";
    EXPECT_THROW(json.Get(nullptr), std::bad_function_call);
    EXPECT_TRUE(OtherThreadCanLock(json.Lock()));
}

} // namespace
