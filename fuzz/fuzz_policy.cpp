// The policy document as the start-up check and the dialog's poll read it.
#include "common/JsonUtil.h"
#include "engine/LoadShape.h"
#include "shell/CPolicyPoll.h"
#include "shell/CheckPolicy.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    if (cbData > UINT32_MAX)
        return 0;
    Json::Value answer;
    if (!JsonUtil::String2Json(reinterpret_cast<const char*>(pData), static_cast<uint32_t>(cbData), &answer))
        return 0;

    const UPDATE_OFFER offer = ReadUpdateOffer(answer, "0.2.0.4");
    // Never an installation without a version to check the download against.
    if (offer.bDue && (offer.strUrl.empty() || offer.strVersion.empty()))
        std::abort();

    Json::Value policy;
    CPolicyPoll poll(policy, [&answer](IDialog*, Json::Value& document, const std::atomic<bool>&) {
        document = answer;
        return true;
    });
    poll.StartRead(nullptr);
    poll.TakeResult();
    const CPolicyPoll::RUN_ORDER order = poll.Run();
    const std::string strRestApi = poll.RestApi();
    const Json::Value& vagent = answer.isObject() ? answer["VAgent"] : Json::Value::nullSingleton();
    const Json::Value& run = vagent.isObject() ? vagent["run"] : Json::Value::nullSingleton();
    // Only a boolean true starts the agents; only a boolean false, an absent
    // or a null "run" stops them; any other type orders nothing.
    if (order == CPolicyPoll::RUN_ORDER::START && !(run.isBool() && run.asBool()))
        std::abort();
    if (order == CPolicyPoll::RUN_ORDER::STOP && !(run.isNull() || (run.isBool() && !run.asBool())))
        std::abort();

    // Whatever the load member holds, the shape read from it is in range.
    std::vector<std::string> complaints;
    const Json::Value* pLoad = poll.Load();
    const LOAD_SHAPE shape = ReadLoadShape(pLoad ? *pLoad : Json::Value::nullSingleton(), complaints);
    if (!(shape.dInterval >= 0 && shape.dInterval <= 86400) ||
        !(shape.dRamp >= 0 && std::isfinite(shape.dRamp)))
        std::abort();
    if (shape.nRegistrations < 1 || shape.nRegistrations > 64 || shape.sources.size() > 65536)
        std::abort();
    if (std::set<std::string>(shape.sources.begin(), shape.sources.end()).size() != shape.sources.size())
        std::abort();
    return 0;
}
