import subprocess
import sys
import textwrap


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_the_cache_package_is_not_imported_at_start_up_and_registers_nothing():
    lines = run(
        """
        import sys
        import quenlo
        from quenlo.shared.registry import AdapterRegistry as A

        def keys():
            return {c: A.__dict__["_" + c]._factories.copy() for c in
                    ("llm", "embedder", "vector_store", "reranker", "chunker", "retriever")}

        print(sorted(m for m in sys.modules if m.startswith("quenlo.infrastructure.cache")))
        before = keys()
        import quenlo.infrastructure.cache as cache
        print(keys() == before)
        print(cache.__all__)
        from quenlo.infrastructure.cache.cached_embedder import CachedEmbedder
        from quenlo.infrastructure.cache.cached_prompt_registry import CachedPromptRegistry
        print(cache.CachedEmbedder is CachedEmbedder, cache.CachedPromptRegistry is CachedPromptRegistry)
        scope = {}
        exec("from quenlo.infrastructure.cache import *", scope)
        print(sorted(k for k in scope if k != "__builtins__"))
        print(cache.__doc__)
        """
    )
    assert lines == [
        "[]",
        "True",
        "['CachedEmbedder', 'CachedPromptRegistry']",
        "True True",
        "['CachedEmbedder', 'CachedPromptRegistry']",
        "None",
    ]
