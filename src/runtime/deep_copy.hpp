// copy.deepcopy done in C++, rule for rule, for values that are copied often (a graph's state
// after every step).
//
//     py::object copy = rt::deep_copy(state);                     // copy.deepcopy(state)
//     py::object copy = rt::deep_copy(x, memo);                   // copy.deepcopy(x, memo)
//     py::object copy = rt::deep_copy_by(globals["copy"_n].attr("deepcopy"_n), state);
//                                         // deepcopy(state), natively while it is copy.deepcopy
//
// The copy module's rules are followed step for step with the same memo dictionary (keys are
// ids, plus the keep-alive list under the memo's own id), so every hook the module honours is
// honoured: its dispatch table (read at every copy, so an entry added later counts),
// __deepcopy__, copyreg's dispatch table, __reduce_ex__ and __reduce__. Lists, dicts, tuples,
// atomic values and instances of plain classes (a class made in Python on object alone, without
// slots or copying hooks: what records are made of) are copied here; anything else is handed to
// the module's own functions with the shared memo, which call copy.deepcopy for what they hold.
//
// Each level of the caller's data costs two Python frames' worth of the recursion limit, as
// copy.deepcopy spends them, so deep data ends in the same RecursionError at the same depth; and
// the copy stops while the thread still has stack, whatever the limit was raised to
// (runtime/recursion.hpp).
#pragma once

#include "runtime/core.hpp"

namespace quenlo::rt {

// copy.deepcopy(x)
py::object deep_copy(py::handle x);
// copy.deepcopy(x, memo). A memo that is not an exact dict (or None) is handed to copy.deepcopy.
py::object deep_copy(py::handle x, py::handle memo);
// deepcopy(x), where `deepcopy` is the function the caller's Python counterpart would call (read
// afresh, e.g. through the module's global `copy`): copied here while it is the copy module's own
// deepcopy, called otherwise, so a replaced deepcopy is honoured.
py::object deep_copy_by(py::handle deepcopy, py::handle x);

}  // namespace quenlo::rt
