// quenlo.domain.entities.prompt: a named prompt text with placeholders, as the prompt
// registries store it and the generator formats it.
#include "runtime/runtime.hpp"

namespace quenlo::domain {
namespace py = nanobind;

namespace {

// str.format with the keywords only: a named placeholder without its keyword raises KeyError,
// a positional one IndexError, a lone brace ValueError; `variables` supplies nothing.
py::object format(py::object self, py::dict kwargs) {
    return rt::call(self.attr("template"_n).attr("format"_n), rt::kwargs(kwargs));
}

}  // namespace

QUENLO_MODULE("quenlo.domain.entities.prompt", [](rt::Module& m) {
    m.future_annotations();
    m.from("dataclasses", {"dataclass", "field"});
    m.record("PromptTemplate")
        .doc("A named prompt template with variable placeholders.")
        .field("name", "str")
        .field("template", "str")
        .field_factory("variables", "list[str]", rt::fresh_list())
        .def("format", "(self, **kwargs: str) -> str", rt::bind(format))
        .build();
});

}  // namespace quenlo::domain
