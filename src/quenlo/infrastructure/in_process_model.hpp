// What the adapters that run a model inside the process have in common (the LLM providers over
// transformers and llama.cpp, the local embedders, the cross-encoder reranker). Each instance owns
// a pool of one worker thread; that worker imports the model's library, loads the model on first
// use and runs every model call, so neither the load nor inference ever holds up the event loop,
// and the calls of one instance reach its model one at a time, in the order they were made.
// Nothing here takes a lock: the single worker is what serialises the model's use.
//
//     self.attr("_executor"_n) = in_process::worker_pool(globals);          // in the constructor
//     return in_process::stored(self, "_model"_n, [&] { return ...; });      // _load, on the worker
//     py::object loop = in_process::event_loop(globals);                     // may raise to the caller
//     co_return co_await shared::result_of(shared::EmbeddingError,
//                                          in_process::on_worker(loop, self, "_encode_sync"_n, texts));
//
// The adapter module imports ThreadPoolExecutor (from concurrent.futures) and asyncio in its body;
// both are read from its globals at each use, as Python code reads them.
#pragma once

#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure::in_process {
namespace py = nanobind;

// ThreadPoolExecutor(max_workers=1). The pool belongs to the instance and is never shut down: its
// worker ends with the interpreter.
inline py::object worker_pool(const rt::Globals& globals) {
    return rt::call(globals["ThreadPoolExecutor"_n], rt::kw("max_workers", py::int_(1)));
}

// The constructor of a model named by name and device: self._model_name, self._device, the
// model's slot empty (None), self._executor, in that order. Nothing is checked, imported or
// loaded: an unusable model shows at the first call, as an Err.
inline void init_model(const rt::Globals& globals, py::handle self, py::handle model_name, py::handle device,
                       py::handle slot) {
    self.attr("_model_name"_n) = model_name;
    self.attr("_device"_n) = device;
    self.attr(slot) = py::none();
    self.attr("_executor"_n) = worker_pool(globals);
}

// asyncio.get_event_loop()
inline py::object event_loop(const rt::Globals& globals) {
    return globals["asyncio"_n].attr("get_event_loop"_n)();
}

// self.<slot> once it holds a model; else the model `build()` makes (the library imported and the
// model loaded, on the worker), stored only once it is built, so a failed import or load leaves
// nothing behind and the next call tries again.
template <class F>
py::object stored(py::handle self, py::handle slot, F&& build) {
    py::object model = self.attr(slot);
    if (!model.is_none()) return model;
    model = build();
    self.attr(slot) = model;
    return model;
}

// await loop.run_in_executor(self._executor, self.<method>, argument): one call of the instance's
// own (overridable) blocking method on its worker. A Task, so that under rt::attempt a failure to
// submit (a pool that was shut down, say) is caught like a failure of the call itself.
inline rt::Task<py::object> on_worker(py::object loop, py::object self, py::handle method, py::object argument) {
    co_return co_await loop.attr("run_in_executor"_n)(self.attr("_executor"_n), self.attr(method), argument);
}

// ainvoke of an in-process LLM: the instance's own _format_messages(messages) and the event loop,
// both on the loop's thread before anything is caught (a malformed message list, or no event
// loop, raises to the caller), then its _invoke_sync(prompt) on the worker, as
// Ok(text) or Err(GenerationError). Cancelling the await cancels the pool's future, which the
// worker then skips if it has not started it.
inline rt::Task<py::object> complete(const rt::Globals* globals, py::object self, py::object messages) {
    py::object prompt = self.attr("_format_messages"_n)(messages);
    py::object loop = event_loop(*globals);
    co_return co_await shared::result_of(shared::GenerationError, on_worker(loop, self, "_invoke_sync"_n, prompt));
}

}  // namespace quenlo::infrastructure::in_process
