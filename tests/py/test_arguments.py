import math

import pytest

import corvane._corvane as cv


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "route_to_python() missing 1 required positional argument: 'level'"),
        ((1, 2), {}, "route_to_python() takes 1 positional argument but 2 were given"),
        ((), {"lvl": 1}, "route_to_python() got an unexpected keyword argument 'lvl'"),
        ((1,), {"level": 1}, "route_to_python() got multiple values for argument 'level'"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        cv.route_to_python(*args, **kwargs)
    assert str(info.value) == message


def test_the_same_wording_as_a_python_function():
    def route_to_python(level):
        pass

    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"lvl": 1}), ((1,), {"level": 1})]:
        with pytest.raises(TypeError) as ours:
            cv.route_to_python(*args, **kwargs)
        with pytest.raises(TypeError) as theirs:
            route_to_python(*args, **kwargs)
        assert str(ours.value) == str(theirs.value).replace(
            "test_the_same_wording_as_a_python_function.<locals>.", ""
        )


def test_no_argument_functions_refuse_arguments():
    for fn in (cv.wire_version, cv.generate_key, cv.route_to_stderr, cv.drain_logs, cv.wait_logs):
        with pytest.raises(TypeError):
            fn(1)
        with pytest.raises(TypeError):
            fn(x=1)


@pytest.mark.parametrize("value", [1.5, "20", None, b"1", [1]])
def test_level_conversion_error_keeps_type_and_names_the_argument(value):
    cv.route_to_stderr()
    with pytest.raises(TypeError) as info:
        cv.route_to_python(value)
    assert any("level" in note for note in info.value.__notes__)
    # Nothing changed: the route is still stderr, so nothing is buffered.
    assert cv.drain_logs() == ([], 0)


def test_level_out_of_range_is_refused():
    with pytest.raises(OverflowError) as info:
        cv.route_to_python(2**63)
    assert any("level" in note for note in info.value.__notes__)


def test_level_accepts_keyword_bool_and_index():
    class Index:
        def __index__(self):
            return 20

    cv.route_to_python(level=20)
    cv.route_to_python(True)
    cv.route_to_python(Index())
    cv.route_to_python(-(2**63))
    cv.route_to_stderr()


@pytest.mark.parametrize("value", ["1", None, b"", object()])
def test_timeout_conversion_error_names_the_argument(value):
    with pytest.raises(TypeError) as info:
        cv.wait_logs_blocking(value)
    assert any("timeout" in note for note in info.value.__notes__)


def test_timeout_binding():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'timeout'"):
        cv.wait_logs_blocking()
    assert cv.wait_logs_blocking(timeout=0) in (True, False)
