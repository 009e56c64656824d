import subprocess
import sys
import textwrap


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_the_package_exports_both_rerankers_and_registers_their_keys_without_their_libraries():
    lines = run(
        """
        import sys
        import quenlo.infrastructure.rerankers as rr
        from quenlo.shared.registry import AdapterRegistry as A
        from quenlo.infrastructure.rerankers.cohere_reranker import CohereReranker
        from quenlo.infrastructure.rerankers.cross_encoder import CrossEncoderReranker
        print(rr.__all__, A.reranker().names())
        print(rr.CohereReranker is CohereReranker, rr.CrossEncoderReranker is CrossEncoderReranker)
        print(hasattr(rr, "NoOpReranker"), "quenlo.infrastructure.rerankers.noop_reranker" in sys.modules)
        A.reranker().create("cross-encoder").__class__
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("cohere", "sentence_transformers", "torch")))
        """
    )
    assert lines == [
        "['CohereReranker', 'CrossEncoderReranker'] ['cohere', 'cross-encoder']",
        "True True",
        "False False",
        "[]",
    ]


def test_import_order_is_cohere_first():
    # The package's body imports the Cohere module first: its key is registered first even when a
    # caller reaches the cross-encoder's module directly.
    lines = run(
        """
        import sys
        from quenlo.shared.registry import AdapterRegistry as A
        import quenlo.infrastructure.rerankers.cross_encoder
        print(A.reranker().names())
        """
    )
    assert lines == ["['cohere', 'cross-encoder']"]
