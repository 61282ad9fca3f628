"""The Config class: presets, field reads, repr, setters and whole-record checks."""

import base64
import datetime
import math
import re

import pytest

from corvane import Config, ConfigError, generate_key

KEY = generate_key()
KEY2 = generate_key()
KEYS_NEEDED = "are required unless insecure_plaintext is set, or local() binds loopback"

FIELDS = [
    "name", "bind", "advertise", "cluster", "seeds", "resolve_timeout", "meta", "key_ids",
    "insecure_plaintext", "probe_interval", "probe_timeout", "indirect_checks", "tcp_fallback_ping",
    "suspicion_mult", "suspicion_max_mult", "expected_confirmations", "awareness_max", "local_health",
    "nacks", "dynamic_suspicion", "buddy_system", "dead_reclaim", "gossip_interval", "gossip_nodes",
    "gossip_to_the_dead", "retransmit_mult", "push_pull_interval", "reconnect_interval",
    "rejoin_interval", "udp_max_payload", "max_stream_frame", "max_meta_bytes", "tcp_timeout",
    "tcp_header_timeout", "max_inbound_streams", "max_inbound_streams_per_ip",
    "max_inbound_bytes_per_ip", "join_retries", "max_members", "max_new_members_per_packet",
    "event_buffer", "runtime_threads",
]  # fmt: skip

# field: (lan, wan, local); the name is random and checked apart.
DEFAULTS = {
    "bind": ("0.0.0.0:7946", "0.0.0.0:7946", "127.0.0.1:7946"),
    "advertise": (None,) * 3,
    "cluster": ("default",) * 3,
    "seeds": ([],) * 3,
    "resolve_timeout": (30.0,) * 3,
    "meta": ({},) * 3,
    "key_ids": ([],) * 3,
    "insecure_plaintext": (False,) * 3,
    "probe_interval": (1.0, 5.0, 0.2),
    "probe_timeout": (0.5, 3.0, 0.1),
    "indirect_checks": (3,) * 3,
    "tcp_fallback_ping": (True, True, False),
    "suspicion_mult": (4, 6, 3),
    "suspicion_max_mult": (6,) * 3,
    "expected_confirmations": (3,) * 3,
    "awareness_max": (8,) * 3,
    "local_health": (True,) * 3,
    "nacks": (True,) * 3,
    "dynamic_suspicion": (True,) * 3,
    "buddy_system": (True,) * 3,
    "dead_reclaim": (30.0,) * 3,
    "gossip_interval": (0.2, 0.5, 0.2),
    "gossip_nodes": (3,) * 3,
    "gossip_to_the_dead": (30.0,) * 3,
    "retransmit_mult": (4,) * 3,
    "push_pull_interval": (30.0, 60.0, 15.0),
    "reconnect_interval": (30.0,) * 3,
    "rejoin_interval": (60.0,) * 3,
    "udp_max_payload": (1400,) * 3,
    "max_stream_frame": (8388608,) * 3,
    "max_meta_bytes": (512,) * 3,
    "tcp_timeout": (10.0,) * 3,
    "tcp_header_timeout": (1.0,) * 3,
    "max_inbound_streams": (64,) * 3,
    "max_inbound_streams_per_ip": (16,) * 3,
    "max_inbound_bytes_per_ip": (None,) * 3,
    "join_retries": (3,) * 3,
    "max_members": (8192,) * 3,
    "max_new_members_per_packet": (1024,) * 3,
    "event_buffer": (1024,) * 3,
    "runtime_threads": (1,) * 3,
}

PRESETS = ["lan", "wan", "local"]


def build(preset, **fields):
    """A config of `preset` that validates: lan and wan get a key unless told otherwise."""
    if preset != "local" and "keys" not in fields and "insecure_plaintext" not in fields:
        fields["keys"] = [KEY]
    return getattr(Config, preset)(**fields)


def config_error(excinfo):
    return excinfo.value.args


# --- presets, reads, repr, dir ---------------------------------------------------------------


@pytest.mark.parametrize("index,preset", list(enumerate(PRESETS)))
def test_preset_defaults(index, preset):
    cfg = getattr(Config, preset)(insecure_plaintext=True) if preset != "local" else Config.local()
    assert cfg.preset == preset
    assert set(DEFAULTS) | {"name"} == set(FIELDS)
    for field, values in DEFAULTS.items():
        expected = True if field == "insecure_plaintext" and preset != "local" else values[index]
        got = getattr(cfg, field)
        assert got == expected and type(got) is type(expected), field
    assert isinstance(cfg.name, str) and 1 <= len(cfg.name.encode()) <= 64


def test_plain_constructor_is_lan():
    cfg = Config(keys=[KEY])
    assert cfg.preset == "lan"
    assert repr(cfg).startswith("Config.lan(")


def test_presets_without_keys_need_them():
    for make in (Config, Config.lan, Config.wan):
        with pytest.raises(ConfigError) as e:
            make()
        assert config_error(e) == ("keys " + KEYS_NEEDED, "keys")
        assert isinstance(e.value, ValueError)


@pytest.mark.parametrize(
    "preset,bind,passes",
    [
        ("local", "127.0.0.1:7946", True),
        ("local", "127.0.0.2:7946", True),
        ("local", "[::1]:7946", True),
        ("local", "0.0.0.0:7946", False),
        ("local", "[::]:7946", False),
        ("local", "[::ffff:127.0.0.1]:7946", False),
        ("lan", "127.0.0.1:7946", False),
        ("wan", "127.0.0.1:7946", False),
    ],
)
def test_loopback_exemption(preset, bind, passes):
    make = getattr(Config, preset)
    if passes:
        assert make(bind=bind).key_ids == []
    else:
        with pytest.raises(ConfigError) as e:
            make(bind=bind)
        assert config_error(e) == ("keys " + KEYS_NEEDED, "keys")


def test_keys_fail_before_every_other_check():
    with pytest.raises(ConfigError) as e:
        Config.lan(name="", probe_interval=0, runtime_threads=0)
    assert e.value.args[1] == "keys"


def test_keys_and_insecure_plaintext_together_run_sealed():
    cfg = Config.lan(keys=[KEY], insecure_plaintext=True)
    assert len(cfg.key_ids) == 1 and cfg.insecure_plaintext is True


def test_dir_and_repr_follow_the_field_order():
    cfg = Config.local(name="web-1")
    listed = cfg.__dir__()
    assert listed == FIELDS + ["preset", "replace", "lan", "wan", "local"]
    assert listed is not cfg.__dir__()
    assert dir(cfg) == sorted(listed)
    assert repr(cfg) == "Config.local(name='web-1', bind='127.0.0.1:7946', cluster='default', seeds=[], key_ids=[])"
    changed = cfg.replace(probe_interval=0.5, meta={"b": "2", "a": "1"}, advertise="[::1]:80", seeds=["h.example:1"])
    assert repr(changed) == (
        "Config.local(name='web-1', bind='127.0.0.1:7946', advertise='[::1]:80', cluster='default', "
        "seeds=['h.example:1'], meta={'b': '2', 'a': '1'}, key_ids=[], probe_interval=0.5)"
    )


def test_repr_shows_only_what_differs_from_its_own_preset():
    assert "probe_interval" not in repr(Config.wan(keys=[KEY], probe_interval=5))
    # A wan probe_interval of 1 s would fail (its probe_timeout of 3 s is not below it), so the
    # timeout goes down with it.
    shown = repr(Config.wan(keys=[KEY], probe_interval=1, probe_timeout=0.5))
    assert "probe_interval=1.0, probe_timeout=0.5" in shown
    assert "insecure_plaintext=True" in repr(Config.wan(insecure_plaintext=True))
    with pytest.raises(ConfigError) as e:
        Config.wan(keys=[KEY], probe_interval=1)
    assert e.value.args[1] == "probe_timeout"
    assert re.fullmatch(r"key_ids=\['[0-9a-f]{8}'\]", repr(Config.wan(keys=[KEY])).split(", ")[4].rstrip(")"))


def test_reads_build_new_objects():
    cfg = Config.local(meta={"a": "1"}, seeds=["10.0.0.1:1"])
    m = cfg.meta
    m["b"] = "2"
    assert cfg.meta == {"a": "1"}
    cfg.seeds.append("x")
    assert cfg.seeds == ["10.0.0.1:1"]


def test_attribute_errors():
    cfg = Config.local()
    with pytest.raises(AttributeError) as e:
        cfg.keys
    assert str(e.value) == "keys are never readable from a config; read key_ids instead"
    with pytest.raises(AttributeError) as e:
        cfg.nope
    assert str(e.value) == 'Config has no field "nope"'
    with pytest.raises(AttributeError) as e:
        getattr(cfg, 'a"b\\c\n')
    assert str(e.value) == 'Config has no field "a\\"b\\\\c\\n"'
    assert cfg.__class__ is Config and callable(cfg.replace) and cfg.preset == "local"


def test_frozen_not_subclassable_identity_equality():
    cfg = Config.local(name="a")
    for attr, value in [("name", "b"), ("preset", "lan"), ("probe_interval", 2.0), ("new_attr", 1)]:
        with pytest.raises(AttributeError):
            setattr(cfg, attr, value)
    with pytest.raises(AttributeError):
        del cfg.name
    assert cfg.name == "a" and cfg.preset == "local"
    with pytest.raises(TypeError):

        class Sub(Config):
            pass

    copy = cfg.replace()
    assert copy is not cfg and copy != cfg and repr(copy) == repr(cfg)
    assert cfg == cfg
    assert hash(cfg) != hash(copy) or cfg is not copy
    assert Config.__module__ == "corvane"
    assert not hasattr(cfg, "__dict__")


def test_class_and_method_documentation():
    assert Config.__doc__.startswith("Settings for a cluster node, validated as a whole when built.\n\nPick a preset")
    assert Config.__text_signature__ == "(**fields)"
    assert Config.lan.__doc__ == "One datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."
    assert Config.replace.__text_signature__ == "($self, **fields)"
    assert Config.preset.__doc__ == 'The preset this config started from: `"lan"`, `"wan"` or `"local"`.'


def test_presets_are_class_methods_also_on_instances():
    cfg = Config.local()
    assert cfg.wan(insecure_plaintext=True).preset == "wan"
    with pytest.raises(TypeError):
        Config.local("x")
    with pytest.raises(TypeError):
        Config("x")
    with pytest.raises(TypeError):
        cfg.replace(1)


def test_replace_keeps_preset_and_is_validated():
    local = Config.local(name="n")
    changed = local.replace(probe_interval=0.5)
    assert changed.preset == "local" and changed.probe_interval == 0.5
    assert local.probe_interval == 0.2
    # The loopback exemption follows the preset through replace.
    with pytest.raises(ConfigError) as e:
        local.replace(bind="0.0.0.0:7946")
    assert e.value.args[1] == "keys"
    sealed = Config.wan(keys=[KEY, KEY2])
    copy = sealed.replace(name="other")
    assert copy.preset == "wan" and copy.key_ids == sealed.key_ids
    assert copy.replace(keys=None, insecure_plaintext=True).key_ids == []
    with pytest.raises(ConfigError):
        copy.replace(keys=None)


def test_name_none_gets_a_fresh_default():
    a, b = Config.local(name=None), Config.local(name=None)
    assert a.name and re.fullmatch(r".+-[0-9a-f]{6}", a.name)
    assert len({a.name, b.name, Config.local().name}) >= 2


# --- values the setters take ---------------------------------------------------------------


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize(
    "field,value,reads",
    [
        ("suspicion_mult", 4294967295, 4294967295),
        ("max_members", 2**64 - 1, 2**64 - 1),
        ("gossip_nodes", Index(7), 7),
        ("max_inbound_bytes_per_ip", 2**64 - 1, 2**64 - 1),
        ("max_inbound_bytes_per_ip", None, None),
        ("advertise", None, None),
        ("advertise", " 10.0.0.1:80 ", "10.0.0.1:80"),
        ("probe_interval", datetime.timedelta(milliseconds=250), 0.25),
        ("probe_interval", 0.25, 0.25),
        ("probe_interval", 1, 1.0),
        ("dead_reclaim", -0.0, 0.0),
        ("dead_reclaim", 1e-10, 0.0),
        ("dead_reclaim", 5e-324, 0.0),
        # 1/1024 s is 976562.5 ns exactly and 3/1024 s 2929687.5 ns: ties go to the even nanosecond.
        ("dead_reclaim", 1 / 1024, 0.000976562),
        ("dead_reclaim", 3 / 1024, 0.002929688),
        ("dead_reclaim", 1.4e-9, 1e-9),
        ("dead_reclaim", 0.9999999996, 1.0),
        ("tcp_header_timeout", 1e-9, 1e-9),
        ("seeds", ("10.0.0.1:7946", " db.example.:7946", "[::1]:1"), ["10.0.0.1:7946", "db.example:7946", "[::1]:1"]),
        ("seeds", (s for s in ["localhost:+80"]), ["localhost:80"]),
        ("seeds", None, []),
        ("meta", None, {}),
        ("meta", {"a": "", "b": "x"}, {"a": "", "b": "x"}),
        ("name", "a\x00b", "a\x00b"),
        ("cluster", "x" * 255, "x" * 255),
    ],
)
def test_accepted_values(field, value, reads):
    got = getattr(Config.local(**{field: value}), field)
    assert got == reads and type(got) is type(reads)


# field: (keyword, value, reads back). No preset holds any of these values (a flag, which the
# presets do not all agree on, is set against the base's value); every one passes validation.
UNUSED_VALUES = {
    "name": ("name", "renamed-node", "renamed-node"),
    "bind": ("bind", "127.0.0.2:7000", "127.0.0.2:7000"),
    "advertise": ("advertise", "10.1.2.3:7000", "10.1.2.3:7000"),
    "cluster": ("cluster", "other-cluster", "other-cluster"),
    "seeds": ("seeds", ["10.0.0.9:7946", "seed.example:80"], ["10.0.0.9:7946", "seed.example:80"]),
    "resolve_timeout": ("resolve_timeout", 12.5, 12.5),
    "meta": ("meta", {"zone": "b"}, {"zone": "b"}),
    "key_ids": ("keys", [KEY], None),  # one id, checked apart
    "insecure_plaintext": ("insecure_plaintext", True, True),
    "probe_interval": ("probe_interval", 0.3, 0.3),
    "probe_timeout": ("probe_timeout", 0.15, 0.15),
    "indirect_checks": ("indirect_checks", 5, 5),
    "tcp_fallback_ping": ("tcp_fallback_ping", True, True),
    "suspicion_mult": ("suspicion_mult", 5, 5),
    "suspicion_max_mult": ("suspicion_max_mult", 7, 7),
    "expected_confirmations": ("expected_confirmations", 2, 2),
    "awareness_max": ("awareness_max", 9, 9),
    "local_health": ("local_health", False, False),
    "nacks": ("nacks", False, False),
    "dynamic_suspicion": ("dynamic_suspicion", False, False),
    "buddy_system": ("buddy_system", False, False),
    "dead_reclaim": ("dead_reclaim", 41.0, 41.0),
    "gossip_interval": ("gossip_interval", 0.15, 0.15),
    "gossip_nodes": ("gossip_nodes", 5, 5),
    "gossip_to_the_dead": ("gossip_to_the_dead", 42.0, 42.0),
    "retransmit_mult": ("retransmit_mult", 5, 5),
    "push_pull_interval": ("push_pull_interval", 43.0, 43.0),
    "reconnect_interval": ("reconnect_interval", 44.0, 44.0),
    "rejoin_interval": ("rejoin_interval", 45.0, 45.0),
    "udp_max_payload": ("udp_max_payload", 1500, 1500),
    "max_stream_frame": ("max_stream_frame", 1048576, 1048576),
    "max_meta_bytes": ("max_meta_bytes", 256, 256),
    "tcp_timeout": ("tcp_timeout", 7.5, 7.5),
    "tcp_header_timeout": ("tcp_header_timeout", 2.5, 2.5),
    "max_inbound_streams": ("max_inbound_streams", 32, 32),
    "max_inbound_streams_per_ip": ("max_inbound_streams_per_ip", 8, 8),
    "max_inbound_bytes_per_ip": ("max_inbound_bytes_per_ip", 16777216, 16777216),
    "join_retries": ("join_retries", 5, 5),
    "max_members": ("max_members", 4096, 4096),
    "max_new_members_per_packet": ("max_new_members_per_packet", 512, 512),
    "event_buffer": ("event_buffer", 512, 512),
    "runtime_threads": ("runtime_threads", 2, 2),
}


def read_all(cfg):
    return {field: getattr(cfg, field) for field in FIELDS}


@pytest.mark.parametrize("field", FIELDS)
def test_each_field_is_set_alone(field):
    """A keyword writes its own field and no other, and that field reads back what was written."""
    assert list(UNUSED_VALUES) == FIELDS
    keyword, value, reads = UNUSED_VALUES[field]
    base = Config.local(name="base")
    if field in DEFAULTS and not isinstance(reads, bool) and reads is not None:
        assert reads not in DEFAULTS[field], f"{field}: a preset holds {reads!r}"
    before = read_all(base)
    after = read_all(base.replace(**{keyword: value}))
    if field == "key_ids":
        assert len(after[field]) == 1 and re.fullmatch(r"[0-9a-f]{8}", after[field][0])
    else:
        assert after[field] == reads and type(after[field]) is type(reads)
    changed = [f for f in FIELDS if after[f] != before[f] or type(after[f]) is not type(before[f])]
    assert changed == [field]


def test_key_list_forms():
    raw = base64.b64decode(KEY2)
    cfg = Config.lan(keys=[base64.b64decode(KEY), KEY2])
    assert cfg.key_ids == Config.lan(keys=(KEY, raw)).key_ids
    assert len(cfg.key_ids) == 2 and cfg.key_ids[0] != cfg.key_ids[1]
    assert all(re.fullmatch(r"[0-9a-f]{8}", k) for k in cfg.key_ids)
    assert Config.lan(keys=[KEY2]).key_ids == cfg.key_ids[1:]
    assert Config.lan(keys=[" " + KEY + "\n"]).key_ids == cfg.key_ids[:1]


NUM = "must be a non-negative integer"
DUR = "must be seconds as a non-negative float, or a timedelta"
FLAG = "must be True or False"
SEEDS = 'must be a list of "host:port" strings, each host an IP address or a DNS name'
KEYS = "must be a list of 32-byte keys, as bytes or base64 text"
META = "must be a mapping of str to str"
ADDR = 'must be "host:port" with an IP address'


class Items:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float")


class BadIndex:
    def __index__(self):
        raise RuntimeError("no index")


class BadTimedelta(datetime.timedelta):
    def total_seconds(self):
        raise RuntimeError("no seconds")


REFUSALS = [
    ("name", 5, "must be a string or None"),
    ("name", b"web", "must be a string or None"),
    ("name", "\ud800", "must be a string or None"),
    ("cluster", None, "must be a string"),
    ("bind", None, ADDR),
    ("bind", "db.example:7946", ADDR),
    ("bind", "1.2.3.4", ADDR),
    ("bind", "1.2.3.4:65536", ADDR),
    ("bind", "1.2.3.4:80\x00", ADDR),
    ("advertise", 80, ADDR + ", or None"),
    ("advertise", "localhost:80", ADDR + ", or None"),
    ("seeds", "10.0.0.1:7946", SEEDS),
    ("seeds", ["10.0.0.1:7946", "bad"], SEEDS),
    ("seeds", [b"10.0.0.1:7946"], SEEDS),
    ("seeds", ["\udcff:1"], SEEDS),
    ("seeds", ["a\x00b:1"], SEEDS),
    ("seeds", ["::1:7946"], SEEDS),
    ("seeds", ["db.example:65536"], SEEDS),
    ("seeds", 5, SEEDS),
    ("meta", {"a": 1}, META),
    ("meta", {1: "a"}, META),
    ("meta", {"a": "\udcff"}, META),
    ("meta", [("a", "b")], META),
    ("meta", Items([("a", "b", "c")]), META),
    ("meta", Items(5), META),
    ("keys", base64.b64decode(KEY), KEYS),
    ("keys", KEY, KEYS),
    ("keys", [b"x" * 31], KEYS),
    ("keys", [b"x" * 33], KEYS),
    ("keys", [bytearray(32)], KEYS),
    ("keys", [base64.b64encode(b"x" * 31).decode()], KEYS),
    ("keys", [7], KEYS),
    ("keys", 7, KEYS),
    ("insecure_plaintext", 1, FLAG),
    ("local_health", 1, FLAG),
    ("nacks", None, FLAG),
    ("buddy_system", "True", FLAG),
    ("runtime_threads", True, NUM),
    ("runtime_threads", -1, NUM),
    ("runtime_threads", 2**64, NUM),
    ("runtime_threads", 10**400, NUM),
    ("runtime_threads", 1.0, NUM),
    ("runtime_threads", "1", NUM),
    ("runtime_threads", None, NUM),
    ("runtime_threads", BadIndex(), NUM),
    ("suspicion_mult", 2**32, NUM),
    ("join_retries", False, NUM),
    ("max_inbound_bytes_per_ip", True, NUM + " or None"),
    ("max_inbound_bytes_per_ip", -1, NUM + " or None"),
    ("max_inbound_bytes_per_ip", 2**64, NUM + " or None"),
    ("probe_interval", -0.5, DUR),
    ("probe_interval", math.nan, DUR),
    ("probe_interval", math.inf, DUR),
    ("probe_interval", -math.inf, DUR),
    ("probe_interval", True, DUR),
    ("probe_interval", "1", DUR),
    ("probe_interval", None, DUR),
    ("probe_interval", datetime.timedelta(seconds=-1), DUR),
    ("dead_reclaim", 2.0**64, DUR),
    ("dead_reclaim", 2**64, DUR),
    ("dead_reclaim", 10**400, DUR),
    ("dead_reclaim", BadFloat(), DUR),
    ("dead_reclaim", BadTimedelta(seconds=1), DUR),
    ("dead_reclaim", -5e-324, DUR),
]


@pytest.mark.parametrize("field,value,reason", REFUSALS)
def test_setter_refusals(field, value, reason):
    before = Config.local(name="keep")
    with pytest.raises(ConfigError) as e:
        before.replace(**{field: value})
    assert config_error(e) == (field + " " + reason, field)
    assert e.value.field == field
    assert before.name == "keep"


@pytest.mark.parametrize("name", ["key_ids", "preset", "Name", "keys ", "nope", 'a"b'])
def test_unknown_keywords_are_type_errors(name):
    with pytest.raises(TypeError) as e:
        Config.local(**{name: 1})
    assert not isinstance(e.value, ConfigError)
    escaped = name.replace("\\", "\\\\").replace('"', '\\"')
    assert str(e.value) == f'unknown config field "{escaped}"'


def test_first_bad_keyword_is_reported():
    with pytest.raises(ConfigError) as e:
        Config.local(local_health=1, runtime_threads=True)
    assert e.value.args[1] == "local_health"
    with pytest.raises(TypeError):
        Config.local(nope=1, local_health=1)
    with pytest.raises(ConfigError) as e:
        Config.local(runtime_threads=True, nope=1)
    assert e.value.args[1] == "runtime_threads"


# --- whole-record checks ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "fields,field,reason",
    [
        ({"cluster": "x" * 256}, "cluster", "must be at most 255 bytes"),
        ({"probe_interval": 0}, "probe_interval", "must be positive"),
        ({"probe_interval": 1e-10}, "probe_interval", "must be positive"),
        ({"probe_timeout": 0.2}, "probe_timeout", "must be positive and below probe_interval"),
        ({"probe_timeout": 0}, "probe_timeout", "must be positive and below probe_interval"),
        ({"gossip_interval": 0.3}, "gossip_interval", "must be positive and at most probe_interval"),
        ({"suspicion_mult": 0}, "suspicion_mult", "must be positive"),
        ({"suspicion_max_mult": 0}, "suspicion_max_mult", "must be at least 1"),
        ({"expected_confirmations": 0}, "expected_confirmations", "must be positive"),
        ({"retransmit_mult": 0}, "retransmit_mult", "must be positive"),
        ({"tcp_timeout": 0}, "tcp_timeout", "must be positive"),
        ({"join_retries": 0}, "join_retries", "must be at least 1"),
        ({"max_members": 0}, "max_members", "must be positive"),
        ({"max_new_members_per_packet": 0}, "max_new_members_per_packet", "must be positive"),
        ({"name": ""}, "name", "must be 1 to 64 bytes"),
        ({"name": "x" * 65}, "name", "must be 1 to 64 bytes"),
        ({"name": "\u20ac" * 22}, "name", "must be 1 to 64 bytes"),
        ({"meta": {"": "x"}}, "meta", "keys must be non-empty"),
        ({"meta": Items([("a", "1"), ("a", "2")])}, "meta", "keys must be unique"),
        ({"max_meta_bytes": 0, "meta": {"a": ""}}, "meta", "must encode to at most max_meta_bytes"),
        ({"runtime_threads": 0}, "runtime_threads", "must be at least 1"),
        ({"max_inbound_streams": 0}, "max_inbound_streams", "must be at least 1"),
        ({"max_inbound_streams_per_ip": 0}, "max_inbound_streams_per_ip", "must be at least 1"),
        (
            {"max_inbound_bytes_per_ip": 8388611},
            "max_inbound_bytes_per_ip",
            "must hold one max_stream_frame frame and its 4-byte length prefix",
        ),
        (
            {"max_stream_frame": 2**64 - 1, "max_inbound_bytes_per_ip": 2**64 - 2},
            "max_inbound_bytes_per_ip",
            "must hold one max_stream_frame frame and its 4-byte length prefix",
        ),
        ({"tcp_header_timeout": 0}, "tcp_header_timeout", "must be positive"),
        ({"event_buffer": 0}, "event_buffer", "must be at least 1"),
    ],
)
def test_each_whole_record_check(fields, field, reason):
    with pytest.raises(ConfigError) as e:
        Config.local(**fields)
    assert config_error(e) == (field + " " + reason, field)


@pytest.mark.parametrize(
    "fields,field",
    [
        # Each pair: the earlier check wins over every later one.
        ({"cluster": "x" * 256, "probe_interval": 0, "name": ""}, "cluster"),
        ({"probe_interval": 0, "probe_timeout": 0}, "probe_interval"),
        ({"max_new_members_per_packet": 0, "udp_max_payload": 0}, "max_new_members_per_packet"),
        ({"udp_max_payload": 0, "name": ""}, "limits"),
        ({"name": "", "meta": {"": ""}}, "name"),
        ({"meta": {"": ""}, "runtime_threads": 0}, "meta"),
        ({"runtime_threads": 0, "max_inbound_streams": 0}, "runtime_threads"),
        ({"max_inbound_streams": 0, "max_inbound_streams_per_ip": 0}, "max_inbound_streams"),
        ({"max_inbound_streams_per_ip": 0, "max_inbound_bytes_per_ip": 0}, "max_inbound_streams_per_ip"),
        ({"max_inbound_bytes_per_ip": 0, "tcp_header_timeout": 0}, "max_inbound_bytes_per_ip"),
        ({"tcp_header_timeout": 0, "event_buffer": 0}, "tcp_header_timeout"),
    ],
)
def test_validation_order(fields, field):
    with pytest.raises(ConfigError) as e:
        Config.local(**fields)
    assert e.value.args[1] == field


def test_metadata_first_offending_pair_decides():
    # Too long before a later empty or repeated key.
    with pytest.raises(ConfigError) as e:
        Config.local(max_meta_bytes=3, meta=Items([("ab", "cd"), ("", ""), ("ab", "")]))
    assert e.value.args[0] == "meta must encode to at most max_meta_bytes"
    with pytest.raises(ConfigError) as e:
        Config.local(meta=Items([("a", "1"), ("a", "2"), ("", "")]))
    assert e.value.args[0] == "meta keys must be unique"


def meta_of_size(n):
    """One pair encoding to exactly n bytes (n >= 3): 1 + 1 + 1 + value, value shorter than 128."""
    assert 3 <= n <= 130
    return {"k": "v" * (n - 3)}


def test_metadata_size_boundary():
    assert Config.local(max_meta_bytes=100, meta=meta_of_size(100)).meta == meta_of_size(100)
    with pytest.raises(ConfigError) as e:
        Config.local(max_meta_bytes=100, meta=meta_of_size(101))
    assert e.value.args[0] == "meta must encode to at most max_meta_bytes"
    # 512 bytes: key "k", value of 508 bytes whose length takes a 2-byte varint.
    big = {"k": "v" * 508}
    assert Config.local(meta=big).meta == big
    with pytest.raises(ConfigError):
        Config.local(meta={"k": "v" * 509})
    assert Config.local(max_meta_bytes=0, meta={}).meta == {}


# The packet overhead is 12 bytes in plaintext and 48 sealed; two more hold the message count.
@pytest.mark.parametrize("sealed,overhead", [(False, 12), (True, 48)])
def test_size_limit_boundaries(sealed, overhead):
    extra = {"keys": [KEY]} if sealed else {}

    def check(**fields):
        try:
            Config.local(**fields, **extra)
        except ConfigError as e:
            return e.args
        return None

    limits = ("limits too small to hold the packet overhead", "limits")
    fit_udp = ("udp_max_payload must fit an Alive with max_meta_bytes of metadata beside a Ping", "udp_max_payload")
    fit_meta = (
        "max_meta_bytes must leave an Alive that fits a udp_max_payload datagram beside a Ping",
        "max_meta_bytes",
    )
    assert check(udp_max_payload=overhead + 2, max_meta_bytes=0) == limits
    assert check(udp_max_payload=overhead + 3, max_meta_bytes=0) == fit_udp
    # The largest metadata limit a 1400-byte datagram allows, then one more.
    largest = 1127 if not sealed else 1091
    assert check(max_meta_bytes=largest) is None
    assert check(max_meta_bytes=largest + 1) == fit_meta
    # Below 1400 bytes the datagram limit is named instead.
    assert check(udp_max_payload=1399, max_meta_bytes=largest) == fit_udp
    smallest = 271 if not sealed else 307
    assert check(udp_max_payload=smallest, max_meta_bytes=0) is None
    assert check(udp_max_payload=smallest - 1, max_meta_bytes=0) == fit_udp


def test_boundaries_that_pass():
    Config.local(name="x" * 64)
    Config.local(name="\u20ac" * 21)
    Config.local(max_inbound_bytes_per_ip=8388612)
    Config.local(max_stream_frame=2**64 - 1, max_inbound_bytes_per_ip=2**64 - 1)
    Config.local(tcp_header_timeout=1e-9)
    Config.local(probe_interval=0.2, gossip_interval=0.2, probe_timeout=0.199999999)


def test_building_never_logs_the_plaintext_warning():
    import corvane._corvane as cv

    cv.drain_logs()
    cv.route_to_python(1)
    try:
        cfg = Config.lan(insecure_plaintext=True)
        cfg.replace(name="x")
        Config.wan(insecure_plaintext=True)
        with pytest.raises(ConfigError):
            Config.lan(insecure_plaintext=True, name="")
        records, dropped = cv.drain_logs()
    finally:
        cv.route_to_stderr()
    assert [r for r in records if r[1] == "_corvane::config"] == [] and dropped == 0
