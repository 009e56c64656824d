"""The stage, pipeline and routing tests share their port implementations through stage_ports."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
