// The event bus's emission for C++ emitters: the body of PipelineEventBus.emit, awaited without
// a Python call when the bus is a plain PipelineEventBus, and the bus's own reading of its
// handler table, for an emitter that skips events nobody listens to.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

rt::Task<py::object> emit_event(py::object bus, py::object event);

// The entry of a bus's handler table (`_handlers`) for an event class, read as emit reads it,
// when that read is one dict look-up: the table is an exact dict or defaultdict, whose `get` is
// dict.get. Then `entry` is the entry, or invalid when there is none, and the result is true.
// For any other table (a subclass may override `get`) the result is false: only emit itself
// knows what it delivers.
bool listed_handlers(py::handle table, py::handle event_class, py::object& entry);

}  // namespace quenlo::shared
