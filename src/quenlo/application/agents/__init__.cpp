// quenlo.application.agents: the agent and its builder under one import path.
#include "runtime/runtime.hpp"

namespace quenlo::application::agents {

QUENLO_PACKAGE("quenlo.application.agents", [](rt::Module& m) {
    m.reexport({{"quenlo.application.agents.rag_agent", {"RAGAgent"}},
                {"quenlo.application.agents.rag_agent_builder", {"RAGAgentBuilder"}}});
});

}  // namespace quenlo::application::agents
