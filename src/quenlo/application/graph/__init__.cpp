// quenlo.application.graph: the public names of the graph engine, gathered from their modules.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {

QUENLO_PACKAGE("quenlo.application.graph", [](rt::Module& m) {
    // __all__ puts CompiledGraph beside the builder, ahead of the reducers imported before it.
    m.reexport({{"quenlo.application.graph.builder", {"GraphBuilder"}},
                {"quenlo.application.graph.channels", {"overwrite", "append", "extend", "merge_dict", "add_messages"}},
                {"quenlo.application.graph.compiled", {"CompiledGraph"}},
                {"quenlo.application.graph.edges", {"Edge", "ConditionalEdge"}},
                {"quenlo.application.graph.node", {"node", "START", "END"}},
                {"quenlo.application.graph.state", {"RAGState", "IndexingContext", "merge_state"}}},
               {"GraphBuilder", "CompiledGraph", "overwrite", "append", "extend", "merge_dict", "add_messages", "Edge",
                "ConditionalEdge", "node", "START", "END", "RAGState", "IndexingContext", "merge_state"});
});

}  // namespace quenlo::application::graph
