// quenlo.infrastructure.vector_stores.pgvector: the vector store over one PostgreSQL table with the
// pgvector extension, through asyncpg pools that one process-wide manager keeps.
//
// Pools: an asyncpg pool belongs to the event loop it was made on, so the manager keeps one pool
// per (dsn, table) and loop; a loop that has closed never gets its pool back (its entry is
// dropped, and the pool terminated, the next time a pool is stored).
//
// Table creation: concurrent first writes to a new table would race on CREATE TABLE IF NOT
// EXISTS (the loser gets a duplicate-key error from the catalogue and its writes are lost). The
// two statements run under a PostgreSQL advisory lock named after the table, which serialises
// every pool, thread and process that prepares it, and run once per key and process.
//
// SQL: every value travels as a bound parameter; the one name written into the text, the table,
// is quoted as an identifier.
#include "quenlo/infrastructure/vector_stores/store_records.hpp"
#include "quenlo/shared/result.hpp"

#include <exception>
#include <string>

namespace quenlo::infrastructure {
namespace py = nanobind;

namespace {

rt::Globals globals;

const rt::Library asyncpg{"asyncpg", "asyncpg", "PgVectorStore"};

constexpr const char* kDsnSetting = "QUENLO_PG_DSN";
constexpr const char* kDefaultDsn = "postgresql://postgres:kaldrino@localhost:5432/quenlo";
constexpr const char* kExtension = "CREATE EXTENSION IF NOT EXISTS vector;";

using stores::utf8;

std::string text(py::handle o) { return utf8(rt::to_str(o)); }

// "name" with inner quotes doubled: the table name can never end the identifier early.
std::string quoted_table(py::handle table) {
    if (!PyUnicode_Check(table.ptr()))
        rt::raise(PyExc_TypeError, "TABLE must be a str, not %.100s", Py_TYPE(table.ptr())->tp_name);
    std::string name = utf8(table);
    if (name.find('\0') != std::string::npos) rt::raise(PyExc_ValueError, "TABLE must not contain NUL characters");
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

std::string table_statement(py::handle table) {
    return "\n" + spaces(16) + "CREATE TABLE IF NOT EXISTS " + quoted_table(table) + " (\n" +
           spaces(20) + "id          TEXT PRIMARY KEY,\n" +
           spaces(20) + "content     TEXT NOT NULL,\n" +
           spaces(20) + "document_id TEXT NOT NULL,\n" +
           spaces(20) + "embedding   vector,\n" +
           spaces(20) + "metadata    JSONB DEFAULT '{}'::jsonb\n" +
           spaces(16) + ");\n" + spaces(12);
}

// ---- the filter clause ------------------------------------------------------------------------

py::object build_where(py::object f) {
    py::list params;
    if (f.is_none()) return py::make_tuple(py::str(""), params);
    py::object dumps = globals["json"_n].attr("dumps"_n);
    std::string clause;
    // The containment test of {key: value}, sent as the next parameter: "metadata @> $n::jsonb".
    auto contains = [&](py::handle key, py::handle value) {
        py::dict one;
        one[key] = value;
        params.append(dumps(one));
        return "metadata @> $" + std::to_string(params.size()) + "::jsonb";
    };
    stores::for_each_condition(f, "must"_n,
                               [&](py::handle key, py::handle value) { stores::join(clause, " AND ", contains(key, value)); });
    stores::for_each_condition(f, "must_not"_n, [&](py::handle key, py::handle value) {
        stores::join(clause, " AND ", "NOT (" + contains(key, value) + ")");
    });
    std::string any;
    stores::for_each_condition(f, "should"_n,
                               [&](py::handle key, py::handle value) { stores::join(any, " OR ", contains(key, value)); });
    if (!any.empty()) stores::join(clause, " AND ", "(" + any + ")");
    return py::make_tuple(stores::text(clause), params);
}

// ---- the pool manager -------------------------------------------------------------------------

py::object manager_init(py::object self) {
    self.attr("_pools"_n) = py::dict();
    self.attr("_lock"_n) = globals["threading"_n].attr("Lock"_n)();
    self.attr("_ready"_n) = py::set();
    globals["atexit"_n].attr("register"_n)(self.attr("_terminate_all"_n));
    return py::none();
}

void terminate_quietly(py::handle pool) {
    try {
        pool.attr("terminate"_n)();
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object manager_terminate_all(py::object self) {
    py::list pools = stores::with_lock(self.attr("_lock"_n), [&] {
        py::list all;
        for (py::handle per_loop : self.attr("_pools"_n).attr("values"_n)())
            for (py::handle pool : per_loop.attr("values"_n)()) all.append(pool);
        return all;
    });
    for (py::handle pool : pools) terminate_quietly(pool);
    return py::none();
}

py::object stored_pool(py::handle self, py::handle key, py::handle loop) {
    py::object per_loop = self.attr("_pools"_n).attr("get"_n)(key);
    if (per_loop.is_none()) return py::object();
    py::object pool = per_loop.attr("get"_n)(loop);
    return pool.is_none() ? py::object() : pool;
}

// Stores `pool` for (key, loop) unless a pool is there already (then `pool` is terminated), and
// drops the pools of loops that have closed. Returns the stored pool.
py::object store_pool(py::handle self, py::handle key, py::handle loop, py::handle pool) {
    py::list dropped;
    py::object kept = stores::with_lock(self.attr("_lock"_n), [&] {
        py::object pools = self.attr("_pools"_n);
        for (py::handle per_loop : pools.attr("values"_n)()) {
            py::list closed;
            for (py::handle l : per_loop.attr("keys"_n)())
                if (rt::truthy(l.attr("is_closed"_n)())) closed.append(l);
            for (py::handle l : closed) dropped.append(per_loop.attr("pop"_n)(l));
        }
        py::object per_loop = pools.attr("setdefault"_n)(key, py::dict());
        py::object existing = per_loop.attr("get"_n)(loop);
        if (existing.is_none()) {
            per_loop[loop] = pool;
            return py::borrow(pool);
        }
        dropped.append(pool);
        return existing;
    });
    for (py::handle p : dropped) terminate_quietly(p);
    return kept;
}

// The extension and the table, under an advisory lock named after the table.
rt::Task<py::object> prepare_on(py::object conn, py::object table) {
    py::object lock_name = py::str(("quenlo table " + text(table)).c_str());
    co_await conn.attr("execute"_n)("SELECT pg_advisory_lock(hashtext($1))", lock_name);
    // A missing right to create extensions must not stop the table statement.
    rt::Outcome extension = co_await rt::attempt(conn.attr("execute"_n)(kExtension));
    (void)extension;
    co_await conn.attr("execute"_n)(py::str(table_statement(table).c_str()));
    co_await conn.attr("execute"_n)("SELECT pg_advisory_unlock(hashtext($1))", lock_name);
    co_return py::none();
}

rt::Task<py::object> prepare(py::object pool, py::object table) {
    py::object conn = co_await pool.attr("acquire"_n)();
    co_await prepare_on(conn, table);
    co_await pool.attr("release"_n)(conn);
    co_return py::none();
}

rt::Task<py::object> manager_get(py::object self, py::object dsn, py::object table) {
    py::object key = py::make_tuple(dsn, table);
    // The loop leads back to this coroutine (through its task): held where the collector sees it.
    rt::Local loop = co_await rt::local(rt::import_attr("asyncio", "get_running_loop")());
    if (py::object pool = stored_pool(self, key, *loop); pool.is_valid()) co_return pool;

    py::object library = asyncpg.load();
    rt::Local pool = co_await rt::local(co_await library.attr("create_pool"_n)(dsn));
    int ready = PySequence_Contains(self.attr("_ready"_n).ptr(), key.ptr());
    if (ready < 0) throw py::python_error();
    if (!ready) {
        // A pool that could not prepare the table is terminated whatever stopped it, a
        // cancellation included, so no connection is left open behind the caller.
        std::exception_ptr failure;
        try {
            co_await prepare(*pool, table);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            terminate_quietly(*pool);
            std::rethrow_exception(failure);
        }
        self.attr("_ready"_n).attr("add"_n)(key);
    }
    co_return store_pool(self, key, *loop, *pool);
}

// ---- the store --------------------------------------------------------------------------------

py::object store_init(py::object self, py::object dsn, py::dict) {
    self.attr("_dsn"_n) = dsn.is_none() ? rt::env(kDsnSetting, py::str(kDefaultDsn)) : dsn;
    return py::none();
}

rt::Task<py::object> get_pool(py::object self) {
    py::object manager = globals["_PgPoolManager"_n]();
    co_return co_await manager.attr("get"_n)(self.attr("_dsn"_n), self.attr("TABLE"_n));
}

py::object json_module() { return globals["json"_n]; }

rt::Task<py::object> search(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
    py::object pool = co_await self.attr("_get_pool"_n)();
    py::object where = globals["_build_pgvector_where"_n](metadata_filter);
    py::object clause = where[py::int_(0)];
    py::list args;
    for (py::handle p : where[py::int_(1)]) args.append(p);
    const std::string v = std::to_string(args.size() + 1), l = std::to_string(args.size() + 2);
    const std::string clause_text = text(clause);
    const std::string sql = "\n" + spaces(16) + "SELECT id, content, document_id, metadata,\n" + spaces(23) +
                            "1 - (embedding <=> $" + v + "::vector) AS score\n" + spaces(16) + "FROM " +
                            quoted_table(self.attr("TABLE"_n)) + "\n" + spaces(16) +
                            (clause_text.empty() ? "" : "WHERE " + clause_text) + "\n" + spaces(16) +
                            "ORDER BY embedding <=> $" + v + "::vector\n" + spaces(16) + "LIMIT $" + l + ";\n" + spaces(12);
    args.append(rt::to_str(embedding));
    args.append(top_k);
    py::object fetch = pool.attr("fetch"_n);
    py::object rows = co_await rt::call(fetch, py::str(sql.c_str(), sql.size()), rt::star(args));
    py::list chunks;
    py::object loads = json_module().attr("loads"_n);
    py::object chunk_class = globals["Chunk"_n];
    for (py::handle row : rows) {
        py::object raw = row["metadata"];
        py::object metadata = rt::truthy(raw) ? loads(raw) : py::object(py::dict());
        py::object score = rt::steal_or_throw(PyNumber_Float(py::object(row["score"]).ptr()));
        py::object id = row["id"], content = row["content"], document_id = row["document_id"];
        chunks.append(stores::make_chunk(chunk_class, id, content, document_id, score, metadata));
    }
    co_return shared::Ok(chunks);
}

rt::Task<py::object> add(py::object self, py::object chunks, py::object embeddings) {
    py::object pool = co_await self.attr("_get_pool"_n)();
    py::object dumps = json_module().attr("dumps"_n);
    // Every record is built before anything is sent; only paired chunks are written.
    py::list records, ids;
    stores::for_each_pair(chunks, embeddings, [&](py::handle chunk, py::handle vector) {
        py::object id = chunk.attr("id"_n);
        records.append(py::make_tuple(id, chunk.attr("content"_n), chunk.attr("document_id"_n), rt::to_str(vector),
                                      dumps(chunk.attr("metadata"_n))));
        ids.append(id);
    });
    const std::string sql = "\n" + spaces(16) + "INSERT INTO " + quoted_table(self.attr("TABLE"_n)) +
                            " (id, content, document_id, embedding, metadata)\n" + spaces(16) +
                            "VALUES ($1, $2, $3, $4::vector, $5::jsonb)\n" + spaces(16) + "ON CONFLICT (id) DO UPDATE\n" +
                            spaces(18) + "SET content=EXCLUDED.content, document_id=EXCLUDED.document_id,\n" + spaces(22) +
                            "embedding=EXCLUDED.embedding, metadata=EXCLUDED.metadata;\n" + spaces(16);
    co_await pool.attr("executemany"_n)(py::str(sql.c_str(), sql.size()), records);
    co_return shared::Ok(ids);
}

rt::Task<py::object> remove(py::object self, py::object ids) {
    py::object pool = co_await self.attr("_get_pool"_n)();
    const std::string sql = "DELETE FROM " + quoted_table(self.attr("TABLE"_n)) + " WHERE id = ANY($1::text[])";
    co_await pool.attr("execute"_n)(py::str(sql.c_str(), sql.size()), ids);
    co_return shared::Ok(py::none());
}

using Operations = stores::AsyncOperations<search, add, remove>;

}  // namespace

QUENLO_MODULE("quenlo.infrastructure.vector_stores.pgvector", globals, [](rt::Module& m) {
    m.future_annotations();
    m.import_module("atexit");
    m.import_module("json");
    m.import_module("threading");
    stores::import_store_names(m);

    m.def("_build_pgvector_where", "(f: Optional[MetadataFilter]) -> tuple[str, list]", rt::bind(build_where));

    m.klass("_PgPoolManager")
        .meta(m.get("SingletonMeta"))
        .doc("One asyncpg pool per (dsn, table) pair, shared across all store instances.\n\n"
             "Pools are kept per event loop: a pool serves only the loop it was made on.")
        .def("__init__", "(self) -> None", rt::bind(manager_init))
        .def("_terminate_all", "(self) -> None", rt::bind(manager_terminate_all))
        .def("get", "(self, dsn: str, table: str) -> Any", rt::bind(manager_get))
        .build();

    rt::ClassBuilder store = m.klass("PgVectorStore");
    store
        .base(m.get("VectorStoreAdapter"))
        .doc("PostgreSQL + pgvector on-prem vector store adapter.\n"
             "Deployment: on-prem. Requires PostgreSQL with the pgvector extension.\n"
             "Supports full MetadataFilter via JSONB operators (must / should / must_not).\n"
             "Pattern: Adapter.")
        .attr("TABLE", py::str("quenlo_chunks"))
        .def("__init__", "(self, dsn: Optional[str] = None, **kwargs: Any) -> None", rt::bind(store_init))
        .def("_get_pool", "(self) -> Any", rt::bind(get_pool));
    stores::define_operations<Operations>(store).build();

    shared::register_adapter(m, shared::Category::vector_store, "pgvector", m.get("PgVectorStore"));
});

}  // namespace quenlo::infrastructure
