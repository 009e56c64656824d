// Bodies using rt::attempt, rt::async_for and rt::async_with, each beside the Python it stands for.
#include "runtime/runtime.hpp"

#include <stdexcept>

namespace testing_ext {
namespace py = nanobind;
namespace rt = quenlo::rt;

namespace {

template <class T>
py::object describe(rt::Outcome<T>& r) {
    if (r.failed()) return py::make_tuple(py::str("failed"), r.error());
    return py::make_tuple(py::str("ok"), r.value());
}

// try: return ("ok", await awaitable)  except Exception as e: return ("failed", e)
rt::Task<py::object> attempt_await(py::object awaitable) {
    rt::Outcome r = co_await rt::attempt(std::move(awaitable));
    co_return describe(r);
}

rt::Task<py::object> inner(py::object x, py::object how) {
    std::string h = rt::str_of(how);
    if (h == "python") rt::raise(PyExc_ValueError, "inner %S", x.ptr());
    if (h == "cpp") throw std::runtime_error("inner C++");
    if (h == "await") co_return co_await x;
    co_return x;
}

// The same over a C++ Task, which runs in this driver.
rt::Task<py::object> attempt_task(py::object x, py::object how) {
    rt::Outcome r = co_await rt::attempt(inner(x, how));
    co_return describe(r);
}

// Awaits after a failure came back as a value: the frame goes on as usual.
rt::Task<py::object> attempt_then_await(py::object failing, py::object then) {
    rt::Outcome first = co_await rt::attempt(std::move(failing));
    py::object second = co_await then;
    co_return py::make_tuple(describe(first), second);
}

// async for item in iterable (closing it when the loop does not run to its end):
//     if len(seen) == stop_at: break
//     if len(seen) == raise_at: raise ValueError("body")
//     seen.append(await item if awaits else item)
rt::Task<py::object> collect(py::object iterable, py::object stop_at, py::object raise_at) {
    py::list seen;
    rt::AsyncFor items = co_await rt::async_for(std::move(iterable));
    std::exception_ptr failure;
    try {
        while (co_await items.next()) {
            if (py::len(seen) == static_cast<size_t>(py::cast<Py_ssize_t>(stop_at))) break;
            if (py::len(seen) == static_cast<size_t>(py::cast<Py_ssize_t>(raise_at))) rt::raise(PyExc_ValueError, "body");
            seen.append(items.value());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await items.close(failure);
    co_return seen;
}

// The same as an async generator: yields each item instead of collecting it.
rt::AsyncGen<py::object> relay(py::object iterable, py::object stop_at, py::object raise_at) {
    size_t count = 0;
    rt::AsyncFor items = co_await rt::async_for(std::move(iterable));
    std::exception_ptr failure;
    try {
        while (co_await items.next()) {
            if (count == static_cast<size_t>(py::cast<Py_ssize_t>(stop_at))) break;
            if (count == static_cast<size_t>(py::cast<Py_ssize_t>(raise_at))) rt::raise(PyExc_ValueError, "body");
            ++count;
            co_yield items.value();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await items.close(failure);
}

// async with manager as value:
//     if action == "raise": raise ValueError("body")
//     if action is awaitable: await action
//     result = ("body", value)
// return result if the block finished, else "suppressed"
rt::Task<py::object> with_block(py::object manager, py::object action) {
    py::object result = py::str("suppressed");
    rt::AsyncWith block = co_await rt::async_with(std::move(manager));
    std::exception_ptr failure;
    try {
        if (py::isinstance<py::str>(action) && rt::str_of(action) == "raise") rt::raise(PyExc_ValueError, "body");
        if (!py::isinstance<py::str>(action)) co_await action;
        result = py::make_tuple(py::str("body"), block.value());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await block.exit(failure);
    co_return result;
}

// async with manager as value:
//     for item in items: yield (value, item)
rt::AsyncGen<py::object> with_yields(py::object manager, py::object items) {
    rt::AsyncWith block = co_await rt::async_with(std::move(manager));
    std::exception_ptr failure;
    try {
        for (size_t i = 0; i < py::len(items); ++i) co_yield py::make_tuple(block.value(), items[i]);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await block.exit(failure);
}

// The streaming adapter's shape, as shown in awaiting.hpp:
// async with client.stream(request) as stream:
//     async for chunk in aclosing(stream):
//         yield chunk.text
rt::AsyncGen<py::object> stream_text(py::object client, py::object request) {
    rt::AsyncWith stream = co_await rt::async_with(client.attr("stream")(request));
    std::exception_ptr failure;
    try {
        rt::AsyncFor chunks = co_await rt::async_for(stream.value());
        std::exception_ptr loop_failure;
        try {
            while (co_await chunks.next()) co_yield chunks.value().attr("text");
        } catch (...) {
            loop_failure = std::current_exception();
        }
        co_await chunks.close(loop_failure);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stream.exit(failure);
}

rt::Task<py::object> step_value(py::object x) { co_return x; }

// n attempts over a fresh inner task each: the cost of rt::attempt beside a plain co_await.
rt::Task<py::object> chain_attempt(py::object n) {
    long count = py::cast<long>(n);
    long total = 0;
    py::object one = py::int_(1);
    for (long i = 0; i < count; ++i) {
        rt::Outcome r = co_await rt::attempt(step_value(one));
        total += !r.failed() && r.value().is(one);
    }
    co_return py::int_(total);
}

// Leaves the pattern: iterates once and drops the AsyncFor without closing it.
rt::Task<py::object> first_and_forget(py::object iterable) {
    rt::AsyncFor items = co_await rt::async_for(std::move(iterable));
    co_await items.next();
    co_return items.value();
}

}  // namespace

QUENLO_MODULE("_quenlo_testing.awaiting", [](rt::Module& m) {
    m.def("attempt_await", "(awaitable)", rt::bind(attempt_await));
    m.def("attempt_task", "(x, how)", rt::bind(attempt_task));
    m.def("attempt_then_await", "(failing, then)", rt::bind(attempt_then_await));
    m.def("collect", "(iterable, stop_at=-1, raise_at=-1)", rt::bind(collect));
    m.def("relay", "(iterable, stop_at=-1, raise_at=-1)", rt::bind(relay));
    m.def("with_block", "(manager, action='return')", rt::bind(with_block));
    m.def("with_yields", "(manager, items)", rt::bind(with_yields));
    m.def("stream_text", "(client, request)", rt::bind(stream_text));
    m.def("chain_attempt", "(n)", rt::bind(chain_attempt));
    m.def("first_and_forget", "(iterable)", rt::bind(first_and_forget));
});

}  // namespace testing_ext
