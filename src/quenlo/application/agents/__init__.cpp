// quenlo.application.agents: the agent and its builder under one import path.
#include "runtime/runtime.hpp"

namespace quenlo::application::agents {

QUENLO_PACKAGE("quenlo.application.agents", [](rt::Module& m) {
    m.from("quenlo.application.agents.rag_agent", {"RAGAgent"});
    m.from("quenlo.application.agents.rag_agent_builder", {"RAGAgentBuilder"});
    m.all({"RAGAgent", "RAGAgentBuilder"});
});

}  // namespace quenlo::application::agents
