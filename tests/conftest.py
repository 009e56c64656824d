"""Test-wide settings: async tests run on a real event loop (pytest-asyncio, auto mode)."""


def pytest_collection_modifyitems(session, config, items):
    # The bad-input sweep runs in processes of its own for minutes: start its phases now, so the
    # other tests run beside them on another core instead of after them.
    if config.option.collectonly:
        return
    for item in items:
        start_phase = getattr(item.module, "start_phase", None) if hasattr(item, "module") else None
        if start_phase is not None and item.name in ("test_bad_arguments_never_crash_or_hang",
                                                     "test_hostile_objects_never_crash_or_hang"):
            start_phase("bad" if "bad_arguments" in item.name else "hostile")
