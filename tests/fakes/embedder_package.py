"""Lets tests import the embedder modules directly, whatever this build's embedders package holds.

The package `quenlo.infrastructure.embedders` imports every embedder module of the family, some of
which may live elsewhere; where this build has no body for the package, a bare package stands in
for it, so that the import finder can still reach the modules themselves.
"""

import importlib
import sys
import types


def reach_embedder_modules() -> None:
    try:
        importlib.import_module("quenlo.infrastructure.embedders")
    except ModuleNotFoundError as missing:
        if missing.name != "quenlo.infrastructure.embedders":
            raise
        import quenlo.infrastructure

        package = types.ModuleType("quenlo.infrastructure.embedders")
        package.__path__ = []
        sys.modules[package.__name__] = package
        quenlo.infrastructure.embedders = package
