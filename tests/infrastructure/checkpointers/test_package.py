import subprocess
import sys
import textwrap

import pytest

from quenlo.domain.interfaces.graph import BaseCheckpointer
from quenlo.domain.interfaces.prompt_registry import BasePromptRegistry
from quenlo.infrastructure.checkpointers import InMemoryCheckpointer, SqliteCheckpointer
from quenlo.infrastructure.prompts import FilePromptRegistry, InMemoryPromptRegistry


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_importing_one_module_imports_its_package_in_order_without_optional_libraries():
    lines = run(
        """
        import sys
        sys.modules["yaml"] = sys.modules["redis"] = sys.modules["langsmith"] = None  # not installed
        import quenlo.infrastructure.checkpointers.memory
        import quenlo.infrastructure.prompts.file_registry
        from quenlo.infrastructure.checkpointers import SqliteCheckpointer
        import quenlo.infrastructure.checkpointers as cp, quenlo.infrastructure.prompts as pr
        # in the order the imports completed: a package after the modules its body imports
        loaded = [n for n in sys.modules if n.startswith(("quenlo.infrastructure.checkpointers",
                                                          "quenlo.infrastructure.prompts"))]
        print(loaded)
        print(cp.__all__, pr.__all__, cp.__doc__, pr.__doc__)
        print(cp.SqliteCheckpointer.__module__, pr.FilePromptRegistry.__module__)
        """
    )
    assert lines == [
        "['quenlo.infrastructure.checkpointers.memory', 'quenlo.infrastructure.checkpointers.sqlite', "
        "'quenlo.infrastructure.checkpointers.redis', 'quenlo.infrastructure.checkpointers', "
        "'quenlo.infrastructure.prompts.in_memory_registry', 'quenlo.infrastructure.prompts.file_registry', "
        "'quenlo.infrastructure.prompts.langsmith_registry', 'quenlo.infrastructure.prompts']",
        "['InMemoryCheckpointer', 'SqliteCheckpointer', 'RedisCheckpointer'] "
        "['InMemoryPromptRegistry', 'FilePromptRegistry', 'LangSmithPromptRegistry'] None None",
        "quenlo.infrastructure.checkpointers.sqlite quenlo.infrastructure.prompts.file_registry",
    ]


@pytest.mark.parametrize(
    "make, port, other",
    [
        (InMemoryCheckpointer, BaseCheckpointer, BasePromptRegistry),
        (lambda: SqliteCheckpointer(":memory:"), BaseCheckpointer, BasePromptRegistry),
        (InMemoryPromptRegistry, BasePromptRegistry, BaseCheckpointer),
        (lambda: FilePromptRegistry("prompts"), BasePromptRegistry, BaseCheckpointer),
    ],
)
def test_each_meets_its_structural_port_without_deriving_from_it(make, port, other):
    instance = make()
    assert isinstance(instance, port) and issubclass(type(instance), port)
    assert not isinstance(instance, other)
    assert type(instance).__mro__ == (type(instance), object)
