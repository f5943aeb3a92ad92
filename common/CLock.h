#pragma once
#include <mutex>
#include <string>

// A named critical section. The holder may enter again, as with the kernel
// object it replaces; every Enter needs its Leave. lock()/unlock() let the
// standard guards hold it too.
class CLock {
public:
    explicit CLock(const char* pszName);
    virtual ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Enter() { m_cs.lock(); }
    void Leave() { m_cs.unlock(); }
    void lock() { m_cs.lock(); }
    void unlock() { m_cs.unlock(); }
    bool try_lock() { return m_cs.try_lock(); }

    const std::string& Name() const { return m_strName; }

private:
    std::string m_strName;
    std::recursive_mutex m_cs;
};

// Holds a CLock for one scope, released also when the scope is left by an exception.
class CLockGuard {
public:
    explicit CLockGuard(CLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CLockGuard() { m_lock.Leave(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CLock& m_lock;
};
