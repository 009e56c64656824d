/*
 * Deep-copies Python objects with the same results as copy.deepcopy, using C paths for exact
 * lists, dicts and tuples and for plain Python instances, and falling back to the copy module's
 * dispatch table, reductors and _reconstruct for everything else. deep is the recursive core. It
 * looks up the memo by the object's address, picks a copier, then records the result and keeps the
 * original alive. The list, dict and instance copiers put their new object in the memo before
 * recursing, so cycles resolve to it, and every container level holds a DepthGuard. The public
 * entry points make a fresh memo, hand memos that are not exact dicts to Python's deepcopy, or
 * skip a deepcopy callable only when it is the copy module's own.
 */
#include "runtime/deep_copy.hpp"
#include "runtime/compat.hpp"
#include "runtime/recursion.hpp"

namespace quenlo::rt {

namespace {

// One level of the caller's data (a list, dict or tuple, or an instance and its __dict__): the
// two Python frames copy.deepcopy spends on it (the call and the container's copier).
class DepthGuard : public RecursionGuard {
public:
    DepthGuard() : RecursionGuard(" while deep-copying an object", 2) {}
};

// PyDict_Contains returns -1 when hashing or comparing raises, and that becomes a thrown
// python_error; otherwise 1 or 0 maps to true or false.
bool contains_key(PyObject* dict, py::handle key) {
    int has = PyDict_Contains(dict, key.ptr());
    if (has < 0) throw py::python_error();
    return has != 0;
}

// getattr(o, name, None), None counting as absent like the copy module's tests.
py::object hook(py::handle o, py::handle name) {
    py::object out = optional_attr(o, name);
    // A present None comes back as an empty object, so the callers' is_valid test treats it as a
    // missing hook.
    if (out.is_valid() && out.is_none()) return py::object();
    return out;
}

// copy._keep_alive: x joins the list kept under the memo's own id.
void keep_alive(py::handle x, py::handle memo) {
    // The memo dict's address as an int is the same key scheme deep uses for each object, so the
    // list sits among the ordinary memo entries.
    py::object key = steal_or_throw(PyLong_FromVoidPtr(memo.ptr()));
    PyObject* kept = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (kept) {
        py::object list = py::borrow(kept);
        steal_or_throw(PyObject_CallMethodOneArg(list.ptr(), interned<"append">().ptr(), x.ptr()));
        return;
    }
    // A null from PyDict_GetItemWithError means either absent or failed, and only a failure leaves
    // an exception set.
    if (PyErr_Occurred()) throw py::python_error();
    py::list fresh;
    fresh.append(x);
    if (PyDict_SetItem(memo.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::python_error();
}

void memo_set(py::handle memo, py::handle key, py::handle value) {
    if (PyDict_SetItem(memo.ptr(), key.ptr(), value.ptr()) < 0) throw py::python_error();
}

// Whether `cls` finds `name` where object does (both absent counts as the same).
bool inherited_from_object(PyTypeObject* cls, py::handle name) {
    return compat::type_lookup(cls, name.ptr()) == compat::type_lookup(&PyBaseObject_Type, name.ptr());
}

// An instance that object.__reduce_ex__(4) would describe as (copyreg.__newobj__, (cls,), its
// __dict__): a class made in Python on object alone, without slots and without any of the
// pickling or copying hooks, and no such hook in the instance's own dict.
bool plain_instance(py::handle x) {
    PyTypeObject* cls = Py_TYPE(x.ptr());
    // The class must use object's own __new__, have fixed-size instances, and give instances a
    // __dict__.
    if (cls->tp_new != PyBaseObject_Type.tp_new || cls->tp_itemsize != 0 || cls->tp_dictoffset == 0) return false;
    PyObject* mro = cls->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (t == &PyBaseObject_Type) continue;
        // Any static type in the MRO other than object, such as a builtin base, rules the fast
        // path out.
        if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return false;
        if (contains_key(compat::type_dict(t).ptr(), interned<"__slots__">())) return false;
    }
    // object.__getstate__ exists from 3.11; before, both lookups find nothing.
    if (!inherited_from_object(cls, interned<"__reduce_ex__">()) || !inherited_from_object(cls, interned<"__reduce__">()) ||
        !inherited_from_object(cls, interned<"__getstate__">()))
        return false;
    // These count even when inherited, because type_lookup walks the whole MRO.
    for (py::handle name : {interned<"__setstate__">(), interned<"__getnewargs__">(), interned<"__getnewargs_ex__">()})
        if (compat::type_lookup(cls, name.ptr())) return false;
    PyObject** dict = compat::instance_dict_ptr(x.ptr());
    if (dict && *dict) {
        for (py::handle name : {interned<"__reduce_ex__">(), interned<"__reduce__">(), interned<"__getstate__">()})
            if (contains_key(*dict, name)) return false;
    }
    return true;
}

py::object deep(py::handle x, py::handle memo);

py::object deep_list(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    py::list y;
    // Memoizing before recursing makes a self-containing list copy onto itself: for a = [];
    // a.append(a), copying a[0] finds a's key and returns y, so y[0] is y.
    memo_set(memo, key, y);
    // The size is re-read on each pass because copying an item can run Python code that changes x.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x.ptr()); ++i) {
        py::object item = py::borrow(PyList_GET_ITEM(x.ptr(), i));
        y.append(deep(item, memo));
    }
    return y;
}

py::object deep_dict(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    py::dict y;
    memo_set(memo, key, y);
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(x.ptr());
    PyObject *k, *v;
    while (PyDict_Next(x.ptr(), &pos, &k, &v)) {
        py::object kk = py::borrow(k), vv = py::borrow(v);
        py::object ck = deep(kk, memo);
        py::object cv = deep(vv, memo);
        if (PyDict_SetItem(y.ptr(), ck.ptr(), cv.ptr()) < 0) throw py::python_error();
        // Compared after each insertion because a copier may have resized x; this raises the same
        // error Python gives for a dict that changes during iteration.
        if (PyDict_GET_SIZE(x.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return y;
}

py::object deep_tuple(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    Py_ssize_t n = PyTuple_GET_SIZE(x.ptr());
    py::object y = steal_or_throw(PyTuple_New(n));
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object c = deep(py::handle(PyTuple_GET_ITEM(x.ptr(), i)), memo);
        // same stays true only if every item copies to the identical object, e.g. (1, 'a'); then
        // the original tuple is returned and y is dropped.
        same = same && c.ptr() == PyTuple_GET_ITEM(x.ptr(), i);
        PyTuple_SET_ITEM(y.ptr(), i, c.release().ptr());
    }
    // A tuple that holds itself through a mutable value was copied on the way: use that copy.
    PyObject* seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (seen) return py::borrow(seen);
    if (PyErr_Occurred()) throw py::python_error();
    return same ? py::borrow(x) : y;
}

py::object deep_plain_instance(py::handle x, py::handle memo, py::handle key) {
    DepthGuard level;
    PyTypeObject* cls = Py_TYPE(x.ptr());
    py::object empty = steal_or_throw(PyTuple_New(0));
    // Calls object's tp_new with no arguments, as copyreg.__newobj__(cls) would, so __init__ never
    // runs.
    py::object y = steal_or_throw(PyBaseObject_Type.tp_new(cls, empty.ptr(), nullptr));
    // Registered before the state is copied, so references back to x inside its __dict__ resolve
    // to y.
    memo_set(memo, key, y);
    py::object state = steal_or_throw(PyObject_GenericGetDict(x.ptr(), nullptr));
#if PY_VERSION_HEX >= 0x030B0000
    if (PyDict_GET_SIZE(state.ptr()) == 0) return y;  // object.__getstate__ gives None then
#endif
    // The state dict is copied as one object, so it gets its own memo entry and keep_alive, as
    // deepcopy(state, memo) does in _reconstruct.
    py::object copied = deep(state, memo);
    py::object target = steal_or_throw(PyObject_GenericGetDict(y.ptr(), nullptr));
    // The copied entries are merged into y's fresh dict rather than replacing it.
    if (PyDict_Update(target.ptr(), copied.ptr()) < 0) throw py::python_error();
    return y;
}

// copy._reconstruct(x, memo, *rv), or x itself for a reduce value that is a str.
py::object deep_reduced(py::handle x, py::handle memo, py::handle rv) {
    if (PyUnicode_Check(rv.ptr())) return py::borrow(x);
    PyObject* items = PySequence_Tuple(rv.ptr());
    if (!items) {
        // The host's words for `*rv` after other arguments.
        PyTypeObject* type = Py_TYPE(rv.ptr());
        // Only a TypeError from an rv that is neither iterable nor a sequence is reworded; any
        // other failure passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(rv.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "Value after * must be an iterable, not %.200s", type->tp_name);
        }
        throw py::python_error();
    }
    py::object rest = py::steal(items);
    // args becomes (x, memo, *rv): an rv of (cls, (), state) gives (x, memo, cls, (), state).
    py::object args = steal_or_throw(PySequence_Concat(py::make_tuple(x, memo).ptr(), rest.ptr()));
    return steal_or_throw(PyObject_Call(compat::copy_internals().reconstruct.ptr(), args.ptr(), nullptr));
}

py::object deep(py::handle x, py::handle memo) {
    // Memo keys are addresses, so identity, not equality, decides sharing; keep_alive holds x so
    // its address cannot be reused while the memo lives.
    py::object key = steal_or_throw(PyLong_FromVoidPtr(x.ptr()));
    if (PyObject* seen = PyDict_GetItemWithError(memo.ptr(), key.ptr())) return py::borrow(seen);
    if (PyErr_Occurred()) throw py::python_error();
    const compat::CopyInternals& copy = compat::copy_internals();
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(x.ptr())));
    py::object y;
    PyObject* copier = PyDict_GetItemWithError(copy.dispatch.ptr(), cls.ptr());
    if (!copier && PyErr_Occurred()) throw py::python_error();
    if (copier) {
        // The C paths apply only when the table still holds the copy module's own copier and x is
        // exactly the builtin type; anything else calls the copier with (x, memo).
        if (copier == copy.atomic.ptr())
            y = py::borrow(x);
        else if (copier == copy.copy_list.ptr() && PyList_CheckExact(x.ptr()))
            y = deep_list(x, memo, key);
        else if (copier == copy.copy_dict.ptr() && PyDict_CheckExact(x.ptr()))
            y = deep_dict(x, memo, key);
        else if (copier == copy.copy_tuple.ptr() && PyTuple_CheckExact(x.ptr()))
            y = deep_tuple(x, memo, key);
        else
            y = call(py::borrow(copier), x, memo);
    } else if (PyType_Check(x.ptr())) {
        // Classes come back unchanged even when their metaclass has no dispatch entry.
        y = py::borrow(x);
    } else if (py::object own = hook(x, interned<"__deepcopy__">()); own.is_valid()) {
        y = call(own, memo);
    } else {
        // Without a usable reductor, the order is: the plain-instance fast path, then
        // __reduce_ex__(4), then __reduce__.
        PyObject* reductor = PyDict_GetItemWithError(copy.reductors.ptr(), cls.ptr());
        if (!reductor && PyErr_Occurred()) throw py::python_error();
        if (reductor && truthy(reductor)) {
            py::object r = py::borrow(reductor);
            y = deep_reduced(x, memo, call(r, x));
        } else if (plain_instance(x)) {
            y = deep_plain_instance(x, memo, key);
        } else if (py::object reduce_ex = hook(x, interned<"__reduce_ex__">()); reduce_ex.is_valid()) {
            y = deep_reduced(x, memo, call(reduce_ex, py::int_(4)));
        } else if (py::object reduce = hook(x, interned<"__reduce__">()); reduce.is_valid() && truthy(reduce)) {
            y = deep_reduced(x, memo, call(reduce));
        } else {
            // "%s" % cls, as the copy module words it.
            py::object text = steal_or_throw(PyUnicode_FromFormat("un(deep)copyable object of type %S", cls.ptr()));
            raise_object(call(copy.error, text));
        }
    }
    // Results identical to x are not memoized, so atomic values do not fill the memo; copies are
    // stored again under the same key.
    if (!y.is(x)) {
        memo_set(memo, key, y);
        keep_alive(x, memo);
    }
    return y;
}

}  // namespace

py::object deep_copy(py::handle x) {
    // Each top-level call gets its own memo, so no sharing carries over between calls.
    py::dict memo;
    return deep(x, memo);
}

py::object deep_copy(py::handle x, py::handle memo) {
    if (memo.is_none()) return deep_copy(x);
    // A dict subclass or other mapping goes to Python's deepcopy, because the C path uses PyDict_*
    // calls that would bypass its overrides.
    if (!PyDict_CheckExact(memo.ptr())) return call(compat::copy_internals().deepcopy, x, memo);
    return deep(x, memo);
}

py::object deep_copy_by(py::handle deepcopy, py::handle x) {
    // Only copy.deepcopy itself takes the shortcut; any other callable, even a wrapper, is called
    // with x alone.
    if (!deepcopy.is(compat::copy_internals().deepcopy)) return call(deepcopy, x);
    return deep_copy(x);
}

}  // namespace quenlo::rt
