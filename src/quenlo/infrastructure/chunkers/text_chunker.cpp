// quenlo.infrastructure.chunkers.text_chunker: fixed-size character windows, optionally
// overlapping, each returned as a Chunk that records its offsets.
//
// Window bounds come from the native kernel, in code points, straight off the str's own buffer.
// Ids are version-4 UUIDs: while the module's `uuid.uuid4` is the standard library's, they are
// made here from one os.urandom read for the whole document (what uuid4 does per id, at a
// fraction of the cost); a replaced uuid4 (a test pinning ids, say) is called once per chunk.
#include "native/text_windows.hpp"
#include "native/uuid_text.hpp"
#include "quenlo/shared/result.hpp"

#include <cstring>
#include <string>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;        // `uuid` and `Chunk` are read from the module at each call
py::handle g_stdlib_uuid4;  // uuid.uuid4 as the standard library defines it

// Chunk as the domain defines it is a plain dataclass whose generated __init__ only assigns the
// five fields in order: while `Chunk` is still that class, a chunk is made by doing exactly those
// assignments from here, which costs a quarter of a call through __init__.
rt::RecordMaker g_chunk_maker;

py::object chunker_init(py::object self, py::object chunk_size, py::object chunk_overlap) {
    // Only compared with 0 and with each other, and subtracted, as the host would.
    py::object zero = py::int_(0);
    auto holds = [](py::handle a, py::handle b, int op) {
        return rt::truthy(rt::steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
    };
    if (holds(chunk_size, zero, Py_LE)) rt::raise(PyExc_ValueError, "chunk_size must be > 0.");
    if (holds(chunk_overlap, zero, Py_LT) || holds(chunk_overlap, chunk_size, Py_GE))
        rt::raise(PyExc_ValueError, "chunk_overlap must be >= 0 and < chunk_size.");
    self.attr("_chunk_size") = chunk_size;
    self.attr("_chunk_overlap") = chunk_overlap;
    self.attr("_step") = rt::steal_or_throw(PyNumber_Subtract(chunk_size.ptr(), chunk_overlap.ptr()));
    return py::none();
}

// A window bound as a slice would take it; saturates far beyond any text length.
Py_ssize_t bound_of(py::handle v) {
    if (!PyIndex_Check(v.ptr()))
        rt::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    py::object index = rt::steal_or_throw(PyNumber_Index(v.ptr()));
    const Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw py::python_error();
    return n;
}

// Produces the chunk ids of one call.
class IdSource {
public:
    explicit IdSource(std::size_t count) {
        uuid4_ = globals["uuid"_n].attr("uuid4"_n);
        if (uuid4_.is(g_stdlib_uuid4) && count > 0) {
            // uuid4() is UUID(bytes=os.urandom(16), version=4); os.urandom is looked up as it
            // would be, so a replaced one is honoured too.
            bytes_ = rt::import_attr("os", "urandom")(py::int_(16 * count));
            if (!PyBytes_Check(bytes_.ptr()) || PyBytes_GET_SIZE(bytes_.ptr()) != static_cast<Py_ssize_t>(16 * count))
                rt::raise(PyExc_ValueError, "os.urandom returned an unexpected value");
        }
    }

    py::object next() {
        if (!bytes_.is_valid()) return rt::steal_or_throw(PyObject_Str(uuid4_().ptr()));
        const auto text = native::uuid4_text(
            reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes_.ptr())) + 16 * used_++);
        py::object s = rt::steal_or_throw(PyUnicode_FromStringAndSize(text.data(), text.size()));
        return s;
    }

private:
    py::object uuid4_;
    py::object bytes_;
    std::size_t used_ = 0;
};

// {**metadata, "chunk_start": start, "chunk_end": end}
py::object window_metadata(py::handle metadata, Py_ssize_t start, Py_ssize_t end) {
    py::object out;
    if (PyDict_CheckExact(metadata.ptr())) {
        out = rt::steal_or_throw(PyDict_Copy(metadata.ptr()));
    } else {
        out = py::dict();
        if (PyDict_Update(out.ptr(), metadata.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::python_error();
            PyErr_Clear();
            rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(metadata.ptr())->tp_name);
        }
    }
    py::object s = rt::steal_or_throw(PyLong_FromSsize_t(start));
    py::object e = rt::steal_or_throw(PyLong_FromSsize_t(end));
    if (PyDict_SetItem(out.ptr(), "chunk_start"_n.ptr(), s.ptr()) < 0 ||
        PyDict_SetItem(out.ptr(), "chunk_end"_n.ptr(), e.ptr()) < 0)
        throw py::python_error();
    return out;
}

py::object cut(py::handle self, py::handle document) {
    py::object text = document.attr("content"_n);
    const Py_ssize_t length = PyObject_Size(text.ptr());
    if (length < 0) throw py::python_error();
    py::list chunks;
    if (length == 0) return shared::Ok(chunks);

    const Py_ssize_t size = bound_of(self.attr("_chunk_size"_n));
    const Py_ssize_t step = bound_of(self.attr("_step"_n));
    // The constructor guarantees 1 <= step <= size; other values (set by hand) would loop
    // forever or skip text, so they are refused.
    if (step < 1 || step > size)
        rt::raise(PyExc_ValueError, "inconsistent chunker state: _step is %zd with _chunk_size %zd", step, size);
    // A size at least the text's length gives one window, whatever the overlap.
    const auto n = static_cast<std::size_t>(length);
    const std::size_t window = std::min(static_cast<std::size_t>(size), n);
    const std::size_t overlap = window - std::min(static_cast<std::size_t>(step), window);
    const std::size_t count = native::window_count(n, window, window == n ? 0 : overlap);

    IdSource ids(count);
    py::object chunk_class = globals["Chunk"_n];
    const bool plain_str = PyUnicode_CheckExact(text.ptr());
    const bool plain_chunk = g_chunk_maker.applies_to(chunk_class);

    auto emit = [&](const native::TextWindow& w) {
        const auto start = static_cast<Py_ssize_t>(w.start), end = static_cast<Py_ssize_t>(w.end);
        py::object id = ids.next();
        py::object content = rt::steal_or_throw(plain_str ? PyUnicode_Substring(text.ptr(), start, end)
                                                          : PySequence_GetSlice(text.ptr(), start, end));
        py::object document_id = document.attr("id"_n);
        py::object metadata = document.attr("metadata"_n);
        py::object meta = window_metadata(metadata, start, end);
        py::object chunk;
        if (plain_chunk) {
            chunk = g_chunk_maker.make({id, content, document_id, meta});
            // A fresh chunk refers only to new strings and a new dict and nothing refers to it
            // but the result list, so it cannot be part of a cycle yet: the collector need not
            // walk it again at every collection this loop's allocations trigger. The whole
            // list is tracked again below.
            PyObject_GC_UnTrack(chunk.ptr());
        } else {
            chunk = g_chunk_maker.call(chunk_class, {id, content, document_id, meta});
        }
        if (PyList_Append(chunks.ptr(), chunk.ptr()) < 0) throw py::python_error();
    };
    if (plain_str) {
        // One code unit per code point, whatever the str's width.
        const auto units = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
        const void* data = PyUnicode_DATA(text.ptr());
        const std::size_t ov = window == n ? 0 : overlap;
        switch (PyUnicode_KIND(text.ptr())) {
            case PyUnicode_1BYTE_KIND:
                native::for_each_window(std::span(static_cast<const Py_UCS1*>(data), units), window, ov,
                                        [&](const native::TextWindow& w, auto) { emit(w); });
                break;
            case PyUnicode_2BYTE_KIND:
                native::for_each_window(std::span(static_cast<const Py_UCS2*>(data), units), window, ov,
                                        [&](const native::TextWindow& w, auto) { emit(w); });
                break;
            default:
                native::for_each_window(std::span(static_cast<const Py_UCS4*>(data), units), window, ov,
                                        [&](const native::TextWindow& w, auto) { emit(w); });
                break;
        }
    } else {
        for (const native::TextWindow& w : native::text_windows(n, window, window == n ? 0 : overlap)) emit(w);
    }
    if (plain_chunk)
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks.ptr()); ++i) {
            PyObject* c = PyList_GET_ITEM(chunks.ptr(), i);
            if (!PyObject_GC_IsTracked(c)) PyObject_GC_Track(c);
        }
    return shared::Ok(chunks);
}

py::object chunk(py::object self, py::object document) {
    return shared::guard(shared::ChunkingError, [&] { return cut(self, document); });
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.chunkers.text_chunker", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("uuid");
    if (!g_stdlib_uuid4.is_valid()) g_stdlib_uuid4 = rt::keep(rt::import_attr("uuid", "uuid4"));
    g_chunk_maker.capture(m.from("quenlo.domain.entities.chunk", {"Chunk"}), {"id", "content", "document_id", "metadata"});
    m.from("quenlo.domain.entities.document", {"Document"});
    m.from("quenlo.domain.interfaces.chunker", {"BaseChunker"});
    m.from("quenlo.shared.errors", {"ChunkingError"});
    m.from("quenlo.shared.result", {"Err", "Ok", "Result"});

    m.klass("TextChunker")
        .base(m.get("BaseChunker"))
        .doc("Splits a document into fixed-size character chunks with optional overlap.\n"
             "Pattern: Strategy.")
        .def("__init__", "(self, chunk_size: int = 1000, chunk_overlap: int = 0) -> None", rt::bind(chunker_init))
        .def("chunk", "(self, document: Document) -> Result[list[Chunk], ChunkingError]", rt::bind(chunk))
        .build();

    shared::register_adapter(m, shared::Category::chunker, "text", m.get("TextChunker"));
});

}  // namespace quenlo::infrastructure
