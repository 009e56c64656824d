// What the adapters over client libraries and services share in their constructors and in the
// embedder port: the model a constructor settles on, a key that may be empty, and a query
// embedded as a batch of one.
//
//     self.attr("_model"_n) = adapters::model_or_default(self, model);    // model or self.DEFAULT_MODEL
//     py::object key = adapters::or_none(api_key);                        // an empty key is no key
//     .def("embed_query", "(self, text: str) -> ...", rt::bind(adapters::query_as_batch))
#pragma once

#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure::adapters {
namespace py = nanobind;

// `model or self.DEFAULT_MODEL`: the class's (or a subclass's) default for an empty model name.
inline py::object model_or_default(py::handle self, py::handle model) {
    return rt::truthy(model) ? py::borrow(model) : py::object(self.attr("DEFAULT_MODEL"_n));
}

// `value or None`: an empty key (or URL) is none at all, so the library's own source applies.
inline py::object or_none(py::handle value) { return rt::truthy(value) ? py::borrow(value) : py::none(); }

// embed_query through the instance's own embed_documents, so a query shares whatever the
// documents go through (a worker's queue, a client): Ok(vectors[0]) of an Ok, and an Err (or
// anything else) back as the very object embed_documents gave.
inline rt::Task<py::object> query_as_batch(py::object self, py::object text) {
    py::list batch;
    batch.append(text);
    py::object result = co_await self.attr("embed_documents"_n)(batch);
    if (shared::is_ok(result)) co_return shared::Ok(rt::subscript(result.attr("value"_n), py::int_(0)));
    co_return result;
}

}  // namespace quenlo::infrastructure::adapters
