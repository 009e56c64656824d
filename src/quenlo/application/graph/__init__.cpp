// quenlo.application.graph: the public names of the graph engine, gathered from their modules.
#include "runtime/runtime.hpp"

namespace quenlo::application::graph {

QUENLO_PACKAGE("quenlo.application.graph", [](rt::Module& m) {
    m.from("quenlo.application.graph.builder", {"GraphBuilder"});
    m.from("quenlo.application.graph.channels", {"overwrite", "append", "extend", "merge_dict", "add_messages"});
    m.from("quenlo.application.graph.compiled", {"CompiledGraph"});
    m.from("quenlo.application.graph.edges", {"Edge", "ConditionalEdge"});
    m.from("quenlo.application.graph.node", {"node", "START", "END"});
    m.from("quenlo.application.graph.state", {"RAGState", "IndexingContext", "merge_state"});
    m.all({"GraphBuilder", "CompiledGraph", "overwrite", "append", "extend", "merge_dict", "add_messages", "Edge",
           "ConditionalEdge", "node", "START", "END", "RAGState", "IndexingContext", "merge_state"});
});

}  // namespace quenlo::application::graph
