// quenlo.shared.singleton: one instance per class for the whole process.
#include "runtime/compat.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::shared {
namespace py = nanobind;

namespace {

// A special method as `with` finds it: on the type, bound to the object.
py::object special_method(py::handle o, py::handle name) {
    PyObject* found = rt::compat::type_lookup(Py_TYPE(o.ptr()), name.ptr());  // borrowed
    if (!found) return py::object();
    py::object descr = py::borrow(found);
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    if (!get) return descr;
    return rt::steal_or_throw(get(descr.ptr(), o.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))));
}

[[noreturn]] void not_a_context_manager(py::handle o, const char* missing) {
#if PY_VERSION_HEX >= 0x030B0000
    if (std::string_view(missing) == "__enter__")
        rt::raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", Py_TYPE(o.ptr())->tp_name);
    rt::raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
              Py_TYPE(o.ptr())->tp_name);
#else
    (void)o;
    rt::raise(PyExc_AttributeError, "%s", missing);
#endif
}

// Makes an exception the one being handled (what sys.exc_info() reports) for a scope, as an
// `except` clause does: an exception raised meanwhile gets it as its __context__.
class Handling {
public:
    explicit Handling(py::python_error& e) {
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        py::object tb = e.traceback();
        PyErr_SetExcInfo(py::borrow(e.type()).release().ptr(), py::borrow(e.value()).release().ptr(),
                         tb.is_valid() ? tb.release().ptr() : nullptr);
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, tb_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// `with manager:` as the host runs it. Both methods are looked up on the manager's type before
// __enter__ is called. Leaving with an exception hands it to __exit__, whose true result swallows
// it; an exception raised by __exit__ replaces it. Whatever path leaves the scope, __exit__ runs
// exactly once.
class ContextBlock {
public:
    explicit ContextBlock(py::handle manager) {
        py::object enter = special_method(manager, "__enter__"_n);
        if (!enter.is_valid()) not_a_context_manager(manager, "__enter__");
        exit_ = special_method(manager, "__exit__"_n);
        if (!exit_.is_valid()) not_a_context_manager(manager, "__exit__");
        rt::steal_or_throw(PyObject_CallNoArgs(enter.ptr()));
    }

    bool pending() const { return exit_.is_valid(); }

    void leave() {
        py::object exit = std::move(exit_);
        rt::call(exit, py::none(), py::none(), py::none());
    }

    // For the exception in flight (call inside a catch handler); true when __exit__ swallowed it.
    bool leave_raising(py::python_error& e) {
        py::object exit = std::move(exit_);
        py::object tb = e.traceback();
        py::object swallow;
        {
            Handling handling(e);
            swallow = rt::call(exit, e.type(), e.value(), tb.is_valid() ? py::handle(tb) : py::handle(Py_None));
        }
        return rt::truthy(swallow);
    }

    // Reached with __exit__ still pending only when leaving failed before the call: the manager
    // is left all the same, and the failure in flight is kept.
    ~ContextBlock() {
        if (!exit_.is_valid()) return;
        py::error_scope keep_pending_error;
        PyObject* r = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(exit_.ptr());
    }
    ContextBlock(const ContextBlock&) = delete;
    ContextBlock& operator=(const ContextBlock&) = delete;

private:
    py::object exit_;
};

// The plain, non-reentrant locks this thread holds for constructions in progress, innermost
// first. A constructor that calls a singleton class guarded by one of them would wait for its own
// thread forever; it gets an error instead.
struct HeldLock {
    PyObject* lock;
    PyObject* cls;
    const HeldLock* outer;
};
thread_local const HeldLock* t_held = nullptr;

class Holding {
public:
    Holding(py::handle lock, py::handle cls) : node_{lock.ptr(), cls.ptr(), t_held} { t_held = &node_; }
    ~Holding() { t_held = node_.outer; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    HeldLock node_;
};

// The type of threading.Lock(): a builtin type, captured at its first use.
rt::Kept plain_lock_type;

void refuse_reentry(py::handle cls, py::handle lock) {
    py::handle plain_lock = plain_lock_type.get([] { return rt::import_attr("_thread", "LockType"); });
    if (!Py_IS_TYPE(lock.ptr(), reinterpret_cast<PyTypeObject*>(plain_lock.ptr()))) return;
    for (const HeldLock* h = t_held; h; h = h->outer) {
        if (h->lock != lock.ptr()) continue;
        rt::raise(PyExc_RuntimeError,
                  "%S() was called while %S was being constructed on the same thread; the lock of SingletonMeta is "
                  "not reentrant, so a constructor must not call a class whose metaclass is SingletonMeta",
                  py::handle(cls).attr("__qualname__"_n).ptr(), py::handle(h->cls).attr("__qualname__"_n).ptr());
    }
}

// Every call takes the class's `_lock` (no look-up before it), constructs under it when the class
// has no instance yet, and reads the instance back after leaving it. The lock is entered through
// its own __enter__: a threading.Lock waits with the GIL released, so the thread constructing can
// go on running Python code while others wait.
py::object singleton_call(py::object cls, py::tuple args, py::dict kwargs) {
    {
        py::object lock = cls.attr("_lock"_n);
        refuse_reentry(cls, lock);
        ContextBlock block(lock);
        try {
            Holding holding(lock, cls);
            py::object instances = cls.attr("_instances"_n);
            int has = PySequence_Contains(instances.ptr(), cls.ptr());
            if (has < 0) throw py::python_error();
            if (!has) {
                py::object instance =
                    rt::steal_or_throw(PyType_Type.tp_call(cls.ptr(), args.ptr(), kwargs.ptr()));
                if (PyObject_SetItem(instances.ptr(), cls.ptr(), instance.ptr()) < 0) throw py::python_error();
            }
        } catch (...) {
            rt::translate_current_exception();
            py::python_error e;
            if (!block.leave_raising(e)) throw e;
        }
        if (block.pending()) block.leave();
    }
    return rt::steal_or_throw(PyObject_GetItem(cls.attr("_instances"_n).ptr(), cls.ptr()));
}

}  // namespace

QUENLO_MODULE("quenlo.shared.singleton", [](rt::Module& m) {
    m.future_annotations();
    m.import_module("threading");
    m.from("typing", {"Any"});
    m.klass("SingletonMeta")
        .base(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)))
        .doc("Thread-safe metaclass that guarantees only one instance per class.\n\n"
             "    Usage::\n\n"
             "        class MyManager(metaclass=SingletonMeta):\n"
             "            ...\n\n"
             "        assert MyManager() is MyManager()\n    ")
        .annotate("_instances", "dict[type, Any]")
        .attr("_instances", py::dict())
        .annotate("_lock", "threading.Lock")
        .attr("_lock", rt::import_attr("threading", "Lock")())
        .def("__call__", "(cls, *args: Any, **kwargs: Any) -> Any", rt::bind(singleton_call))
        .build();
});

}  // namespace quenlo::shared
