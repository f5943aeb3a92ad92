#pragma once
#include "platform/IDialog.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// An IDialog kept in memory, for tests that drive handlers without a display.
// Queued texts and posted commands wait until the test delivers them, as a
// message loop would.
class FakeDialog : public IDialog {
public:
    struct ITEM {
        std::string strText;
        bool bEnabled = true;
        bool bChecked = false;
    };

    std::string GetItemText(int nId) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_items.find(nId);
        return it == m_items.end() ? std::string() : it->second.strText;
    }
    void SetItemText(int nId, const std::string& strText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items[nId].strText = strText;
    }
    void EnableItem(int nId, bool bEnable) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items[nId].bEnabled = bEnable;
    }
    bool IsItemEnabled(int nId) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_items.find(nId);
        return it == m_items.end() ? true : it->second.bEnabled;
    }
    void CheckItem(int nId, bool bChecked) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items[nId].bChecked = bChecked;
    }
    bool IsItemChecked(int nId) const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_items.find(nId);
        return it != m_items.end() && it->second.bChecked;
    }
    void SetTitle(const std::string& strTitle) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strTitle = strTitle;
    }
    void StartTimer(unsigned nTimerId, unsigned nPeriodMs) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timers[nTimerId] = nPeriodMs;
    }
    void PostCommand(int nId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(nId);
    }
    void DestroyWindow() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDestroyed = true;
    }
    void PostQuit(int nExitCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nQuitCode = nExitCode;
    }
    void QueueItemText(int nId, const std::string& strText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued.emplace_back(nId, strText);
    }

    // Test side: what a message loop would deliver.
    std::vector<int> TakePostedCommands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> result(m_posted.begin(), m_posted.end());
        m_posted.clear();
        return result;
    }
    void DeliverQueuedTexts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [nId, strText] : m_queued)
            m_items[nId].strText = strText;
        m_queued.clear();
    }
    std::string Title() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strTitle;
    }
    bool Destroyed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bDestroyed;
    }
    // -1 until the quit was posted.
    int QuitCode() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nQuitCode;
    }
    std::map<unsigned, unsigned> Timers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timers;
    }

private:
    mutable std::mutex m_mutex;
    std::map<int, ITEM> m_items;
    std::deque<int> m_posted;
    std::deque<std::pair<int, std::string>> m_queued;
    std::map<unsigned, unsigned> m_timers;
    std::string m_strTitle;
    bool m_bDestroyed = false;
    int m_nQuitCode = -1;
};
