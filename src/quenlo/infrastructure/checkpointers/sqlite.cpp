// quenlo.infrastructure.checkpointers.sqlite: one pickled graph state per thread id in a table of
// a local SQLite file, so a thread's state outlives the process that ran it.
//
// Every operation opens its own connection, runs one statement inside the connection's context
// manager (commit on success, rollback on failure) and closes the connection before it returns:
// nothing is held between calls, and no connection is left for the garbage collector to close
// (3.13 warns about those, and when it happens would differ between interpreters). Stored bytes
// are read back through the restricted unpickler, so a row cannot choose code to run.
#include "quenlo/infrastructure/checkpointers/host_blocks.hpp"
#include "quenlo/infrastructure/checkpointers/safe_pickle.hpp"

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;  // sqlite3, pickle and Path are read from the module per call

constexpr const char* k_create = "CREATE TABLE IF NOT EXISTS checkpoints (thread_id TEXT PRIMARY KEY, state BLOB)";
constexpr const char* k_upsert = "INSERT OR REPLACE INTO checkpoints (thread_id, state) VALUES (?, ?)";
constexpr const char* k_select = "SELECT state FROM checkpoints WHERE thread_id = ?";
constexpr const char* k_delete = "DELETE FROM checkpoints WHERE thread_id = ?";

// conn = sqlite3.connect(db_path); with conn: cursor = conn.execute(sql[, params]); then
// conn.close(). Gives the first row when `fetch_one`, else None.
py::object run_statement(py::handle db_path, const char* sql, py::handle params, bool fetch_one) {
    py::object conn = globals["sqlite3"_n].attr("connect"_n)(db_path);
    return closing(conn, [&] {
        return with_block(conn, [&](py::handle) {
            py::object execute = conn.attr("execute"_n);
            py::object cursor = params.is_valid() ? execute(py::str(sql), params) : execute(py::str(sql));
            return fetch_one ? cursor.attr("fetchone"_n)() : py::none();
        });
    });
}

py::object db_path_of(py::handle self) { return self.attr("_db_path"_n); }

py::object checkpointer_init(py::object self, py::object db_path) {
    self.attr("_db_path"_n) = db_path;
    // Path(db_path).parent.mkdir(parents=True, exist_ok=True)
    py::object parent = globals["Path"_n](db_path).attr("parent"_n);
    rt::call(parent.attr("mkdir"_n), rt::kw("parents", py::bool_(true)), rt::kw("exist_ok", py::bool_(true)));
    run_statement(db_path, k_create, py::handle(), false);
    return py::none();
}

// The operations never suspend: the pickling, the file and the statement run on the awaiting
// thread, in one go.
rt::Task<py::object> aput(py::object self, py::object thread_id, py::object state) {
    // Serialised before the database is opened: a state that cannot be pickled leaves the
    // thread's earlier row as it was.
    py::object data = globals["pickle"_n].attr("dumps"_n)(state);
    run_statement(db_path_of(self), k_upsert, py::make_tuple(thread_id, data), false);
    co_return py::none();
}

rt::Task<py::object> aget(py::object self, py::object thread_id) {
    py::object row = run_statement(db_path_of(self), k_select, py::make_tuple(thread_id), true);
    if (row.is_none()) co_return py::none();
    py::object stored = rt::steal_or_throw(PySequence_GetItem(row.ptr(), 0));
    co_return restricted_loads(stored);
}

rt::Task<py::object> adelete(py::object self, py::object thread_id) {
    run_statement(db_path_of(self), k_delete, py::make_tuple(thread_id), false);
    co_return py::none();
}

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.checkpointers.sqlite", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("pickle");
    m.import_module("sqlite3");
    m.from("pathlib", {"Path"});
    m.from("typing", {"Any", "Optional"});

    m.klass("SqliteCheckpointer")
        .doc("SQLite-backed checkpointer: one pickled state per thread id in a local database file.\n"
             "SRP: serialise state into SQLite and back. Does NOT keep a connection between calls.\n"
             "Pattern: Strategy (persistent state for a single process).")
        .def("__init__", "(self, db_path: str = \"./quenlo_checkpoints.db\") -> None", rt::bind(checkpointer_init))
        .def("aput", "(self, thread_id: str, state: Any) -> None", rt::bind(aput))
        .def("aget", "(self, thread_id: str) -> Optional[Any]", rt::bind(aget))
        .def("adelete", "(self, thread_id: str) -> None", rt::bind(adelete))
        .build();
});

}  // namespace quenlo::infrastructure
