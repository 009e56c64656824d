// quenlo.domain.entities.reranker_config: reranking limits, which take the place of the agent's
// retrieval limits where a reranker is configured. Not re-exported by the entities package.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.reranker_config", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass"});
    // score_threshold is 0.0 here, unlike RetrievalConfig's 0.45: an explicit reranker keeps
    // whatever it scores unless told otherwise, as the reranker port does.
    m.record("RerankerConfig")
        .doc("Configuration for any reranker.\nSRP: holds reranking parameters. Does NOT execute logic.")
        .field("top_n", "int", py::int_(5))
        .field("score_threshold", "float", py::float_(0.0))
        .field("model", "str", py::str(""))
        .build();
});

}  // namespace quenlo::domain
