// The event bus's emission for C++ emitters: the body of PipelineEventBus.emit, awaited without
// a Python call when the bus is a plain PipelineEventBus.
#pragma once

#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

rt::Task<py::object> emit_event(py::object bus, py::object event);

}  // namespace quenlo::shared
