#include "agent/CJson.h"

void CJson::Get(const std::function<void(Json::Value&)>& fn) {
    CLockGuard guard(m_lock);
    fn(m_value);
}
