import subprocess
import sys
import textwrap


def test_the_package_exports_and_registers_its_embedders_without_their_libraries():
    code = textwrap.dedent(
        """
        import sys
        for hidden in ("sentence_transformers", "torch", "transformers"):
            sys.modules[hidden] = None  # the package needs no model library
        import quenlo.infrastructure.embedders as embedders
        from quenlo.infrastructure.embedders import *
        from quenlo.infrastructure.embedders.sentence_transformer import SentenceTransformerEmbedder as own
        from quenlo.shared.registry import AdapterRegistry
        print(embedders.__all__, SentenceTransformerEmbedder is own)
        print(AdapterRegistry.embedder().names(), AdapterRegistry.embedder()._factories["sentence-transformer"] is own)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['SentenceTransformerEmbedder'] True", "['sentence-transformer'] True"]
