#pragma once
#include "common/CLock.h"

#include <functional>

#include <json/json.h>

// A document with the lock that guards it.
class CJson {
public:
    explicit CJson(const char* pszLockName) : m_lock(pszLockName) {}

    // Runs fn on the document under the lock (released also when fn throws).
    // fn must not call Get on the same object; an empty fn throws
    // std::bad_function_call.
    void Get(const std::function<void(Json::Value&)>& fn);

    CLock& Lock() { return m_lock; }

private:
    Json::Value m_value;
    CLock m_lock;
};
