// Coroutine frames as the garbage collector and other threads meet them: references kept in
// parameters, in inner and adopted frames, in rt::Local holders and behind reference parameters,
// and a body that waits with the GIL released.
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;

extern std::atomic<long> g_live_guards;

namespace {

struct Guard {
    Guard() { ++g_live_guards; }
    ~Guard() { --g_live_guards; }
    Guard(const Guard&) = delete;
};

// Keeps what `factory()` returns for the whole body, where the collector sees it.
rt::Task<py::object> hold_local(py::object factory, py::object awaitable) {
    Guard g;
    rt::Local kept = co_await rt::local(factory());
    py::object r = co_await awaitable;
    co_return py::make_tuple(*kept, r);
}

// Six parameters: more than the promise records in place.
rt::Task<py::object> many_params(py::object a, py::object b, py::object c, py::object d, py::object e,
                                 py::object awaitable) {
    Guard g;
    py::object r = co_await awaitable;
    co_return py::make_tuple(a, b, c, d, e, r);
}

// An inner frame that sees its argument through a reference: the object belongs to the caller's
// frame, so only the caller's parameter may be shown to the collector.
rt::Task<py::object> by_ref_inner(const py::object& x, py::object awaitable) {
    py::object r = co_await awaitable;
    co_return py::make_tuple(x, r);
}

rt::Task<py::object> by_ref_outer(py::object x, py::object awaitable) {
    Guard g;
    co_return co_await by_ref_inner(x, awaitable);
}

// Awaits `fn(arg)` as a temporary: a C++ coroutine object nobody else holds runs in this frame.
rt::Task<py::object> adopt_call(py::object fn, py::object arg) {
    Guard g;
    co_return co_await fn(arg);
}

// Moves an awaiter that has taken over a fresh C++ coroutine: the frame is destroyed once.
py::object move_adopted(py::object fn, py::object arg) {
    rt::Driver d;
    {
        rt::PyAwait first(&d, fn(arg));
        if (first.await_ready()) rt::raise(PyExc_AssertionError, "a fresh C++ coroutine was not taken over");
        rt::PyAwait second(std::move(first));
    }
    return py::none();
}

// A reference kept outside anything the collector can see, as a C library would keep one.
PyObject* g_static = nullptr;
py::object keep_static(py::object x) {
    Py_XSETREF(g_static, x.release().ptr());
    return py::none();
}
py::object take_static() {
    PyObject* o = g_static;
    g_static = nullptr;
    return o ? py::steal(o) : py::none();
}

// A body that waits with the GIL released, until the test opens the gate.
std::atomic<bool> g_gate_entered{false};
std::atomic<bool> g_gate_open{false};

void wait_at_gate() {
    g_gate_entered = true;
    py::gil_scoped_release nogil;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_gate_open && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

rt::Task<py::object> gate_task(py::object value) {
    Guard g;
    wait_at_gate();
    co_return value;
}

rt::AsyncGen<py::object> gate_agen(py::object value) {
    Guard g;
    wait_at_gate();
    co_yield value;
}

py::object gate_reset() {
    g_gate_entered = false;
    g_gate_open = false;
    return py::none();
}
py::object gate_entered() { return py::bool_(g_gate_entered.load()); }
py::object gate_open() {
    g_gate_open = true;
    return py::none();
}

}  // namespace

QUENLO_MODULE("_quenlo_testing.frames", [](rt::Module& m) {
    m.def("hold_local", "(factory, awaitable)", rt::bind(hold_local));
    m.def("many_params", "(a, b, c, d, e, awaitable)", rt::bind(many_params));
    m.def("by_ref_outer", "(x, awaitable)", rt::bind(by_ref_outer));
    m.def("adopt_call", "(fn, arg)", rt::bind(adopt_call));
    m.def("move_adopted", "(fn, arg)", rt::bind(move_adopted));
    m.def("keep_static", "(x)", rt::bind(keep_static));
    m.def("take_static", "()", rt::bind(take_static));
    m.def("gate_task", "(value)", rt::bind(gate_task));
    m.def("gate_agen", "(value)", rt::bind(gate_agen));
    m.def("gate_reset", "()", rt::bind(gate_reset));
    m.def("gate_entered", "()", rt::bind(gate_entered));
    m.def("gate_open", "()", rt::bind(gate_open));
});

}  // namespace testing_ext
