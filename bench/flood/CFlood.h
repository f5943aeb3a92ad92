#pragma once
#include "bench/flood/CFloodConnection.h"
#include "bench/flood/CFloodLoop.h"
#include "bench/flood/CFloodTls.h"
#include "bench/flood/FloodTypes.h"

#include <memory>
#include <string>
#include <vector>

// A flood: the connections of FLOOD_SETTINGS spread over its loops, each
// publishing as fast as the broker acknowledges. Totals() may be read at any
// time from any thread.
class CFlood {
public:
    CFlood() = default;
    ~CFlood() { Stop(); }
    CFlood(const CFlood&) = delete;
    CFlood& operator=(const CFlood&) = delete;

    // Resolves the broker, loads the CA and starts the loops. False with
    // strError set when nothing could start.
    bool Start(const FLOOD_SETTINGS& settings, std::string& strError);
    void Stop();

    FLOOD_TOTALS Totals() const;
    // Why connections failed, each reason once with its count; after Stop().
    std::vector<std::string> Errors() const;

private:
    FLOOD_SETTINGS m_settings;
    CFloodTls m_tls;
    FLOOD_SHARED m_shared;
    std::vector<std::unique_ptr<CFloodLoop>> m_loops;
};
