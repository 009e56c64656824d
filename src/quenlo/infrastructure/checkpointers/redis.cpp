// quenlo.infrastructure.checkpointers.redis: one pickled graph state per thread id in a Redis
// server, so runs in several processes or on several machines can continue the same thread.
//
// Layout other programs sharing the server meet: the key is the prefix immediately followed by
// the thread id's text ("quenlo:checkpoint:" + id by default), the value the bare bytes of
// pickle.dumps(state), written with SETEX so a state expires `ttl` seconds after its latest save.
// Nothing else is stored: no index of threads, no metadata keys.
//
// Stored bytes are read back through the restricted unpickler: a value that some other writer
// put under one of these keys cannot choose code to run. Writes stay plain pickle. The client
// library is imported by the constructor, never by the module, so the package imports without it.
#include "quenlo/infrastructure/checkpointers/safe_pickle.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // `pickle` is read from the module at each save, as a Python global is

const rt::Library redis_asyncio{"redis.asyncio", "redis", "RedisCheckpointer"};

py::object checkpointer_init(py::object self, py::object url, py::object key_prefix, py::object ttl_seconds) {
    py::object client_module = redis_asyncio.load();  // ImportError "Install 'redis' to use ..."
    // from_url builds the client at once; the constructor itself sends no command.
    self.attr("_redis"_n) = client_module.attr("from_url"_n)(url);
    self.attr("_prefix"_n) = key_prefix;
    self.attr("_ttl"_n) = ttl_seconds;
    return py::none();
}

// f"{self._prefix}{thread_id}": each part in its plain format() text, so an integer id and its
// decimal text name the same key.
py::object key(py::object self, py::object thread_id) {
    py::object prefix = rt::steal_or_throw(PyObject_Format(self.attr("_prefix"_n).ptr(), nullptr));
    py::object id = rt::steal_or_throw(PyObject_Format(thread_id.ptr(), nullptr));
    return rt::steal_or_throw(PyUnicode_Concat(prefix.ptr(), id.ptr()));
}

// self._key(thread_id), through the instance, so a subclass's own key scheme is used.
py::object key_of(py::handle self, py::handle thread_id) { return self.attr("_key"_n)(thread_id); }

rt::Task<py::object> aput(py::object self, py::object thread_id, py::object state) {
    // Serialised before any command is sent: a state that cannot be pickled leaves the thread's
    // earlier value as it was.
    py::object data = globals["pickle"_n].attr("dumps"_n)(state);
    py::object setex = self.attr("_redis"_n).attr("setex"_n);
    co_await setex(key_of(self, thread_id), self.attr("_ttl"_n), data);
    co_return py::none();
}

rt::Task<py::object> aget(py::object self, py::object thread_id) {
    py::object get = self.attr("_redis"_n).attr("get"_n);
    py::object stored = co_await get(key_of(self, thread_id));
    // None itself means no such key (or it expired); an empty value is handed to the unpickler.
    if (stored.is_none()) co_return py::none();
    co_return restricted_loads(stored);
}

rt::Task<py::object> adelete(py::object self, py::object thread_id) {
    py::object del = self.attr("_redis"_n).attr("delete"_n);
    co_await del(key_of(self, thread_id));
    co_return py::none();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.checkpointers.redis", globals, [](rt::Module& m) {
    m.import_module("pickle");
    m.from("typing", {"Any", "Optional"});

    m.klass("RedisCheckpointer")
        .doc("Redis-backed checkpointer: one pickled state per thread id under a key prefix, expiring\n"
             "ttl_seconds after its latest save.\n"
             "SRP: serialise state into Redis and back. Does NOT close its client or index threads.\n"
             "Pattern: Strategy (distributed and multi-process deployments).")
        .def("__init__",
             "(self, url: str = \"redis://localhost:6379\", key_prefix: str = \"quenlo:checkpoint:\", "
             "ttl_seconds: int = 86400) -> None",
             rt::bind(checkpointer_init))
        .def("_key", "(self, thread_id: str) -> str", rt::bind(key))
        .def("aput", "(self, thread_id: str, state: Any) -> None", rt::bind(aput))
        .def("aget", "(self, thread_id: str) -> Optional[Any]", rt::bind(aget))
        .def("adelete", "(self, thread_id: str) -> None", rt::bind(adelete))
        .build();
});

}  // namespace quenlo::infrastructure
