import importlib
import subprocess
import sys

import quenlo.application.graph as graph

EXPORTS = ["GraphBuilder", "CompiledGraph", "overwrite", "append", "extend", "merge_dict", "add_messages", "Edge",
           "ConditionalEdge", "node", "START", "END", "RAGState", "IndexingContext", "merge_state"]


def test_exports_are_the_defining_modules_objects():
    # `node` the package attribute is the decorator, so the modules are taken from their paths
    builder, channels, compiled, edges, node, state = (
        importlib.import_module(f"quenlo.application.graph.{m}")
        for m in ("builder", "channels", "compiled", "edges", "node", "state"))

    assert graph.__all__ == EXPORTS and graph.__doc__ is None
    homes = {"GraphBuilder": builder, "CompiledGraph": compiled, "Edge": edges, "ConditionalEdge": edges,
             "node": node, "START": node, "END": node, "RAGState": state, "IndexingContext": state,
             "merge_state": state}
    for name in EXPORTS:
        assert getattr(graph, name) is getattr(homes.get(name, channels), name)
    assert not hasattr(graph, "Router") and hasattr(edges, "Router")
    namespace = {}
    exec("from quenlo.application.graph import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPORTS)


def test_importing_one_module_loads_the_engine():
    code = ("import sys, quenlo.application.graph.state\n"
            "pkg = sys.modules['quenlo.application.graph']\n"
            "print(pkg.GraphBuilder.__name__, pkg.CompiledGraph.__name__, "
            "sorted(m for m in sys.modules if m.startswith('quenlo.application.graph.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out[:2] == ["GraphBuilder", "CompiledGraph"]
    assert len(out) == 8
