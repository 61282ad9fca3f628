"""Config, Node and EventSub are immutable classes: no attribute of theirs can be set or deleted."""

import pytest

from corvane import Config, EventSub, Node

# Per class: attributes it has, of every sort (class methods, methods, static methods, getters,
# slots, the docstring), and one it does not have.
ATTRIBUTES = {
    Config: ["lan", "wan", "local", "replace", "preset", "__dir__", "__repr__", "__getattr__", "__doc__", "extra"],
    Node: ["start", "start_blocking", "members", "events", "close_blocking", "__doc__", "extra"],
    EventSub: ["try_next", "next", "next_blocking", "__doc__", "extra"],
}


def snapshot(cls):
    return {name: value for name, value in vars(cls).items()}


@pytest.mark.parametrize("cls", list(ATTRIBUTES), ids=lambda c: c.__name__)
def test_class_attributes_can_be_neither_set_nor_deleted(cls):
    before = snapshot(cls)
    for name in ATTRIBUTES[cls]:
        with pytest.raises(TypeError):
            setattr(cls, name, None)
        with pytest.raises(TypeError):
            delattr(cls, name)
    after = snapshot(cls)
    assert after.keys() == before.keys()
    assert all(after[name] is before[name] for name in before)
    assert not hasattr(cls, "extra")


def test_presets_survive_an_attempt_to_rebind_them():
    for name in ("lan", "wan", "local"):
        with pytest.raises(TypeError):
            setattr(Config, name, None)
    assert Config.lan(insecure_plaintext=True).preset == "lan"
    assert Config.wan(insecure_plaintext=True).preset == "wan"
    assert Config.local().preset == "local"
    assert Config.lan.__doc__ == "One datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."


def test_instances_keep_working():
    cfg = Config.local(name="imm-a", bind="127.0.0.1:0")
    assert cfg.replace(probe_interval=0.5).probe_interval == 0.5
    node = Node.start_blocking(cfg, timeout=30)
    try:
        sub = node.events()
        assert type(sub) is EventSub
        assert sub.try_next() is None
        assert [m[0] for m in node.members()] == ["imm-a"]
    finally:
        node.close_blocking(timeout=30)
    assert node.is_closed()
