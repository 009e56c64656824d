// quenlo: the top package and composition root. It runs first whenever any module of the package
// is imported: it loads the application layer and the adapter packages, whose modules register
// their adapters, so every registry key can be resolved once `import quenlo` has returned. Then it
// defines the facade `RAG`, which builds a ready RAGAgent from names, instances or a configuration.
//
// The facade owns nothing and adds no behaviour: every object it makes comes from the factories,
// builders and constructors of the other layers, looked up in this module's namespace at each call
// (so a caller or a test that rebinds `quenlo.LLMFactory` is honoured), and each agent gets its own
// prompt registry, retriever and checkpointer. It creates no event bus: a caller who wants events
// assembles the pipeline itself.
#include "runtime/runtime.hpp"

namespace quenlo {
namespace py = nanobind;

namespace {

rt::Globals globals;

// PyYAML is optional: only a configuration given as a file needs it, and only then is it imported.
const rt::Library yaml{"yaml", "pyyaml", "RAG.from_config", "Install 'pyyaml' to use RAG.from_config with a file."};

bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }

// Whether a registry key (any value a configuration holds) is exactly this text.
bool is_key(py::handle type, const char* key) {
    return is_text(type) && PyUnicode_CompareWithASCIIString(type.ptr(), key) == 0;
}

bool any_of(py::handle type, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (is_key(type, k)) return true;
    return false;
}

// factory.create(*args, **kw): the factory class is read from the module's namespace at each call.
template <class... A>
py::object create(py::handle factory, A&&... a) {
    return rt::call(globals[factory].attr("create"_n), std::forward<A>(a)...);
}

// from <module> import <name>, at the call: the names the facade needs only while it builds.
py::object late(const char* module, const char* name) { return rt::import_attr(module, name); }

void add_stage(py::handle pipeline, py::handle stage, const char* label) {
    pipeline.attr("add_stage"_n)(stage, py::str(label));
}

py::object new_retriever(py::handle embedder, py::handle store) {
    return rt::call(globals["VectorRetriever"_n], rt::kw("embedder", embedder), rt::kw("store", store));
}

// The pipeline of a facade agent, from its first stage: "retrieve".
py::object start_pipeline(py::handle retriever) {
    py::object pipeline = rt::call(globals["PipelineBuilder"_n]);
    add_stage(pipeline, rt::call(globals["RetrieverStage"_n], rt::kw("retriever", retriever)), "retrieve");
    return pipeline;
}

// The stage gets no settings of its own: it reads top_n and the threshold from the agent's.
void add_rerank(py::handle pipeline, py::handle reranker) {
    add_stage(pipeline, rt::call(globals["RerankerStage"_n], rt::kw("reranker", reranker)), "rerank");
}

// The last stage, "generate", then the agent over the compiled graph: a new in-memory
// checkpointer, the builder's step limit and no event bus.
py::object finish(py::handle pipeline, py::handle llm, py::handle registry, py::handle config) {
    add_stage(pipeline, rt::call(globals["GeneratorStage"_n], rt::kw("llm", llm), rt::kw("registry", registry)),
              "generate");
    py::object graph =
        rt::call(pipeline.attr("build"_n), rt::kw("checkpointer", rt::call(globals["InMemoryCheckpointer"_n])));
    return rt::call(globals["RAGAgent"_n], rt::kw("graph", graph), rt::kw("config", config));
}

// ---- RAG.quickstart ---------------------------------------------------------------------------

py::object quickstart(py::object cls, py::object store, py::object llm, py::object embedder, py::object reranker,
                      py::object prompt, py::object top_k, py::object top_n, py::object score_threshold,
                      py::dict kwargs) {
    (void)cls;
    // A name goes to the factory of its kind; anything else is used as it is, unchecked. Extra
    // keywords are meant for the LLM's constructor and reach nothing else.
    py::object provider = is_text(llm) ? create("LLMFactory"_n, llm, rt::kwargs(kwargs)) : llm;
    py::object emb = is_text(embedder) ? create("EmbedderFactory"_n, embedder) : embedder;
    py::object vectors = is_text(store) ? create("VectorStoreFactory"_n, store) : store;

    py::object registry = rt::call(globals["InMemoryPromptRegistry"_n]);
    py::object retriever = new_retriever(emb, vectors);
    py::object retrieval = rt::call(globals["RetrievalConfig"_n], rt::kw("top_k", top_k), rt::kw("top_n", top_n),
                                    rt::kw("score_threshold", score_threshold));
    py::object config = rt::call(globals["AgentConfig"_n], rt::kw("name", py::str("quickstart-agent")),
                                 rt::kw("prompt_name", prompt), rt::kw("retrieval", retrieval));
    py::object pipeline = start_pipeline(retriever);
    // Any reranker but None counts, an empty name included (the factory then refuses it), and it
    // is resolved only now, after the first stage: an unknown LLM or store name is reported first.
    if (!reranker.is_none()) add_rerank(pipeline, is_text(reranker) ? create("RerankerFactory"_n, reranker) : reranker);
    return finish(pipeline, provider, registry, config);
}

// ---- RAG.from_config --------------------------------------------------------------------------

// section.get(key, default), as a Python body would read it: a section that is not a mapping
// fails here with the host's AttributeError.
py::object get(py::handle section, py::handle key, py::handle default_) {
    return section.attr("get"_n)(key, default_);
}
py::object get(py::handle section, py::handle key) { return section.attr("get"_n)(key); }

py::object empty_dict() { return py::dict(); }
py::str empty_text() { return py::str(""); }

// The parsed YAML file. PyYAML is imported before the file is opened, so its absence is the first
// error even for a path that does not exist; the file is closed however parsing ends.
py::object read_yaml(py::handle path) {
    py::object safe_load = yaml.load().attr("safe_load"_n);
    py::object file = rt::call(globals["open"_n], path);
    py::object parsed;
    try {
        parsed = rt::call(safe_load, file);
    } catch (...) {
        file.attr("close"_n)();
        throw;
    }
    file.attr("close"_n)();
    return parsed;
}

// An LLM from its section (the primary one, or an entry of the fallbacks).
py::object make_llm(py::handle section) {
    py::object type = get(section, "type"_n, py::str("openai"));
    py::object model = get(section, "model"_n, empty_text());
    py::object api_key = get(section, "api_key"_n, empty_text());
    // The local servers send a fixed placeholder key of their own, and refuse one given.
    if (any_of(type, {"ollama", "vllm", "lmstudio"})) return create("LLMFactory"_n, type, rt::kw("model", model));
    // The in-process GGUF model has no registry key; its `model` is the model file's path. A key
    // a caller registers under this name takes precedence.
    if (is_key(type, "llama-cpp")) {
        py::object known = globals["LLMFactory"_n].attr("names"_n)();
        int has = PySequence_Contains(known.ptr(), type.ptr());
        if (has < 0) throw py::python_error();
        if (!has)
            return rt::call(late("quenlo.infrastructure.llm_providers.llama_cpp", "LlamaCppProvider"),
                            rt::kw("model_path", model));
    }
    return create("LLMFactory"_n, type, rt::kw("model", model), rt::kw("api_key", api_key));
}

// In-process models take the model's name (or path) as `model_name`, and no key; an empty model
// leaves the adapter's own default.
py::object make_in_process(py::handle factory, py::handle type, py::handle model) {
    return rt::truthy(model) ? create(factory, type, rt::kw("model_name", model)) : create(factory, type);
}

py::object make_embedder(py::handle section) {
    py::object type = get(section, "type"_n, py::str("openai"));
    py::object model = get(section, "model"_n, empty_text());
    py::object api_key = get(section, "api_key"_n, empty_text());
    if (any_of(type, {"huggingface", "sentence-transformer"})) return make_in_process("EmbedderFactory"_n, type, model);
    return create("EmbedderFactory"_n, type, rt::kw("model", model), rt::kw("api_key", api_key));
}

py::object make_reranker(py::handle section) {
    py::object type = get(section, "type"_n, py::str("cross-encoder"));
    py::object model = get(section, "model"_n, empty_text());
    py::object api_key = get(section, "api_key"_n, empty_text());
    if (is_key(type, "cross-encoder")) return make_in_process("RerankerFactory"_n, type, model);
    return create("RerankerFactory"_n, type, rt::kw("model", model), rt::kw("api_key", api_key));
}

py::object from_config(py::object cls, py::object path_or_dict) {
    (void)cls;
    // A text is a file's path; anything else is the configuration itself, neither copied nor changed.
    py::object config = is_text(path_or_dict) ? read_yaml(path_or_dict) : path_or_dict;

    py::object llm = make_llm(get(config, "llm"_n, empty_dict()));
    py::object fallbacks = get(config, "fallback_llms"_n, py::list());
    if (rt::truthy(fallbacks)) {
        py::list chain;
        chain.append(llm);
        for (py::handle entry : fallbacks) chain.append(make_llm(entry));
        // No event bus: an agent built from a configuration publishes no events.
        llm = rt::call(late("quenlo.infrastructure.llm_providers.fallback", "FallbackChain"), chain);
    }
    py::object embedder = make_embedder(get(config, "embedder"_n, empty_dict()));
    py::object store_section = get(config, "store"_n, empty_dict());
    py::object store = create("VectorStoreFactory"_n, get(store_section, "type"_n, py::str("in-memory")),
                              rt::kw("collection", get(store_section, "collection"_n, py::str("default"))),
                              rt::kw("url", get(store_section, "url"_n, empty_text())));

    py::object retrieval_section = get(config, "retrieval"_n, empty_dict());
    py::object retrieval =
        rt::call(globals["RetrievalConfig"_n], rt::kw("top_k", get(retrieval_section, "top_k"_n, py::int_(20))),
                 rt::kw("top_n", get(retrieval_section, "top_n"_n, py::int_(5))),
                 rt::kw("score_threshold", get(retrieval_section, "score_threshold"_n, py::float_(0.45))),
                 rt::kw("min_results", get(retrieval_section, "min_results"_n, py::int_(1))));
    py::object output_section = get(config, "output"_n, empty_dict());
    py::object mode = rt::call(globals["OutputMode"_n], get(output_section, "mode"_n, py::str("off")));
    py::object output = rt::call(late("quenlo.domain.entities.config", "OutputConfig"), rt::kw("mode", mode));
    py::object memory_section = get(config, "memory"_n);
    py::object memory = py::none();
    if (rt::truthy(memory_section))
        memory = rt::call(
            late("quenlo.domain.entities.config", "MemoryConfig"),
            rt::kw("summary_prompt", get(memory_section, "summary_prompt"_n, py::str("memory-summarizer-v1"))),
            rt::kw("max_turns_before_summary", get(memory_section, "max_turns_before_summary"_n, py::int_(6))));
    py::object reranker_section = get(config, "reranker"_n);
    py::object reranker = rt::truthy(reranker_section) ? make_reranker(reranker_section) : py::none();

    py::object registry = rt::call(globals["InMemoryPromptRegistry"_n]);
    py::object retriever = new_retriever(embedder, store);
    py::object agent_config =
        rt::call(globals["AgentConfig"_n], rt::kw("name", get(config, "name"_n, py::str("config-agent"))),
                 rt::kw("prompt_name", get(config, "prompt"_n, py::str("default-rag"))), rt::kw("retrieval", retrieval),
                 rt::kw("output", output), rt::kw("memory", memory));
    py::object pipeline = start_pipeline(retriever);
    if (rt::truthy(reranker)) add_rerank(pipeline, reranker);
    return finish(pipeline, llm, registry, agent_config);
}

// ---- RAG.graph --------------------------------------------------------------------------------

py::object graph(py::object cls) {
    (void)cls;
    return rt::call(globals["GraphBuilder"_n]);
}

}  // namespace

QUENLO_PACKAGE("quenlo", globals, [](rt::Module& m) {
    m.set("__doc__", py::str(
        "quenlo: retrieval-augmented generation for asyncio, with a C++ core.\n"
        "\n"
        "    from quenlo import RAG\n"
        "    from quenlo.domain.entities.query import Query\n"
        "    agent = RAG.quickstart(store=\"in-memory\", llm=\"openai\", embedder=\"openai\")\n"
        "    print((await agent.ainvoke(Query(text=\"What is RAG?\"))).output)\n"));
    m.future_annotations();
    m.from("typing", {"Any", "Optional", "Union"});
    m.from("quenlo.application.agents.rag_agent", {"RAGAgent"});
    m.from("quenlo.application.agents.rag_agent_builder", {"RAGAgentBuilder"});
    m.from("quenlo.application.factories", {"EmbedderFactory", "LLMFactory", "RerankerFactory", "VectorStoreFactory"});
    m.from("quenlo.application.graph.builder", {"GraphBuilder"});
    m.from("quenlo.application.graph.state", {"RAGState"});
    m.from("quenlo.application.pipeline.builder", {"PipelineBuilder"});
    m.from("quenlo.application.stages.generator", {"GeneratorStage"});
    m.from("quenlo.application.stages.reranker", {"RerankerStage"});
    m.from("quenlo.application.stages.retriever", {"RetrieverStage"});
    m.from("quenlo.domain.entities.config", {"AgentConfig", "OutputMode", "RetrievalConfig"});
    m.from("quenlo.domain.interfaces.embedder", {"BaseEmbedder"});
    m.from("quenlo.domain.interfaces.llm", {"BaseLLMProvider"});
    m.from("quenlo.domain.interfaces.reranker", {"BaseReranker"});
    m.from("quenlo.domain.interfaces.vector_store", {"VectorStoreAdapter"});
    m.from("quenlo.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"});
    m.from("quenlo.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"});
    m.from("quenlo.infrastructure.retrievers.vector_retriever", {"VectorRetriever"});
    // Imported for their registrations only.
    m.import_module("quenlo.infrastructure.llm_providers");
    m.import_module("quenlo.infrastructure.embedders");
    m.import_module("quenlo.infrastructure.vector_stores");
    m.import_module("quenlo.infrastructure.rerankers");
    m.import_module("quenlo.infrastructure.chunkers");

    m.klass("RAG")
        .doc("One-call construction of a ready RAGAgent, from names, instances or a configuration.\n"
             "SRP: convenient construction with sensible defaults. Does NOT own the agent or add\n"
             "behaviour: every step is delegated to the factories, builders and constructors.\n"
             "Pattern: Facade.")
        .classmethod("quickstart",
                     "(cls, store: Union[str, VectorStoreAdapter], llm: Union[str, BaseLLMProvider] = 'openai',"
                     " embedder: Union[str, BaseEmbedder] = 'openai', reranker: Union[str, BaseReranker, None] = None,"
                     " prompt: str = 'default-rag', top_k: int = 20, top_n: int = 5, score_threshold: float = 0.45,"
                     " **kwargs: Any) -> RAGAgent",
                     rt::bind(quickstart),
                     "Build a fully wired RAGAgent with sensible defaults.\n"
                     "\n"
                     "Strings are resolved through the AdapterRegistry; passing a built instance\n"
                     "bypasses resolution. Extra keyword arguments go to the LLM adapter's constructor.")
        .classmethod("from_config", "(cls, path_or_dict: Union[str, dict]) -> RAGAgent", rt::bind(from_config),
                     "Build a RAGAgent from a YAML file path or a config dict.")
        .classmethod("graph", "(cls) -> GraphBuilder", rt::bind(graph),
                     "Return a blank GraphBuilder for full graph API access.")
        .build();
    m.all({"RAG"});
});

}  // namespace quenlo
