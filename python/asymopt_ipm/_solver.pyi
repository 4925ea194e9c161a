from typing import Any

DEFAULT_TOL: float
DEFAULT_MAX_ITER: int

def solve(*args: Any) -> tuple[int, int, int, float, float, float]: ...
def build_info() -> dict[str, Any]: ...
