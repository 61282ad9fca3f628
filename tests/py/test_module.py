import base64
import importlib
import inspect
import sys

import pytest

import corvane
import corvane._corvane as cv

FUNCTIONS = [
    "wire_version",
    "generate_key",
    "route_to_python",
    "route_to_stderr",
    "drain_logs",
    "wait_logs",
    "wait_logs_blocking",
]
CLASSES = ["Config", "Node", "EventSub"]


def test_all_lists_the_names_in_order():
    # The classes come first, in their order, as each is built.
    classes = [c for c in CLASSES if hasattr(cv, c)]
    assert classes == CLASSES[: len(classes)]
    assert cv.__all__ == classes + FUNCTIONS + ["__version__"]
    for name in cv.__all__:
        assert hasattr(cv, name)


def test_module_identity():
    assert cv.__name__ == "corvane._corvane"
    assert cv.__doc__ == ""


def test_version():
    assert cv.__version__ == "0.3.0"
    assert corvane.__version__ == "0.3.0"


def test_wire_version():
    assert cv.wire_version() == 1
    with pytest.raises(TypeError):
        cv.wire_version(1)


def test_generate_key():
    keys = {cv.generate_key() for _ in range(20)}
    assert len(keys) == 20
    for k in keys:
        assert isinstance(k, str)
        assert len(k) == 44 and k.endswith("=")
        assert len(base64.b64decode(k, validate=True)) == 32


@pytest.mark.parametrize(
    "name, signature, first_line",
    [
        ("wire_version", "()", "Wire format version spoken by this build."),
        (
            "generate_key",
            "()",
            "A new random 32-byte key from the OS's secure random source, as padded base64.",
        ),
        ("route_to_python", "(level)", "Sends logs at `level` and above to the buffer instead of stderr."),
        ("route_to_stderr", "()", "Sends logs back to stderr at the `CORVANE_LOG` level."),
        (
            "drain_logs",
            "()",
            "Takes every buffered record as `(level, target, message)`, and how many were dropped since",
        ),
        ("wait_logs", "()", "Resolves once a record is buffered."),
        (
            "wait_logs_blocking",
            "(timeout)",
            "Blocks up to `timeout` seconds, with the GIL released, until a record is buffered; `True`",
        ),
    ],
)
def test_docstrings_and_signatures(name, signature, first_line):
    fn = getattr(cv, name)
    assert fn.__name__ == name
    assert fn.__module__ == "corvane._corvane"
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__.splitlines()[0] == first_line


def test_drain_logs_docstring_second_line():
    assert cv.drain_logs.__doc__.splitlines()[1] == "the last call because the buffer was full."
    assert cv.wait_logs_blocking.__doc__.splitlines()[1] == "if one is."


def test_package_exports_the_error_classes():
    from corvane import _errors

    for name in ["CorvaneError", "CorvaneClosed", "KeyringError", "JoinError", "MetaTooLarge", "ConfigError"]:
        assert isinstance(getattr(_errors, name), type)
        assert getattr(corvane, name) is getattr(_errors, name)
    assert issubclass(_errors.ConfigError, ValueError)
    e = _errors.ConfigError("name must be 1 to 64 bytes", "name")
    assert e.args == ("name must be 1 to 64 bytes", "name")
    assert _errors.CorvaneClosed("the cluster is closed").args == ("the cluster is closed",)


def test_importing_again_rebuilds_the_module(python):
    proc = python(
        """
        import sys
        import corvane._corvane as first
        del sys.modules["corvane._corvane"]
        import importlib
        second = importlib.import_module("corvane._corvane")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.wire_version() == 1
        second.route_to_python(0)
        first.route_to_stderr()
        print("ok")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().strip() == "ok"
