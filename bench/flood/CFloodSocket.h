#pragma once
#include <unistd.h>

// Owns one descriptor.
class CFloodSocket {
public:
    CFloodSocket() = default;
    explicit CFloodSocket(int nFd) : m_nFd(nFd) {}
    ~CFloodSocket() { Reset(); }
    CFloodSocket(const CFloodSocket&) = delete;
    CFloodSocket& operator=(const CFloodSocket&) = delete;

    int Get() const { return m_nFd; }
    void Reset(int nFd = -1) {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = nFd;
    }

private:
    int m_nFd = -1;
};
