#include "devserver/StandInMetricsText.h"

#include "devserver/CBrokerObservers.h"
#include "devserver/CDevServerStats.h"

#include <cstdio>

namespace {
// A label value as the format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& strText) {
    std::string strOut;
    strOut.reserve(strText.size());
    for (char c : strText) {
        if (c == '\\')
            strOut += "\\\\";
        else if (c == '"')
            strOut += "\\\"";
        else if (c == '\n')
            strOut += "\\n";
        else
            strOut += c;
    }
    return strOut;
}

void Head(std::string& strOut, const char* pszName, const char* pszType, const char* pszHelp) {
    strOut += std::string("# HELP ") + pszName + " " + pszHelp + "\n# TYPE " + pszName + " " + pszType + "\n";
}

void Sample(std::string& strOut, const std::string& strName, uint64_t nValue) {
    strOut += strName + " " + std::to_string(nValue) + "\n";
}
} // namespace

std::string StandInMetricsText(const CDevServerStats& stats, const CBrokerObservers* pObserver) {
    std::string strOut;
    const Json::Value counts = stats.Snapshot();
    Head(strOut, "plinta_standin_requests_total", "counter",
         "Requests the stand-in server answered, by kind.");
    for (const std::string& strKind : counts.getMemberNames())
        Sample(strOut, "plinta_standin_requests_total{kind=\"" + LabelValue(strKind) + "\"}",
               counts[strKind].asUInt64());
    if (!pObserver)
        return strOut;

    const CBrokerObservers& observer = *pObserver;
    const OBSERVED_FIGURES total = observer.Counts().Totals();
    Head(strOut, "plinta_observer_subscribed", "gauge",
         "1 while the observer is subscribed to the agents' topics.");
    Sample(strOut, "plinta_observer_subscribed", observer.IsSubscribed() ? 1 : 0);
    Head(strOut, "plinta_observer_messages_total", "counter", "Messages the observer received, by kind.");
    for (int nKind = 0; nKind < OBSERVED_KIND_COUNT; ++nKind)
        Sample(strOut,
               std::string("plinta_observer_messages_total{kind=\"") + ObservedKindName(nKind) + "\"}",
               total.counts[static_cast<size_t>(nKind)]);
    Head(strOut, "plinta_observer_agents_seen", "gauge", "Distinct agents that the observer has seen.");
    Sample(strOut, "plinta_observer_agents_seen", total.nAgents);
    Head(strOut, "plinta_observer_active_agents", "gauge", "Agents seen in the last whole second.");
    Sample(strOut, "plinta_observer_active_agents", observer.Counts().LastSecond().nAgents);
    Head(strOut, "plinta_observer_silent_agents", "gauge", "Agents seen before that sent nothing for 30 s.");
    Sample(strOut, "plinta_observer_silent_agents", observer.Counts().SilentAgents(30));
    return strOut;
}
