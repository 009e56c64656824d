"""The graph tests share their nodes, routers, recorder and checkpointer through graph_helpers."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
