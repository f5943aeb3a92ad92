/*
 * Groups the configured servers by API once, then builds each answer from the unchanging groups
 * and an atomic counter.
 */
#include "devserver/CMessageServerRotation.h"

#include <algorithm>

CMessageServerRotation::CMessageServerRotation(std::vector<SERVER_PAIR> servers) {
    for (SERVER_PAIR& pair : servers) {
        auto it = std::find_if(m_groups.begin(), m_groups.end(),
                               [&](const API_GROUP& group) { return group.strApi == pair.strApi; });
        if (it == m_groups.end())
            it = m_groups.insert(m_groups.end(), API_GROUP{pair.strApi, {}});
        it->messages.push_back(std::move(pair.strMessage));
    }
}

std::vector<SERVER_PAIR> CMessageServerRotation::Next() {
    const uint64_t nAnswer = m_nAnswers.fetch_add(1, std::memory_order_relaxed);
    std::vector<SERVER_PAIR> pairs;
    for (const API_GROUP& group : m_groups) {
        // Never 0, since a group is created together with its first message server.
        const size_t nCount = group.messages.size();
        for (size_t i = 0; i < nCount; ++i)
            pairs.push_back({group.strApi, group.messages[(nAnswer + i) % nCount]});
    }
    return pairs;
}
