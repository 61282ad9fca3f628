// Config fields between Python and the record: each keyword converted and
// stored through its field's slot, each field read back as a new object.
#include "py/config_fields.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/seed_text.hpp"
#include "net/sockets.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/text.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

using net::ConfigField;
using net::FieldKind;
using net::FieldSlot;

// Keys are matched by this name in set_fields before the field table is looked up, and the same
// name is used in their refusals.
constexpr std::string_view kKeysField = "keys";

// Reports a refused value; whatever Python error led to it is dropped.
bool refuse(std::string_view field, FieldKind kind) {
    // Clearing first lets the ConfigError replace, for example, the TypeError from PyNumber_Index
    // or the OverflowError from a negative count. The false result lets each store overload return
    // this call directly.
    PyErr_Clear();
    set_config_error(field, net::refusal_reason(kind));
    return false;
}

// An exact type test, so only True and False count: Flag refuses 1, and the counts refuse True
// even though it is an int.
bool is_bool(PyObject* v) noexcept { return Py_TYPE(v) == &PyBool_Type; }

// An integer 0..max through __index__; bool is refused by the caller.
std::optional<std::uint64_t> unsigned_int(PyObject* v, std::uint64_t max) {
    // PyNumber_Index accepts ints and objects with __index__ but not floats, so 3.0 gives nullopt.
    Ref index(PyNumber_Index(v));
    if (!index) return std::nullopt;
    const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
    // A negative value raises OverflowError here, so -3 gives nullopt. The PyErr_Occurred test
    // tells a real 2^64-1 apart from the error sentinel.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    // For SmallCount, max is 2^32-1: 4294967295 passes and 4294967296 gives nullopt, with no
    // Python error set.
    if (n > max) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// A field's name as text, for messages: keyword names that are not UTF-8
// (lone surrogates) are shown with backslash escapes.
std::string name_text(PyObject* name) {
    if (auto t = str_text(name)) return *t;
    // A key that is not a str cannot be escaped, so it is shown as "?".
    Ref escaped(PyUnicode_Check(name) ? PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace") : nullptr);
    if (!escaped) {
        PyErr_Clear();
        return "?";
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(escaped.get(), &data, &len) != 0) {
        PyErr_Clear();
        return "?";
    }
    return std::string(data, static_cast<std::size_t>(len));
}

// Items of an iterable that is not a str (nor bytes, for keys), each
// converted by `item`. None with the field's ConfigError for a bad value;
// an exception raised by the iteration itself passes through unchanged.
template <class T, class Item>
std::optional<std::vector<T>> iterate_items(PyObject* value, std::string_view field, FieldKind kind, Item&& item,
                                            bool* raised) {
    *raised = false;
    // A value that cannot be iterated at all gets the field's ConfigError, not the iteration
    // TypeError.
    Ref iter(PyObject_GetIter(value));
    if (!iter) {
        refuse(field, kind);
        return std::nullopt;
    }
    std::vector<T> out;
    for (;;) {
        // PyIter_Next returns null both at the end and on error; the check after the loop tells
        // the two apart.
        Ref next(PyIter_Next(iter.get()));
        if (!next) break;
        // One bad item refuses the whole value. Any error the item's conversion set is cleared by
        // refuse.
        std::optional<T> converted = item(next.get());
        if (!converted) {
            refuse(field, kind);
            return std::nullopt;
        }
        out.push_back(std::move(*converted));
    }
    // The iterator itself raised: its exception stays set instead of being replaced by a
    // ConfigError.
    if (PyErr_Occurred()) {
        *raised = true;
        return std::nullopt;
    }
    return out;
}

bool set_keys(net::Config& c, PyObject* v) {
    if (v == Py_None) {
        // None empties the key list; it does not keep the old keys.
        c.keys = net::KeyList{};
        return true;
    }
    // A str or bytes is iterable but refused as a whole, so it is never split into characters or
    // byte values.
    if (PyUnicode_Check(v) || PyBytes_Check(v)) return refuse(kKeysField, FieldKind::Keys);
    bool raised = false;
    auto keys = iterate_items<proto::Key>(v, kKeysField, FieldKind::Keys, extract_key, &raised);
    if (!keys) return false;
    // The record is only assigned after every key converts, so a refused list leaves the previous
    // keys in place.
    c.keys = net::KeyList(std::move(*keys));
    return true;
}

// Refuses a keyword that names no field that can be written.
bool unknown_field(std::string_view name) {
    // A TypeError, as Python raises for an unexpected keyword, with the name quoted.
    const std::string message = "unknown config field " + py::quoted(name);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

// Stores `v` in the field of `slot`, one overload per kind: a kind left out
// does not compile.
bool store(net::Config& c, const FieldSlot<FieldKind::Name>& slot, std::string_view field, PyObject* v) {
    if (v == Py_None) {
        // For a name, None restores the default node name rather than an empty text.
        slot.of(c) = net::default_node_name();
        return true;
    }
    auto t = str_text(v);
    if (!t) return refuse(field, slot.kind);
    slot.of(c) = std::move(*t);
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Text>& slot, std::string_view field, PyObject* v) {
    // Unlike Name, None gets no special case here and goes straight to str_text.
    auto t = str_text(v);
    if (!t) return refuse(field, slot.kind);
    slot.of(c) = std::move(*t);
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Address>& slot, std::string_view field, PyObject* v) {
    auto a = parse_socket_addr(v);
    if (!a) return refuse(field, slot.kind);
    slot.of(c) = *a;
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::OptionalAddress>& slot, std::string_view field, PyObject* v) {
    if (v == Py_None) {
        slot.of(c).reset();
        return true;
    }
    auto a = parse_socket_addr(v);
    if (!a) return refuse(field, slot.kind);
    slot.of(c) = *a;
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Seeds>& slot, std::string_view field, PyObject* v) {
    if (v == Py_None) {
        slot.of(c).clear();
        return true;
    }
    // Only str is refused up front; bytes go on to iteration, where each item must still pass
    // str_text.
    if (PyUnicode_Check(v)) return refuse(field, slot.kind);
    bool raised = false;
    auto seeds = iterate_items<net::Seed>(
        v, field, slot.kind,
        [](PyObject* item) -> std::optional<net::Seed> {
            auto t = str_text(item);
            if (!t) return std::nullopt;
            // Each item must be text that net::parse_seed accepts.
            return net::parse_seed(*t);
        },
        &raised);
    if (!seeds) return false;
    slot.of(c) = std::move(*seeds);
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Mapping>& slot, std::string_view field, PyObject* v) {
    if (v == Py_None) {
        slot.of(c).clear();
        return true;
    }
    auto pairs = extract_str_mapping(v);
    if (!pairs) return refuse(field, slot.kind);
    slot.of(c) = std::move(*pairs);
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Flag>& slot, std::string_view field, PyObject* v) {
    if (!is_bool(v)) return refuse(field, slot.kind);
    // is_bool has ensured v is one of the two singletons, so comparing the pointer is enough.
    slot.of(c) = v == Py_True;
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Count>& slot, std::string_view field, PyObject* v) {
    // Checked before unsigned_int because True would index to 1 and be stored as a count.
    if (is_bool(v)) return refuse(field, slot.kind);
    auto n = unsigned_int(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return refuse(field, slot.kind);
    slot.of(c) = *n;
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::SmallCount>& slot, std::string_view field, PyObject* v) {
    if (is_bool(v)) return refuse(field, slot.kind);
    auto n = unsigned_int(v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return refuse(field, slot.kind);
    // The uint32 bound in unsigned_int keeps this narrowing lossless.
    slot.of(c) = static_cast<std::uint32_t>(*n);
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::OptionalCount>& slot, std::string_view field, PyObject* v) {
    if (v == Py_None) {
        slot.of(c).reset();
        return true;
    }
    if (is_bool(v)) return refuse(field, slot.kind);
    auto n = unsigned_int(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return refuse(field, slot.kind);
    slot.of(c) = *n;
    return true;
}

bool store(net::Config& c, const FieldSlot<FieldKind::Duration>& slot, std::string_view field, PyObject* v) {
    auto d = extract_seconds(v);
    if (!d) return refuse(field, slot.kind);
    slot.of(c) = *d;
    return true;
}

// key_ids is only ever read; as a keyword it names no field.
bool store(net::Config&, const FieldSlot<FieldKind::Derived>&, std::string_view field, PyObject*) {
    // Reaching a Derived slot through a keyword is reported exactly like a name that matches no
    // field.
    return unknown_field(field);
}

std::string seed_text(const net::Seed& seed) {
    // An address seed prints itself; a host seed is joined as host:port, for example "node1" and
    // 7000 give "node1:7000".
    if (const auto* addr = std::get_if<proto::SocketAddress>(&seed)) return addr->to_string();
    const auto& host = std::get<net::HostSeed>(seed);
    return host.host + ":" + std::to_string(host.port);
}

Ref text_list(const std::vector<std::string>& items) {
    // If a later item fails, the partly filled list is released by its Ref and the error from
    // strict_text stays set.
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
        Ref t = strict_text(items[i]);
        if (!t) return {};
        // PyList_SetItem steals the reference, hence release rather than get.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list;
}

Ref address_text(const proto::SocketAddress& a) { return strict_text(a.to_string()); }

Ref count(std::uint64_t n) { return Ref(PyLong_FromUnsignedLongLong(n)); }

// A field's value as a new Python object, one overload per kind, as for
// store.
Ref read(const net::Config& c, const FieldSlot<FieldKind::Name>& slot) { return strict_text(slot.of(c)); }

Ref read(const net::Config& c, const FieldSlot<FieldKind::Text>& slot) { return strict_text(slot.of(c)); }

Ref read(const net::Config& c, const FieldSlot<FieldKind::Address>& slot) { return address_text(slot.of(c)); }

Ref read(const net::Config& c, const FieldSlot<FieldKind::OptionalAddress>& slot) {
    const auto& a = slot.of(c);
    // An absent address reads back as None, matching the None that store accepts.
    if (!a) return Ref::borrow(Py_None);
    return address_text(*a);
}

Ref read(const net::Config& c, const FieldSlot<FieldKind::Seeds>& slot) {
    std::vector<std::string> texts;
    texts.reserve(slot.of(c).size());
    for (const auto& s : slot.of(c)) texts.push_back(seed_text(s));
    return text_list(texts);
}

Ref read(const net::Config& c, const FieldSlot<FieldKind::Mapping>& slot) {
    Ref dict(PyDict_New());
    if (!dict) return {};
    for (const auto& [k, v] : slot.of(c)) {
        Ref key = strict_text(k);
        Ref value = strict_text(v);
        // PyDict_SetItem does not steal, so both Refs drop their own references. The first failure
        // returns empty with its exception set.
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

// key_ids are computed from the keys, which is why store refuses them.
Ref read(const net::Config& c, const FieldSlot<FieldKind::Derived>& slot) { return text_list(slot.of(c).id_texts()); }

Ref read(const net::Config& c, const FieldSlot<FieldKind::Flag>& slot) {
    return Ref::borrow(slot.of(c) ? Py_True : Py_False);
}

Ref read(const net::Config& c, const FieldSlot<FieldKind::Count>& slot) { return count(slot.of(c)); }

Ref read(const net::Config& c, const FieldSlot<FieldKind::SmallCount>& slot) {
    return Ref(PyLong_FromUnsignedLong(slot.of(c)));
}

Ref read(const net::Config& c, const FieldSlot<FieldKind::OptionalCount>& slot) {
    const auto& n = slot.of(c);
    if (!n) return Ref::borrow(Py_None);
    return count(*n);
}

Ref read(const net::Config& c, const FieldSlot<FieldKind::Duration>& slot) {
    const core::Duration d = slot.of(c);
    // Whole seconds plus nanoseconds as a fraction: secs 2 and nanos 500000000 read back as 2.5.
    return Ref(PyFloat_FromDouble(static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9));
}

}  // namespace

bool set_fields(net::Config& record, PyObject* kwargs) {
    // A null kwargs means the call had no keywords, so there is nothing to set.
    if (!kwargs) return true;
    // A snapshot of the pairs: the conversions call back into Python.
    Ref items(PyDict_Items(kwargs));
    if (!items) return false;
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Borrowed references into the snapshot, which items keeps alive for the whole loop.
        PyObject* pair = PyList_GetItem(items.get(), i);
        PyObject* key = PyTuple_GetItem(pair, 0);
        PyObject* value = PyTuple_GetItem(pair, 1);
        if (!key || !value) return false;
        auto name = str_text(key);
        // keys bypasses the field table and goes through set_keys.
        if (name && *name == kKeysField) {
            if (!set_keys(record, value)) return false;
            continue;
        }
        // A key that is not text cannot name a field; it is reported through name_text.
        const auto field = name ? net::config_field(*name) : std::nullopt;
        if (!field) return unknown_field(name ? *name : name_text(key));
        const net::ConfigFieldRow& row = net::field_row(*field);
        const bool stored =
            std::visit([&](const auto& slot) { return store(record, slot, row.name, value); }, row.slot);
        // Fields stored before the failing keyword stay in the record.
        if (!stored) return false;
    }
    return true;
}

bool apply_fields(net::Config& record, PyObject* kwargs) {
    if (!set_fields(record, kwargs)) return false;
    // Validation runs only after every keyword is stored, so it sees the final combination of
    // values.
    auto checked = net::validate_config(record, false);
    if (!checked) {
        // The failing field and the reason from validation become the ConfigError.
        set_config_error(checked.error().field, checked.error().reason);
        return false;
    }
    return true;
}

Ref field_value(const net::Config& c, ConfigField f) {
    // The visit picks the read overload that matches the slot's kind, so every field yields a new
    // Python object.
    return std::visit([&](const auto& slot) { return read(c, slot); }, net::field_row(f).slot);
}

}  // namespace corvane::py
