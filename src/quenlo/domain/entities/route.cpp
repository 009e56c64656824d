// quenlo.domain.entities.route: a router's choice with its reasons, for callers that want both.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.entities.route", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass"});
    m.from("typing", {"Optional"});
    m.record("RouteDecision")
        .doc("The routing key and optional reasoning from a router.")
        .field("key", "str")
        .field("reasoning", "Optional[str]", py::none())
        .build();
});

}  // namespace quenlo::domain
