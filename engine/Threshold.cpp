#include "engine/Threshold.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
enum class KIND { LATENCY, COUNT, RATE };

struct MEASURE {
    std::string strName;
    KIND kind;
    // The summary's members that hold the figure; counts add up when there are several.
    std::vector<std::vector<const char*>> paths;
};

std::vector<MEASURE> Measures() {
    std::vector<MEASURE> measures;
    const char* const kLatencies[][2] = {{"registration", "registration"},
                                         {"connect", "connect"},
                                         {"publish", "publish"},
                                         {"offline", "offline_ack"}};
    const char* const kQuantiles[] = {"p50", "p90", "p99", "max"};
    for (const auto& latency : kLatencies)
        for (const char* pszQuantile : kQuantiles)
            measures.push_back({std::string(latency[0]) + "_" + pszQuantile,
                                KIND::LATENCY,
                                {{"latency_seconds", latency[1], pszQuantile}}});
    measures.push_back(
        {"registrations_failed",
         KIND::COUNT,
         {{"registrations", "status"}, {"registrations", "no_answer"}, {"registrations", "unreadable"}}});
    measures.push_back({"connects_failed", KIND::COUNT, {{"connects", "failed"}}});
    measures.push_back({"connects_lost", KIND::COUNT, {{"connects", "lost"}}});
    measures.push_back({"documents_failed", KIND::COUNT, {{"documents", "failed"}}});
    measures.push_back({"documents_late", KIND::COUNT, {{"documents", "late"}}});
    measures.push_back({"documents_skipped", KIND::COUNT, {{"documents", "skipped"}}});
    measures.push_back({"retries", KIND::COUNT, {{"retries"}}});
    measures.push_back({"system_rate", KIND::RATE, {}});
    return measures;
}

const MEASURE* FindMeasure(const std::string& strName) {
    static const std::vector<MEASURE> measures = Measures();
    for (const MEASURE& measure : measures)
        if (strName == measure.strName)
            return &measure;
    return nullptr;
}

const Json::Value* Member(const Json::Value& summary, const std::vector<const char*>& path) {
    const Json::Value* pNode = &summary;
    for (const char* pszName : path) {
        if (!pNode->isObject())
            return nullptr;
        pNode = pNode->find(pszName, pszName + std::strlen(pszName));
        if (!pNode)
            return nullptr;
    }
    return pNode;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string Trimmed(const std::string& strText) {
    size_t nBegin = 0;
    size_t nEnd = strText.size();
    while (nBegin < nEnd && IsSpace(strText[nBegin]))
        ++nBegin;
    while (nEnd > nBegin && IsSpace(strText[nEnd - 1]))
        --nEnd;
    return strText.substr(nBegin, nEnd - nBegin);
}

const char* OpText(THRESHOLD::OP op) {
    switch (op) {
    case THRESHOLD::OP::LESS:
        return "<";
    case THRESHOLD::OP::LESS_EQUAL:
        return "<=";
    case THRESHOLD::OP::GREATER:
        return ">";
    case THRESHOLD::OP::GREATER_EQUAL:
        return ">=";
    case THRESHOLD::OP::EQUAL:
        return "==";
    }
    return "?";
}

bool Holds(double dMeasured, THRESHOLD::OP op, double dValue) {
    switch (op) {
    case THRESHOLD::OP::LESS:
        return dMeasured < dValue;
    case THRESHOLD::OP::LESS_EQUAL:
        return dMeasured <= dValue;
    case THRESHOLD::OP::GREATER:
        return dMeasured > dValue;
    case THRESHOLD::OP::GREATER_EQUAL:
        return dMeasured >= dValue;
    case THRESHOLD::OP::EQUAL:
        return dMeasured == dValue;
    }
    return false;
}

std::string Number(double d) {
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.6g", d);
    return szText;
}
} // namespace

std::string ParseThreshold(const std::string& strText, THRESHOLD& out) {
    THRESHOLD threshold;
    threshold.strExpr = Trimmed(strText);
    const std::string& strExpr = threshold.strExpr;
    size_t nPos = 0;
    while (nPos < strExpr.size() &&
           (std::isalnum(static_cast<unsigned char>(strExpr[nPos])) || strExpr[nPos] == '_'))
        ++nPos;
    threshold.strName = strExpr.substr(0, nPos);
    if (threshold.strName.empty())
        return "\"" + strExpr + "\" does not start with a name such as publish_p99 or connects_failed";
    const MEASURE* pMeasure = FindMeasure(threshold.strName);
    if (!pMeasure)
        return "\"" + threshold.strName + "\" is not a figure a threshold can name";
    while (nPos < strExpr.size() && IsSpace(strExpr[nPos]))
        ++nPos;
    struct OP_TEXT {
        const char* pszText;
        THRESHOLD::OP op;
    };
    // The two-character operators first: "<=" begins with "<".
    const OP_TEXT kOps[] = {{"<=", THRESHOLD::OP::LESS_EQUAL},
                            {">=", THRESHOLD::OP::GREATER_EQUAL},
                            {"==", THRESHOLD::OP::EQUAL},
                            {"<", THRESHOLD::OP::LESS},
                            {">", THRESHOLD::OP::GREATER}};
    bool bOp = false;
    for (const OP_TEXT& op : kOps) {
        if (strExpr.compare(nPos, std::strlen(op.pszText), op.pszText) == 0) {
            threshold.op = op.op;
            nPos += std::strlen(op.pszText);
            bOp = true;
            break;
        }
    }
    if (!bOp)
        return "\"" + strExpr + "\" has no operator <, <=, >, >= or == after " + threshold.strName;
    while (nPos < strExpr.size() && IsSpace(strExpr[nPos]))
        ++nPos;
    const std::string strRest = strExpr.substr(nPos);
    // Decimal digits only: strtod would also take "inf", "nan" and hex.
    size_t nNumber = 0;
    while (nNumber < strRest.size() &&
           (std::isdigit(static_cast<unsigned char>(strRest[nNumber])) || strRest[nNumber] == '.'))
        ++nNumber;
    const std::string strNumber = strRest.substr(0, nNumber);
    char* pszEnd = nullptr;
    const double dValue = strNumber.empty() ? 0 : std::strtod(strNumber.c_str(), &pszEnd);
    if (strNumber.empty() || !pszEnd || *pszEnd != '\0' || !std::isfinite(dValue))
        return "\"" + strExpr + "\" has no number after its operator";
    threshold.dValue = dValue;
    threshold.strUnit = Trimmed(strRest.substr(nNumber));
    switch (pMeasure->kind) {
    case KIND::LATENCY:
        if (threshold.strUnit != "ms" && threshold.strUnit != "s")
            return "\"" + strExpr + "\": a latency is given in ms or s, as in " + threshold.strName +
                   "<250ms";
        break;
    case KIND::COUNT:
        if (!threshold.strUnit.empty())
            return "\"" + strExpr + "\": " + threshold.strName + " is a count and takes no unit";
        if (threshold.dValue != std::floor(threshold.dValue))
            return "\"" + strExpr + "\": " + threshold.strName + " is a count, a whole number";
        break;
    case KIND::RATE:
        if (threshold.strUnit != "%")
            return "\"" + strExpr + "\": system_rate is given in %, as in system_rate>=95%";
        break;
    }
    out = std::move(threshold);
    return {};
}

bool MeasureThreshold(const THRESHOLD& threshold, const Json::Value& summary, double& dMeasured) {
    const MEASURE* pMeasure = FindMeasure(threshold.strName);
    if (!pMeasure)
        return false;
    switch (pMeasure->kind) {
    case KIND::LATENCY: {
        const std::vector<const char*>& path = pMeasure->paths.front();
        const Json::Value* pCount = Member(summary, {path[0], path[1], "count"});
        const Json::Value* pValue = Member(summary, path);
        // A percentile of no samples is no figure at all.
        if (!pCount || !pCount->isNumeric() || pCount->asDouble() <= 0 || !pValue || !pValue->isNumeric())
            return false;
        dMeasured = pValue->asDouble() * (threshold.strUnit == "ms" ? 1e3 : 1.0);
        return true;
    }
    case KIND::COUNT: {
        double dSum = 0;
        for (const std::vector<const char*>& path : pMeasure->paths) {
            const Json::Value* pValue = Member(summary, path);
            if (pValue && pValue->isObject())
                pValue = Member(*pValue, {"total"});
            if (!pValue || !pValue->isNumeric())
                return false;
            dSum += pValue->asDouble();
        }
        dMeasured = dSum;
        return true;
    }
    case KIND::RATE: {
        const Json::Value* pSent = Member(summary, {"documents", "system_per_second"});
        const Json::Value* pTarget = Member(summary, {"documents", "target_per_second"});
        // A flood has no target to be measured against.
        if (!pSent || !pSent->isNumeric() || !pTarget || !pTarget->isNumeric() || pTarget->asDouble() <= 0)
            return false;
        dMeasured = pSent->asDouble() / pTarget->asDouble() * 100.0;
        return true;
    }
    }
    return false;
}

Json::Value EvaluateThresholds(const std::vector<THRESHOLD>& thresholds, const Json::Value& summary) {
    Json::Value results(Json::arrayValue);
    for (const THRESHOLD& threshold : thresholds) {
        Json::Value result(Json::objectValue);
        result["expr"] = threshold.strExpr;
        double dMeasured = 0;
        if (MeasureThreshold(threshold, summary, dMeasured)) {
            // As the summary rounds its figures: the JSON should not carry more
            // digits than the measurement has.
            result["measured"] = std::round(dMeasured * 1e6) / 1e6;
            result["held"] = Holds(dMeasured, threshold.op, threshold.dValue);
        } else {
            result["measured"] = Json::Value();
            result["held"] = false;
        }
        results.append(std::move(result));
    }
    return results;
}

bool ThresholdsHeld(const Json::Value& results) {
    if (!results.isArray())
        return true;
    for (const Json::Value& result : results)
        if (!result["held"].asBool())
            return false;
    return true;
}

std::string ThresholdLines(const Json::Value& results, const std::vector<THRESHOLD>& thresholds) {
    std::string strLines;
    for (Json::ArrayIndex i = 0; i < results.size() && i < thresholds.size(); ++i) {
        const THRESHOLD& threshold = thresholds[i];
        const Json::Value& result = results[i];
        const std::string strMeasured = result["measured"].isNull()
                                            ? std::string("not measured in this run")
                                            : Number(result["measured"].asDouble()) +
                                                  (threshold.strUnit.empty() ? "" : " ") + threshold.strUnit;
        char szLine[512];
        std::snprintf(szLine, sizeof(szLine), "%20s %s %s %s%s: %s, %s\n", "threshold",
                      threshold.strName.c_str(), OpText(threshold.op), Number(threshold.dValue).c_str(),
                      threshold.strUnit.c_str(), strMeasured.c_str(),
                      result["held"].asBool() ? "held" : "FAILED");
        strLines += szLine;
    }
    return strLines;
}

std::vector<THRESHOLD> ReadThresholds(const Json::Value& list, std::vector<std::string>& complaints) {
    std::vector<THRESHOLD> thresholds;
    if (list.isNull())
        return thresholds;
    if (!list.isArray()) {
        complaints.push_back("thresholds: not a list of texts; none checked");
        return thresholds;
    }
    for (const Json::Value& entry : list) {
        THRESHOLD threshold;
        const std::string strWhy = entry.isString() ? ParseThreshold(entry.asString(), threshold)
                                                    : std::string("an entry is not a text");
        if (strWhy.empty())
            thresholds.push_back(std::move(threshold));
        else
            complaints.push_back("thresholds: " + strWhy + "; not checked");
    }
    return thresholds;
}
