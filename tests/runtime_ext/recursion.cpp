// Chains of coroutines as deep as the caller asks, each level awaiting the next in one of the
// ways a C++ frame can await another: an inner Task, a C++ coroutine object it alone holds
// (adopted), one it shares (stepped through its Python face), an async generator's __anext__().
// `leaf()` is awaited at the bottom. Every frame holds a Guard, so a test can see that all
// their destructors ran however the chain ended. And a plain recursive C++ function under
// rt::RecursionGuard.
#include "runtime/runtime.hpp"

#include <atomic>

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;
using namespace quenlo::rt::literals;

extern std::atomic<long> g_live_guards;

namespace {

struct Guard {
    Guard() { ++g_live_guards; }
    ~Guard() { --g_live_guards; }
    Guard(const Guard&) = delete;
};

rt::Globals globals;  // the chains call their own module-level functions, as Python code would

long depth_of(py::handle depth) { return py::cast<long>(depth); }

rt::Task<py::object> tasks(py::object depth, py::object leaf) {
    Guard g;
    long d = depth_of(depth);
    if (d <= 0) co_return co_await leaf();
    co_return co_await tasks(py::int_(d - 1), leaf);
}

rt::Task<py::object> adopted(py::object depth, py::object leaf) {
    Guard g;
    long d = depth_of(depth);
    if (d <= 0) co_return co_await leaf();
    co_return co_await globals["adopted"_n](py::int_(d - 1), leaf);
}

rt::Task<py::object> shared(py::object depth, py::object leaf) {
    Guard g;
    long d = depth_of(depth);
    if (d <= 0) co_return co_await leaf();
    py::object next = globals["shared"_n](py::int_(d - 1), leaf);
    py::object r = co_await next;
    co_return r;
}

rt::AsyncGen<py::object> agens(py::object depth, py::object leaf) {
    Guard g;
    long d = depth_of(depth);
    if (d <= 0) {
        co_yield co_await leaf();
        co_return;
    }
    py::object inner = globals["agens"_n](py::int_(d - 1), leaf);
    py::object first = co_await inner.attr("__anext__")();
    co_yield first;
}

// Like tasks(), but each level first awaits pause(): driven one step at a time, the chain
// grows by one suspended frame per step, never nesting more than one frame deep.
rt::Task<py::object> tasks_pausing(py::object depth, py::object pause, py::object leaf) {
    Guard g;
    co_await pause();
    long d = depth_of(depth);
    if (d <= 0) co_return co_await leaf();
    co_return co_await tasks_pausing(py::int_(d - 1), pause, leaf);
}

// A leaf that cannot be closed: it catches every GeneratorExit and awaits pause() again, so a
// chain above it can only be destroyed, never unwound.
rt::Task<py::object> stubborn(py::object pause) {
    Guard g;
    for (;;) {
        try {
            co_await pause();
            co_return py::none();
        } catch (py::python_error& e) {
            if (!e.matches(PyExc_GeneratorExit)) throw;
        }
    }
}

// A plain native recursion over caller data: how deeply `o` nests as the first item of lists,
// one level of the machine stack per list, each standing for `frames` Python frames.
long nesting(py::handle o, int frames) {
    if (!PyList_Check(o.ptr()) || PyList_GET_SIZE(o.ptr()) == 0) return 0;
    rt::RecursionGuard level(" while measuring nesting", frames);
    py::object first = py::borrow(PyList_GET_ITEM(o.ptr(), 0));
    return 1 + nesting(first, frames);
}

py::object nesting_depth(py::object o, py::object frames) { return py::int_(nesting(o, py::cast<int>(frames))); }

}  // namespace

QUENLO_MODULE("_quenlo_testing.recursion", globals, [](rt::Module& m) {
    m.def("tasks", "(depth, leaf)", rt::bind(tasks));
    m.def("adopted", "(depth, leaf)", rt::bind(adopted));
    m.def("shared", "(depth, leaf)", rt::bind(shared));
    m.def("agens", "(depth, leaf)", rt::bind(agens));
    m.def("tasks_pausing", "(depth, pause, leaf)", rt::bind(tasks_pausing));
    m.def("stubborn", "(pause)", rt::bind(stubborn));
    m.def("nesting_depth", "(o, frames=1)", rt::bind(nesting_depth));
});

}  // namespace testing_ext
