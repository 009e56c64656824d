// Reading a stored checkpoint back: pickle.loads through an unpickler that rebuilds plain data
// and record classes only (quenlo.infrastructure.checkpointers._safe_pickle holds the rule).
// Every checkpointer that unpickles stored bytes reads them through this one function.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

// The object pickled in `data` (bytes or any bytes-like object). A global that the rule does not
// admit raises CheckpointError before anything of it runs; bytes that are not a pickle raise
// what the host's unpickler raises for them.
py::object restricted_loads(py::handle data);

}  // namespace quenlo::infrastructure
