#pragma once

class CAgent;

// Where an agent that was parked (it could not act) says that it may act
// again. The engine's scheduler implements it.
class IAgentWaker {
public:
    virtual ~IAgentWaker() = default;
    // Any thread; cheap; never blocks on the agent.
    virtual void Wake(CAgent& agent) = 0;
};
