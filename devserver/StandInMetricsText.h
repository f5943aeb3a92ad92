#pragma once
#include <string>

class CDevServerStats;
class CBrokerObservers;

// The stand-in's figures in the text format that metrics scrapers read: the
// requests it served by kind and, when it observes the broker, what the
// observer saw. pObserver may be null.
std::string StandInMetricsText(const CDevServerStats& stats, const CBrokerObservers* pObserver);
