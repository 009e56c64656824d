"""Test-wide settings: async tests run on a real event loop (pytest-asyncio, auto mode)."""
