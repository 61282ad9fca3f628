"""Any value for any Config field gives a ConfigError or is taken: never a crash, a
SystemError or a leaked reference; exceptions raised by the caller's own iterables pass through."""

import datetime
import gc
import math
import sys

import pytest

from corvane import Config, ConfigError, generate_key

FIELDS = [f for f in Config.local().__dir__()[:42] if f != "key_ids"] + ["keys"]


class Boom(Exception):
    pass


def raising_after(first, exc):
    def gen():
        yield first
        raise exc

    return gen()


class IterRaises:
    def __iter__(self):
        raise Boom("no iter")


class ItemsRaises:
    def items(self):
        raise Boom("no items")


class ItemsIterRaises:
    def items(self):
        return raising_after(("a", "b"), Boom("midway"))


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class WeirdEq:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


ODD_VALUES = [
    None, True, False, 0, -1, 2**63, 2**64, -(2**64), 10**1000, 0.0, -0.0, 5e-324, -5e-324, 1e308,
    math.nan, -math.nan, math.inf, -math.inf, "", "\x00", "a\x00b", "\ud800", "\udcff:1", "x" * 100000,
    b"", b"x" * 32, bytearray(32), memoryview(b"x" * 32), [], (), {}, set(), [None], [1], ["\ud800"],
    {"a": None}, {None: "a"}, {"\ud800": "a"}, object(), object, Config, IterRaises(), ItemsRaises(),
    ItemsIterRaises(), StrSub("10.0.0.1:1"), IntSub(5), FloatSub(0.05), WeirdEq(),
    datetime.timedelta(days=-1), datetime.timedelta(days=999999999), datetime.timedelta(microseconds=1),
    datetime.datetime(2020, 1, 1), complex(1, 1), Ellipsis, NotImplemented,
]  # fmt: skip


@pytest.mark.parametrize("field", FIELDS)
def test_every_field_takes_any_value_without_crashing(field):
    for value in ODD_VALUES:
        try:
            cfg = Config.local(**{field: value})
        except ConfigError as e:
            assert len(e.args) == 2 and e.args[0].startswith(e.args[1] + " "), (field, value)
        except Exception as e:  # noqa: BLE001
            raise AssertionError(f"{field}={value!r} raised {type(e).__name__}: {e}") from e
        else:
            if field != "keys":
                getattr(cfg, field)
            repr(cfg)


@pytest.mark.parametrize(
    "field,first",
    [("seeds", "10.0.0.1:7946"), ("keys", generate_key())],
)
@pytest.mark.parametrize("exc", [Boom("midway"), KeyboardInterrupt(), StopAsyncIteration()])
def test_iterable_raising_midway_passes_through(field, first, exc):
    with pytest.raises(type(exc)) as e:
        Config.local(**{field: raising_after(first, exc)})
    assert e.value is exc


@pytest.mark.parametrize("field", ["seeds", "keys"])
def test_iterable_that_cannot_start_is_refused(field):
    with pytest.raises(ConfigError) as e:
        Config.local(**{field: IterRaises()})
    assert e.value.args[1] == field


def test_errors_inside_conversions_become_config_errors():
    class IndexRaises:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(ConfigError) as e:
        Config.local(meta=ItemsIterRaises())
    assert e.value.args == ("meta must be a mapping of str to str", "meta")
    with pytest.raises(ConfigError):
        Config.local(meta=ItemsRaises())
    with pytest.raises(ConfigError) as e:
        Config.local(event_buffer=IndexRaises())
    assert e.value.args[1] == "event_buffer"


def test_surrogate_names_in_keywords_and_attributes():
    with pytest.raises(TypeError) as e:
        Config.local(**{"\ud800": 1})
    assert str(e.value).startswith("unknown config field ")
    with pytest.raises(AttributeError) as e:
        getattr(Config.local(), "\ud800")
    assert str(e.value).startswith("Config has no field ")


class Tracked:
    """A value that no setter accepts: every conversion path fails on it."""

    def __float__(self):
        raise ValueError("no")

    def __index__(self):
        raise ValueError("no")


REFUSED = [
    ("runtime_threads", 2**70),
    ("runtime_threads", Tracked()),
    ("probe_interval", Tracked()),
    ("probe_interval", datetime.timedelta(days=-3)),
    ("seeds", ["10.0.0.1:1", "bad seed"]),
    ("seeds", "10.0.0.1:1"),
    ("meta", {"a": 1}),
    ("meta", {"": "x"}),
    ("keys", [b"x" * 31]),
    ("bind", "db.example:1"),
    ("name", b"x"),
    ("name", ""),
    ("local_health", 1),
    ("nope", Tracked()),
]


@pytest.mark.parametrize("field,value", REFUSED)
def test_refused_values_leak_no_reference(field, value):
    items = list(value) if isinstance(value, list) else []
    before = sys.getrefcount(value)
    item_counts = [sys.getrefcount(i) for i in items]
    for _ in range(100):
        with pytest.raises((ConfigError, TypeError)):
            Config.local(**{field: value})
    gc.collect()
    assert sys.getrefcount(value) == before
    assert [sys.getrefcount(i) for i in items] == item_counts


def test_accepted_values_leak_no_reference():
    seed = "10.0.0.1:1"
    seeds = [seed]
    meta = {"k": "v"}
    counts = [sys.getrefcount(o) for o in (seed, seeds, meta)]
    for _ in range(100):
        cfg = Config.local(seeds=seeds, meta=meta)
        repr(cfg)
        cfg.seeds, cfg.meta, cfg.__dir__(), cfg.key_ids
        del cfg
    assert [sys.getrefcount(o) for o in (seed, seeds, meta)] == counts


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_configs_are_released():
    # The records live outside Python's allocator, so the process's resident size is watched:
    # a record kept per config would grow it by tens of megabytes here.
    key = generate_key()

    def churn(n):
        for _ in range(n):
            c = Config.wan(keys=[key], seeds=["10.0.0.1:1"], meta={"a": "b" * 200}, cluster="c" * 200)
            c.replace(name="x")
            try:
                c.replace(meta={"": ""})
            except ConfigError:
                pass

    churn(2000)
    gc.collect()
    before = rss_bytes()
    churn(20000)
    gc.collect()
    assert rss_bytes() - before < 8_000_000
