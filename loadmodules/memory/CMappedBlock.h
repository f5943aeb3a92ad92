#pragma once
#include <cstddef>
#include <memory>
#include <sys/mman.h>

// A block of anonymous memory straight from the kernel, given back to it
// when the object ends. The blocks are taken to load the machine and must
// leave it when they are freed: the host process may run an allocator that
// keeps large freed blocks for reuse instead of unmapping them.
class CMappedBlock {
public:
    // Empty (Data() null) when the kernel refused the mapping.
    explicit CMappedBlock(size_t cbSize)
        : m_pData(mmap(nullptr, cbSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          m_cbSize(cbSize) {
        if (m_pData == MAP_FAILED)
            m_pData = nullptr;
    }
    ~CMappedBlock() {
        if (m_pData)
            munmap(m_pData, m_cbSize);
    }
    CMappedBlock(const CMappedBlock&) = delete;
    CMappedBlock& operator=(const CMappedBlock&) = delete;

    std::byte* Data() const { return static_cast<std::byte*>(m_pData); }
    size_t Size() const { return m_cbSize; }

private:
    void* m_pData;
    size_t m_cbSize;
};
