/*
 * Defines the Python Config class as a heap type whose instances each own one net::Config record
 * kept on the C++ heap. Config(), lan, wan and local refuse positional arguments, start from a
 * preset record, apply the keywords through apply_fields and wrap the result with
 * new_config_object. replace follows the same path from a copy of an existing record. Fields are
 * not stored as Python attributes: config_getattro finds them in the field table and converts them
 * on every read through field_value. The type is built lazily by config_type_object and cached in
 * g_config_type, which config_record also reads to recognise instances.
 */
#include "py/config_object.hpp"

#include <string>

#include "core/presets.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/config_fields.hpp"
#include "py/text.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

// The record sits behind a pointer, so the C++ object is made with new and destroyed with delete
// rather than living in memory the interpreter allocates.
struct ConfigObject {
    PyObject_HEAD
        // Owned; set once when the object is made and never changed.
        net::Config* record;
};

// Null until config_type_object first builds the type; after that it holds the type's reference
// for the rest of the process.
PyObject* g_config_type = nullptr;

// There is no type check here, so it may only be given objects already known to be Configs: the
// type's own slots, or config_record after its exact-type test.
net::Config& record_of(PyObject* self) { return *reinterpret_cast<ConfigObject*>(self)->record; }

void config_dealloc(PyObject* self) {
    // Releasing the record wipes its keys.
    delete reinterpret_cast<ConfigObject*>(self)->record;
    // The type is read before the object is freed, because self cannot be touched afterwards; each
    // heap-type instance holds a reference to its type, which is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// Constructors take keywords only, like a Python function `f(**fields)`.
bool refuse_positional(const char* qualname, PyObject* args) {
    // A null tuple counts as no positional arguments. Config.lan("x") gives n = 1 and the message
    // "Config.lan() takes 0 positional arguments but 1 was given".
    const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
    if (n == 0) return false;
    PyErr_Format(PyExc_TypeError, "%s() takes 0 positional arguments but %zd %s given", qualname, n,
                 n == 1 ? "was" : "were");
    return true;
}

// A new Config from `record` with the keywords applied; the record is
// dropped when a keyword or the whole-record checks refuse.
Ref build(net::Config record, PyObject* kwargs) {
    // The record is taken by value, so replace validates a copy and a refused keyword never
    // changes the original. apply_fields leaves its exception set for entry to report.
    if (!apply_fields(record, kwargs)) return {};
    return new_config_object(std::move(record));
}

Ref from_preset(core::Preset preset, const char* qualname, PyObject* args, PyObject* kwargs) {
    if (refuse_positional(qualname, args)) return {};
    return build(net::Config::from_preset(preset), kwargs);
}

// Calling Config(...) itself builds the same thing as Config.lan(...), but its errors name
// "Config". The class argument is ignored, since the type cannot be subclassed.
PyObject* config_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] { return from_preset(core::Preset::Lan, "Config", args, kwargs); });
}

PyObject* config_lan(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] { return from_preset(core::Preset::Lan, "Config.lan", args, kwargs); });
}

PyObject* config_wan(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] { return from_preset(core::Preset::Wan, "Config.wan", args, kwargs); });
}

PyObject* config_local(PyObject*, PyObject* args, PyObject* kwargs) {
    return entry([&] { return from_preset(core::Preset::Local, "Config.local", args, kwargs); });
}

PyObject* config_replace(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> Ref {
        if (refuse_positional("Config.replace", args)) return {};
        // record_of(self) is copied into build's by-value parameter, so the receiving object stays
        // unchanged and Configs remain frozen.
        return build(record_of(self), kwargs);
    });
}

// Fields are not real attributes, so the generic listing would miss them. Only the table's field
// names followed by kExtra are returned; dunders and other attributes are left out.
PyObject* config_dir(PyObject*, PyObject*) {
    return entry([]() -> Ref {
        static constexpr const char* kExtra[] = {"preset", "replace", "lan", "wan", "local"};
        Ref list(PyList_New(0));
        if (!list) return {};
        auto add = [&](std::string_view name) {
            Ref s = strict_text(name);
            // The first failed text conversion or append stops the listing with that call's
            // exception set.
            return s && PyList_Append(list.get(), s.get()) == 0;
        };
        for (const net::ConfigFieldRow& row : net::kConfigFields)
            if (!add(row.name)) return {};
        for (const char* name : kExtra)
            if (!add(name)) return {};
        return list;
    });
}

PyObject* config_preset(PyObject* self, void*) {
    return entry([&]() -> Ref {
        const std::string_view name = core::preset_name(record_of(self).preset);
        return strict_text(name);
    });
}

PyObject* config_getattro(PyObject* self, PyObject* name) {
    return entry([&]() -> Ref {
        // Generic lookup comes first, so methods, the preset getter and dunders take precedence
        // over fields. Only an AttributeError falls through to the field table; any other
        // exception is passed on.
        Ref found(PyObject_GenericGetAttr(self, name));
        if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
        PyErr_Clear();
        std::string text;
        // A name that is not a str leaves text empty and falls through to the "no field" error.
        // backslashreplace lets a name containing lone surrogates still produce bytes, so the
        // message can always be built.
        if (PyUnicode_Check(name)) {
            Ref escaped(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
            if (!escaped) return {};
            char* data = nullptr;
            Py_ssize_t len = 0;
            if (PyBytes_AsStringAndSize(escaped.get(), &data, &len) != 0) return {};
            text.assign(data, static_cast<std::size_t>(len));
        }
        // This test runs before the field lookup, so a read of "keys" never reaches field_value.
        if (text == "keys") {
            PyErr_SetString(PyExc_AttributeError, "keys are never readable from a config; read key_ids instead");
            return {};
        }
        // field_value builds a new object on every read, so two reads give equal values that are
        // not necessarily the same object.
        if (auto field = net::config_field(text)) return field_value(record_of(self), *field);
        const std::string message = "Config has no field " + py::quoted(text);
        PyErr_SetString(PyExc_AttributeError, message.c_str());
        return {};
    });
}

// Prints the config as a call on its preset. name, bind, cluster, seeds and key_ids are always
// shown. Any other field appears only when it differs, by Python equality, from the value a fresh
// record of the same preset has.
PyObject* config_repr(PyObject* self) {
    return entry([&]() -> Ref {
        const net::Config& record = record_of(self);
        const net::Config defaults = net::Config::from_preset(record.preset);
        Ref parts(PyList_New(0));
        if (!parts) return {};
        // Each index is cast to ConfigField, so fields print in enum order.
        for (std::size_t i = 0; i < net::kConfigFieldCount; ++i) {
            const auto field = static_cast<net::ConfigField>(i);
            using F = net::ConfigField;
            Ref value = field_value(record, field);
            if (!value) return {};
            const bool always =
                field == F::name || field == F::bind || field == F::cluster || field == F::seeds || field == F::key_ids;
            if (!always) {
                Ref fallback = field_value(defaults, field);
                if (!fallback) return {};
                // Returns -1 on error, which aborts the repr, 1 when the field matches the
                // default, so it is skipped, and 0 otherwise.
                const int same = PyObject_RichCompareBool(value.get(), fallback.get(), Py_EQ);
                if (same < 0) return {};
                if (same) continue;
            }
            const std::string name(net::field_name(field));
            Ref shown(PyObject_Repr(value.get()));
            if (!shown) return {};
            Ref part(PyUnicode_FromFormat("%s=%U", name.c_str(), shown.get()));
            if (!part || PyList_Append(parts.get(), part.get()) < 0) return {};
        }
        Ref sep(PyUnicode_FromString(", "));
        if (!sep) return {};
        Ref joined(PyUnicode_Join(sep.get(), parts.get()));
        if (!joined) return {};
        const std::string preset(core::preset_name(record.preset));
        // A record made from the wan preset prints as Config.wan(...), with the joined parts
        // inside the parentheses.
        return Ref(PyUnicode_FromFormat("Config.%s(%U)", preset.c_str(), joined.get()));
    });
}

// The keyword functions take three arguments while PyCFunction declares two, hence the cast
// through void(*)(); METH_KEYWORDS makes the interpreter call them with three. Each docstring's
// first line, ending in "\n--\n\n", is the text signature the interpreter exposes.
PyMethodDef config_methods[] = {
    {"lan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_lan)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "lan($cls, **fields)\n--\n\nOne datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."},
    {"wan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_wan)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "wan($cls, **fields)\n--\n\nRegions, edge sites and flaky links: probes every 5 s with a 3 s timeout, slower\n"
     "suspicion and push-pull every 60 s. Binds `0.0.0.0:7946` and needs `keys`."},
    {"local", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_local)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "local($cls, **fields)\n--\n\nTests and demos on one host: probes every 200 ms and no TCP fallback ping. Binds\n"
     "`127.0.0.1:7946` and runs without keys while it binds loopback."},
    {"replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_replace)),
     METH_VARARGS | METH_KEYWORDS,
     "replace($self, **fields)\n--\n\nA copy with the given fields changed, validated like a new config."},
    {"__dir__", config_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The getter has no setter, so assigning to preset raises.
PyGetSetDef config_getset[] = {
    {"preset", config_preset, nullptr, "The preset this config started from: `\"lan\"`, `\"wan\"` or `\"local\"`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kConfigDoc =
    "Config(**fields)\n--\n\n"
    "Settings for a cluster node, validated as a whole when built.\n"
    "\n"
    "Pick a preset with `Config.lan()`, `Config.wan()` or `Config.local()` and override fields by\n"
    "keyword. Configs are frozen; `replace()` returns a changed copy. Durations are seconds as a\n"
    "float, or a `datetime.timedelta`. A bad value raises `ConfigError`, a `ValueError` naming the\n"
    "field, before any socket opens.";

// There is no setattro slot and instances have no dict, so assigning any attribute fails; this
// keeps instances frozen.
PyType_Slot config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(config_getattro)},
    {Py_tp_methods, config_methods},
    {Py_tp_getset, config_getset},
    {Py_tp_doc, const_cast<char*>(kConfigDoc)},
    {0, nullptr},
};

// Not a base type: Config cannot be subclassed. Immutable, as the
// interpreter's own classes are: the presets are class attributes, and
// rebinding one would change it for the whole process.
PyType_Spec config_spec = {
    "corvane.Config", static_cast<int>(sizeof(ConfigObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    config_slots,
};

}  // namespace

// A failed PyType_FromSpec leaves g_config_type null with the exception set, and the next call
// tries again. Any C++ exception ends the process; when the thread is ending, it first waits for
// the process to end.
PyObject* config_type_object() noexcept try {
    if (!g_config_type) g_config_type = PyType_FromSpec(&config_spec);
    return g_config_type;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

const net::Config* config_record(PyObject* value) noexcept {
    // This is an exact type match. A null g_config_type means no Config has been made, so nothing
    // can be one.
    if (!value || !g_config_type || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(g_config_type)) return nullptr;
    return &record_of(value);
}

const net::Config* extract_cfg_argument(PyObject* value, std::string_view qualname) noexcept try {
    if (const net::Config* record = config_record(value)) return record;
    // If the type name cannot be read, GetName's exception stays set in place of the TypeError,
    // and the argument is noted all the same.
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Config'", type_name.get());
    note_argument(qualname, "cfg");
    return nullptr;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref new_config_object(net::Config record) {
    PyObject* type = config_type_object();
    if (!type) return {};
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    Ref obj(alloc(tp, 0));
    if (!obj) return {};
    // The record is moved onto the heap only after allocation succeeds; if allocation fails, the
    // record is simply dropped with the parameter.
    reinterpret_cast<ConfigObject*>(obj.get())->record = new net::Config(std::move(record));
    return obj;
}

}  // namespace corvane::py
