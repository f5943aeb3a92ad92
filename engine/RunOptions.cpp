#include "engine/RunOptions.h"

#include "common/ServerUrl.h"
#include "engine/LoadShape.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char kSynopsis[] =
    "usage: plinta [--server URL] [--agents N] [--threads T] [--timeout S]\n"
    "              [--interval S | --flood] [--ramp R] [--registrations K] [--source ADDR]...\n"
    "              [--backoff MIN:MAX | --no-backoff] [--resume] [--start] [--duration D]\n"
    "              [--threshold EXPR]... [--ca FILE] [--metrics ADDR] [--help] [--version]\n";

constexpr char kFooter[] =
    "Exit codes: 0 the run ended and every threshold held, 99 a threshold failed,\n"
    "2 a bad command line, 1 the run could not start. Qt's own options (-platform ...) pass through.";

// Qt's application options, which QApplication takes from the same argv:
// whether each takes a value. Written with one dash or two, or "name=value".
struct QT_OPTION {
    const char* pszName;
    bool bValue;
};
constexpr QT_OPTION kQtOptions[] = {
    {"platform", true},      {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},
    {"qmljsdebugger", true}, {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true},
    {"session", true},       {"display", true},
    {"geometry", true},      {"style", true},
    {"stylesheet", true},    {"reverse", false},
    {"widgetcount", false},  {"nograb", false},
    {"dograb", false},       {"sync", false},
};

// The Qt option an argument begins, or null.
const QT_OPTION* QtOption(const char* pszArg, bool& bValueAttached) {
    if (pszArg[0] != '-')
        return nullptr;
    const char* pszName = pszArg + (pszArg[1] == '-' ? 2 : 1);
    const char* pszEquals = std::strchr(pszName, '=');
    const size_t nName = pszEquals ? static_cast<size_t>(pszEquals - pszName) : std::strlen(pszName);
    for (const QT_OPTION& option : kQtOptions) {
        if (std::strlen(option.pszName) == nName && std::strncmp(option.pszName, pszName, nName) == 0) {
            if (pszEquals && !option.bValue)
                return nullptr;
            bValueAttached = pszEquals != nullptr;
            return &option;
        }
    }
    return nullptr;
}

// One line an option: its name, what it takes and what it does (CLI11's
// own would add a line for each pair of options that exclude each other).
class CHelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* pOption) const override {
        return pOption->get_type_name().empty() ? std::string() : " " + pOption->get_type_name();
    }
};

struct OPTION_TEXTS {
    std::string strServer, strAgents, strThreads, strTimeout, strInterval, strRamp, strRegistrations;
    std::vector<std::string> sources;
    std::string strBackoff, strDuration, strCa, strMetrics;
    std::vector<std::string> thresholds;
    bool bFlood = false, bNoBackoff = false, bResume = false, bStart = false, bVersion = false;
};

// Every option on one app; the texts are checked afterwards, so that each
// error names the option and says what it takes.
void Describe(CLI::App& app, OPTION_TEXTS& texts) {
    app.set_help_flag("--help", "Print this list and exit");
    app.footer(kFooter);
    app.formatter(std::make_shared<CHelpFormatter>());
    app.get_formatter()->column_width(24);
    app.add_option("--server", texts.strServer, "Management server: policy, update, the agents' REST API")
        ->type_name("URL");
    app.add_option("--agents", texts.strAgents, "Agents of the run (the dialog's Node count)")
        ->type_name("N");
    app.add_option("--threads", texts.strThreads, "Worker threads of the run")->type_name("T");
    app.add_option("--timeout", texts.strTimeout, "Connection time of an agent's session, seconds")
        ->type_name("S");
    CLI::Option* pInterval =
        app.add_option("--interval", texts.strInterval, "Seconds between two SYSTEM documents of an agent")
            ->type_name("S");
    CLI::Option* pFlood = app.add_flag("--flood", texts.bFlood, "Every turn publishes: no pacing");
    pInterval->excludes(pFlood);
    app.add_option("--ramp", texts.strRamp, "Agents started a second (0: all at once)")->type_name("R");
    app.add_option("--registrations", texts.strRegistrations, "Registrations in flight at once, 1 to 64")
        ->type_name("K");
    app.add_option("--source", texts.sources, "Local address or range for the MQTT sockets (repeatable)")
        ->type_name("ADDR")
        ->allow_extra_args(false);
    CLI::Option* pBackoff = app.add_option("--backoff", texts.strBackoff,
                                           "Seconds an agent waits before a retry, doubling from MIN")
                                ->type_name("MIN:MAX");
    CLI::Option* pNoBackoff =
        app.add_flag("--no-backoff", texts.bNoBackoff, "Retry at once, as the design does");
    pBackoff->excludes(pNoBackoff);
    app.add_flag("--resume", texts.bResume, "Each agent resumes its TLS session at its next connect");
    app.add_flag("--start", texts.bStart, "Start the agents at once; the policy's \"run\" is not followed");
    app.add_option("--duration", texts.strDuration, "Stop after D (90, 90s, 10m, 1h), write the report, exit")
        ->type_name("D");
    app.add_option("--threshold", texts.thresholds, "NAME OP VALUE checked at the end (repeatable)")
        ->type_name("EXPR")
        ->allow_extra_args(false);
    app.add_option("--ca", texts.strCa, "CA file the HTTPS of REST API, policy and update trust")
        ->type_name("FILE");
    app.add_option("--metrics", texts.strMetrics, "Serve the metrics at host:port")->type_name("ADDR");
    app.add_flag("--version", texts.bVersion, "Print the version and exit");
}

bool ParseWhole(const std::string& strText, int nMin, int nMax, int& nOut) {
    if (strText.empty() || strText.size() > 10 ||
        strText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long n = std::stoll(strText);
    if (n < nMin || n > nMax)
        return false;
    nOut = static_cast<int>(n);
    return true;
}

bool ParseSeconds(const std::string& strText, double& dOut) {
    if (strText.empty() || strText.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char* pszEnd = nullptr;
    dOut = std::strtod(strText.c_str(), &pszEnd);
    return pszEnd && *pszEnd == '\0' && std::isfinite(dOut);
}

std::string Checked(const OPTION_TEXTS& texts, RUN_OPTIONS& options) {
    if (!texts.strServer.empty()) {
        const std::string strWhy = ServerUrlRefusal(texts.strServer);
        if (!strWhy.empty())
            return "--server " + texts.strServer + ": " + strWhy;
        options.strServer = texts.strServer.back() == '/'
                                ? texts.strServer.substr(0, texts.strServer.size() - 1)
                                : texts.strServer;
    }
    if (!texts.strAgents.empty() && !ParseWhole(texts.strAgents, 1, INT_MAX, options.nAgents))
        return "--agents " + texts.strAgents + ": not a whole number from 1 up";
    if (!texts.strThreads.empty() && !ParseWhole(texts.strThreads, 1, INT_MAX, options.nThreads))
        return "--threads " + texts.strThreads + ": not a whole number from 1 up";
    if (!texts.strTimeout.empty() && !ParseWhole(texts.strTimeout, 1, INT_MAX, options.nTimeout))
        return "--timeout " + texts.strTimeout + ": not a whole number of seconds from 1 up";
    Json::Value& load = options.load;
    double d = 0;
    if (!texts.strInterval.empty()) {
        if (!ParseSeconds(texts.strInterval, d) || d <= 0 || d > 86400)
            return "--interval " + texts.strInterval +
                   ": not a number of seconds above 0 and up to 86400 "
                   "(--flood for no pacing)";
        load["interval"] = d;
    }
    if (texts.bFlood)
        load["interval"] = 0;
    if (!texts.strRamp.empty()) {
        if (!ParseSeconds(texts.strRamp, d))
            return "--ramp " + texts.strRamp + ": not a number of agents a second from 0 up";
        load["ramp"] = d;
    }
    if (!texts.strRegistrations.empty()) {
        int n = 0;
        if (!ParseWhole(texts.strRegistrations, 1, 64, n))
            return "--registrations " + texts.strRegistrations + ": not a whole number from 1 to 64";
        load["registrations"] = n;
    }
    if (!texts.sources.empty()) {
        Json::Value sources(Json::arrayValue);
        for (const std::string& strSource : texts.sources)
            sources.append(strSource);
        Json::Value probe(Json::objectValue);
        probe["sources"] = sources;
        std::vector<std::string> complaints;
        ReadLoadShape(probe, complaints);
        if (!complaints.empty()) {
            std::string strWhy = complaints.front();
            for (const char* pszPart : {"sources: ", "; taken as absent"}) {
                const size_t nAt = strWhy.find(pszPart);
                if (nAt != std::string::npos)
                    strWhy.erase(nAt, std::strlen(pszPart));
            }
            return "--source " + strWhy;
        }
        load["sources"] = std::move(sources);
    }
    if (!texts.strBackoff.empty()) {
        const size_t nColon = texts.strBackoff.find(':');
        double dMin = 0;
        double dMax = 0;
        if (nColon == std::string::npos || !ParseSeconds(texts.strBackoff.substr(0, nColon), dMin) ||
            !ParseSeconds(texts.strBackoff.substr(nColon + 1), dMax) || dMin <= 0 || dMax < dMin)
            return "--backoff " + texts.strBackoff + ": not MIN:MAX, seconds with 0 < MIN <= MAX";
        load["backoff"]["min"] = dMin;
        load["backoff"]["max"] = dMax;
    }
    if (texts.bNoBackoff)
        load["backoff"] = 0;
    if (texts.bResume)
        load["resume"] = true;
    options.bStart = texts.bStart;
    if (!texts.strDuration.empty()) {
        std::string strWhy;
        if (!ParseDuration(texts.strDuration, options.dDuration, strWhy))
            return "--duration " + texts.strDuration + ": " + strWhy;
    }
    for (const std::string& strThreshold : texts.thresholds) {
        THRESHOLD threshold;
        const std::string strWhy = ParseThreshold(strThreshold, threshold);
        if (!strWhy.empty())
            return "--threshold " + strWhy;
        options.thresholds.push_back(std::move(threshold));
    }
    options.bThresholds = !texts.thresholds.empty();
    options.strCa = texts.strCa;
    options.strMetrics = texts.strMetrics;
    options.bVersion = texts.bVersion;
    return {};
}
} // namespace

bool RUN_OPTIONS::Any() const {
    return !strServer.empty() || nAgents > 0 || nThreads > 0 || nTimeout > 0 || !load.empty() || bStart ||
           dDuration > 0 || bThresholds || !strCa.empty() || bMetrics;
}

Json::Value RUN_OPTIONS::Overrides() const {
    Json::Value overrides(Json::objectValue);
    if (!strServer.empty())
        overrides["server"] = strServer;
    if (nAgents > 0)
        overrides["node"] = nAgents;
    if (nThreads > 0)
        overrides["thread"] = nThreads;
    if (nTimeout > 0)
        overrides["Options"]["timeout"] = nTimeout;
    if (bMetrics)
        overrides["metrics"] = strMetrics;
    if (!strCa.empty())
        overrides["ca"] = strCa;
    if (bThresholds) {
        Json::Value& list = overrides["thresholds"] = Json::Value(Json::arrayValue);
        for (const THRESHOLD& threshold : thresholds)
            list.append(threshold.strExpr);
    }
    if (!load.empty())
        overrides["load"] = load;
    return overrides;
}

bool ParseDuration(const std::string& strText, double& dSeconds, std::string& strWhy) {
    std::string strNumber = strText;
    double dScale = 1;
    if (!strNumber.empty()) {
        switch (strNumber.back()) {
        case 's':
            strNumber.pop_back();
            break;
        case 'm':
            dScale = 60;
            strNumber.pop_back();
            break;
        case 'h':
            dScale = 3600;
            strNumber.pop_back();
            break;
        default:
            break;
        }
    }
    double d = 0;
    if (!ParseSeconds(strNumber, d) || d <= 0) {
        strWhy = "not a time above 0 such as 90, 90s, 10m or 1h";
        return false;
    }
    dSeconds = d * dScale;
    return true;
}

RUN_OPTIONS_PARSE ParseRunOptions(int argc, const char* const* argv) {
    RUN_OPTIONS_PARSE result;
    // Qt's options leave first, so that the tester's own parse is strict:
    // a mistyped option is an error, never passed on to Qt unseen.
    std::vector<std::string> own;
    for (int i = 1; i < argc; ++i) {
        bool bValueAttached = false;
        const QT_OPTION* pQt = QtOption(argv[i], bValueAttached);
        if (!pQt) {
            own.emplace_back(argv[i]);
            continue;
        }
        result.options.qtArguments.push_back(i);
        if (pQt->bValue && !bValueAttached && i + 1 < argc)
            result.options.qtArguments.push_back(++i);
    }
    CLI::App app("Plinta: endpoint agents against one management server", "plinta");
    OPTION_TEXTS texts;
    Describe(app, texts);
    std::vector<const char*> ownArgv{argc > 0 ? argv[0] : "plinta"};
    for (const std::string& strArg : own)
        ownArgv.push_back(strArg.c_str());
    try {
        app.parse(static_cast<int>(ownArgv.size()), ownArgv.data());
    } catch (const CLI::ExtrasError&) {
        std::string strExtras;
        for (const std::string& strArg : app.remaining())
            strExtras += (strExtras.empty() ? "" : " ") + strArg;
        result.strError = "not an option of the tester: " + strExtras;
        return result;
    } catch (const CLI::CallForHelp&) {
        result.options.bHelp = true;
        return result;
    } catch (const CLI::ParseError& e) {
        result.strError = e.what();
        return result;
    }
    result.options.bMetrics = app.count("--metrics") > 0;
    result.strError = Checked(texts, result.options);
    return result;
}

std::string RunOptionsHelp() {
    CLI::App app("Plinta: endpoint agents against one management server", "plinta");
    OPTION_TEXTS texts;
    Describe(app, texts);
    return app.help();
}

std::string RunOptionsUsage() {
    return kSynopsis;
}
