/*
 * Holds a single descriptor, with -1 for none; a move empties its source, so that only the new
 * owner closes it.
 */
#pragma once
#include <unistd.h>
#include <utility>

// Owns one file descriptor and closes it when it goes or is replaced.
class CUniqueFd {
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int nFd) : m_nFd(nFd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(CUniqueFd&& other) noexcept : m_nFd(std::exchange(other.m_nFd, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other)
            Reset(std::exchange(other.m_nFd, -1));
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    // Closes first, then takes nFd over, so nFd must not be the descriptor already held: it would
    // be stored closed.
    void Reset(int nFd = -1) {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = nFd;
    }

private:
    int m_nFd = -1;
};
