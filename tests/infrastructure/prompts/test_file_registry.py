import locale
import os
import sys
from pathlib import Path

import pytest
import yaml

from quenlo.domain.entities.prompt import PromptTemplate
from quenlo.infrastructure.prompts.file_registry import FilePromptRegistry
from quenlo.shared.errors import PromptError
from quenlo.shared.result import Err, Ok


def write(directory, name, text):
    path = Path(directory) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def prompt_file(name, template="T", variables=None):
    text = f"name: {name}\ntemplate: {template!r}\n"
    return text + (f"variables: {variables}\n" if variables is not None else "")


def test_construction_touches_nothing(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)  # PyYAML is not needed until the first get
    registry = FilePromptRegistry(str(tmp_path / "not-there"))
    assert vars(registry) == {"_directory": str(tmp_path / "not-there"), "_cache": {}, "_loaded": False}
    registry.register(PromptTemplate(name="r", template="x"))  # no load either
    assert registry._loaded is False and list(registry._cache) == ["r"]


def test_only_prompt_files_directly_inside_are_read(tmp_path):
    for name in ["a.yaml", "b.yml", "c.YAML", "d.Yml", "e.yaml.bak", "f.txt", "g", "sub/h.yaml"]:
        write(tmp_path, name, prompt_file(name))
    registry = FilePromptRegistry(str(tmp_path))
    assert isinstance(registry.get("a.yaml"), Ok)
    assert sorted(registry._cache) == ["a.yaml", "b.yml"]
    assert registry._loaded is True


@pytest.mark.parametrize(
    "text",
    ["- name: x\n- template: y\n", "just text\n", "", "name: skipped\n", "template: no name\n", "42\n", "~\n"],
)
def test_files_that_are_not_prompts_are_skipped_silently(tmp_path, text):
    write(tmp_path, "odd.yaml", text)
    write(tmp_path, "good.yaml", prompt_file("good"))
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("good") == Ok(PromptTemplate(name="good", template="T"))
    assert list(registry._cache) == ["good"]


@pytest.mark.parametrize(
    "text, expected",
    [
        (prompt_file("p", "Hello {who}", ["who"]), PromptTemplate(name="p", template="Hello {who}", variables=["who"])),
        (prompt_file("p", "Hello {who}"), PromptTemplate(name="p", template="Hello {who}", variables=[])),
        ("name: p\ntemplate: t\nvariables:\n", PromptTemplate(name="p", template="t", variables=None)),
        ("name: p\ntemplate: t\nother: ignored\n", PromptTemplate(name="p", template="t")),
        ("name: 12\ntemplate: [a, b]\n", PromptTemplate(name=12, template=["a", "b"])),  # values as parsed
    ],
)
def test_values_are_taken_as_the_parser_gives_them(tmp_path, text, expected):
    write(tmp_path, "p.yaml", text)
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get(expected.name) == Ok(expected)


def test_files_without_variables_get_a_list_each(tmp_path):
    write(tmp_path, "a.yaml", prompt_file("a"))
    write(tmp_path, "b.yaml", prompt_file("b"))
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("a").value.variables is not registry.get("b").value.variables


def test_a_missing_name_after_a_load_is_an_err_and_the_directory_is_read_once(tmp_path):
    registry = FilePromptRegistry(str(tmp_path))
    result = registry.get("nope")
    assert isinstance(result, Err) and type(result.error) is PromptError
    assert str(result.error) == f"Prompt 'nope' not found in directory '{tmp_path}'."
    write(tmp_path, "late.yaml", prompt_file("late"))
    assert isinstance(registry.get("late"), Err)  # loaded once: later files are not seen
    assert FilePromptRegistry(str(tmp_path)).get("late").value.name == "late"  # a new one sees them


def test_register_before_the_load_is_replaced_by_a_file_and_after_it_wins(tmp_path):
    write(tmp_path, "p.yaml", prompt_file("p", "from file"))
    early = FilePromptRegistry(str(tmp_path))
    early.register(PromptTemplate(name="p", template="registered"))
    assert early.get("p").value.template == "from file"
    late = FilePromptRegistry(str(tmp_path))
    late.get("p")
    late.register(PromptTemplate(name="p", template="registered"))
    assert late.get("p").value.template == "registered"


def test_a_missing_directory_raises_and_the_next_get_tries_again(tmp_path):
    directory = tmp_path / "prompts"
    registry = FilePromptRegistry(str(directory))
    with pytest.raises(FileNotFoundError):
        registry.get("p")
    write(directory, "p.yaml", prompt_file("p"))
    assert registry.get("p").value.name == "p"


@pytest.mark.parametrize(
    "make_bad, error",
    [
        (lambda d: write(d, "bad.yaml", "name: [unclosed\ntemplate: t\n"), yaml.YAMLError),
        (lambda d: write(d, "bad.yaml", "name: [a, b]\ntemplate: t\n"), TypeError),  # a list cannot be a key
        (lambda d: (Path(d) / "dir.yaml").mkdir(), IsADirectoryError),
    ],
)
def test_a_bad_entry_raises_from_get_keeps_what_was_stored_and_is_retried(tmp_path, make_bad, error):
    write(tmp_path, "good.yaml", prompt_file("good"))
    make_bad(tmp_path)
    registry = FilePromptRegistry(str(tmp_path))
    mine = PromptTemplate(name="mine", template="kept")
    registry.register(mine)
    with pytest.raises(error):
        registry.get("good")
    assert registry._loaded is False and registry._cache["mine"] is mine
    # fixed: the next get runs the whole load again
    for entry in os.listdir(tmp_path):
        if entry != "good.yaml":
            bad = tmp_path / entry
            bad.rmdir() if bad.is_dir() else bad.unlink()
    assert registry.get("good").value.name == "good" and registry.get("mine").value is mine


@pytest.mark.skipif(locale.getpreferredencoding(False).lower().replace("-", "") != "utf8",
                    reason="files are read in the platform's text encoding, which is not UTF-8 here")
def test_a_file_that_is_not_utf8_raises_from_get(tmp_path):
    write(tmp_path, "good.yaml", prompt_file("good"))
    (tmp_path / "latin.yaml").write_bytes(b"name: caf\xe9\ntemplate: t\n")
    registry = FilePromptRegistry(str(tmp_path))
    with pytest.raises(UnicodeDecodeError):
        registry.get("good")
    (tmp_path / "latin.yaml").write_bytes("name: café\ntemplate: t\n".encode())
    assert registry.get("café").value.template == "t"


def test_without_pyyaml_every_get_raises_until_it_can_be_imported(tmp_path, monkeypatch):
    write(tmp_path, "p.yaml", prompt_file("p"))
    registry = FilePromptRegistry(str(tmp_path))
    monkeypatch.setitem(sys.modules, "yaml", None)
    for _ in range(2):
        with pytest.raises(ImportError, match=r"^Install 'pyyaml' to use FilePromptRegistry\.$") as caught:
            registry.get("p")
        assert isinstance(caught.value.__cause__, ImportError)
    assert registry._cache == {}
    monkeypatch.setitem(sys.modules, "yaml", yaml)
    assert registry.get("p").value.name == "p"


def test_a_relative_directory_is_resolved_at_the_first_get(tmp_path, monkeypatch):
    write(tmp_path / "later", "prompts/p.yaml", prompt_file("p"))
    registry = FilePromptRegistry("prompts")
    monkeypatch.chdir(tmp_path / "later")
    assert registry.get("p").value.name == "p"
