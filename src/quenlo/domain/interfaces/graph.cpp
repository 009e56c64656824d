// quenlo.domain.interfaces.graph: what the graph engine runs (nodes), routes with (routers) and
// persists through (checkpointers).
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

QUENLO_MODULE("quenlo.domain.interfaces.graph", [](rt::Module& m) {
    m.future_annotations();
    m.from("abc", {"ABC", "abstractmethod"});
    m.from("typing", {"Any", "Generic", "Optional", "Protocol", "TypeVar", "runtime_checkable"});
    // One TypeVar S serves both bases, so subscripting, as in BaseNode[RAGState], fixes the state
    // type a node takes and returns.
    py::object S = m.type_var("S");
    py::object generic_s = rt::subscript(m.get("Generic"), S);

    // BaseNode derives from ABC and Generic[S]; its abstract coroutine run takes a state and
    // resolves to a state of the same type, as the retriever stage does by returning the state it
    // was given.
    m.klass("BaseNode")
        .base(m.get("ABC"))
        .base(generic_s)
        .doc("One transform step in a state graph.\n"
             "SRP: transform state \u2192 state. Does NOT traverse, route, or own infra.\n"
             "Pattern: Strategy.")
        .abstract_async("run", "(self, state: S) -> S")
        .build();

    // route resolves to a plain string key rather than a RouteDecision.
    m.klass("BaseRouter")
        .base(m.get("ABC"))
        .base(generic_s)
        .doc("Returns a routing key from the current state.\n"
             "SRP: map state to a string key. Does NOT traverse or execute nodes.\n"
             "Pattern: Strategy.")
        .abstract_async("route", "(self, state: S) -> str")
        .build();

    // Structural: the checkpointers derive from nothing; isinstance checks the three names.
    py::object checkpointer = m.klass("BaseCheckpointer")
        .base(m.get("Protocol"))
        .doc("Persistence contract for resumable graph runs.\n"
             "SRP: put/get/delete serialised state for a thread. I/O is the only concern.\n"
             "Pattern: Strategy (in-memory, SQLite, Redis).")
        .declare_async("aput", "(self, thread_id: str, state: Any) -> None")
        .declare_async("aget", "(self, thread_id: str) -> Optional[Any]")
        .declare_async("adelete", "(self, thread_id: str) -> None")
        .build();
    // The module name is rebound to the class runtime_checkable returns, so isinstance against
    // BaseCheckpointer checks for the methods instead of raising TypeError.
    m.set("BaseCheckpointer", m.get("runtime_checkable")(checkpointer));
});

}  // namespace quenlo::domain
