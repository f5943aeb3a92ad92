#pragma once
#include <cstdint>
#include <string>

// Where a registration hands the identity its answer gave, so that the
// identity reaches the disk long before the stop writes the settings.
class IIdentitySink {
public:
    virtual ~IIdentitySink() = default;
    // Any thread; cheap; never waits for the disk. strTicket is in clear.
    virtual void IdentityIssued(uint32_t nNodeIndex, const std::string& strId, const std::string& strGuid,
                                const std::string& strTicket) = 0;
};
