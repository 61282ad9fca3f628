import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env_extra=None, timeout=60):
    """Runs `code` in a fresh interpreter and returns the finished process."""
    env = dict(os.environ)
    env.pop("CORVANE_LOG", None)
    if env_extra:
        env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        timeout=timeout,
    )


@pytest.fixture
def python():
    return run_python
