"""The routing tests use the stage tests' port implementations (stage_ports)."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "stages"))
