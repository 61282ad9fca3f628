// Conversions of Python values into the node's own values.

#include "py/convert.hpp"

#include <cstring>

#include "proto/key_text.hpp"
#include "py/args.hpp"
#include "py/ref.hpp"
#include "py/text.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

// datetime.timedelta, looked up once and kept for the process.
PyObject* timedelta_class() {
    // A failed import returns null and leaves cls unset, so the next call retries. Once found, the
    // class reference is kept and never released.
    static PyObject* cls = nullptr;
    if (!cls) {
        Ref module(PyImport_ImportModule("datetime"));
        if (!module) return nullptr;
        cls = PyObject_GetAttrString(module.get(), "timedelta");
    }
    return cls;
}

// The text of a str, or none for a str that has no UTF-8 form (the Python
// error is discarded).
std::optional<std::string> utf8_of(PyObject* s) {
    // The text is copied into an owned std::string. The encoding error is cleared, so callers see
    // none with no exception set.
    auto text = str_utf8(s);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(*text);
}

}  // namespace

std::optional<std::string> str_text(PyObject* value) {
    // Null or a non-str gives none without touching the error indicator.
    if (!value || !PyUnicode_Check(value)) return std::nullopt;
    return utf8_of(value);
}

std::optional<proto::SocketAddress> parse_socket_addr(PyObject* value) {
    auto text = str_text(value);
    if (!text) return std::nullopt;
    return parse_socket_addr_text(*text);
}

namespace {

void cannot_convert(PyObject* value, const char* to) {
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    // If the type name cannot be read, GetName's own exception is left set in place of this
    // TypeError.
    if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), to);
}

}  // namespace

std::optional<std::vector<std::string>> extract_seeds_argument(PyObject* value, bool* failed) {
    *failed = false;
    // Null and None both mean "absent", not failure: *failed stays false, which is what tells this
    // none apart from a failed conversion.
    if (!value || value == Py_None) return std::nullopt;
    auto fail = [&]() -> std::optional<std::vector<std::string>> {
        *failed = true;
        return std::nullopt;
    };
    // A single "host:port" text is a mistake, not a list of one-letter seeds.
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a str is not a list of seeds; pass a list of \"host:port\" texts");
        return fail();
    }
    // bytes passes this check, but its items are ints, so b"a:1" fails at the first item with
    // "'int' object cannot be converted to 'str'".
    if (!PySequence_Check(value)) {
        cannot_convert(value, "Sequence");
        return fail();
    }
    std::vector<std::string> texts;
    // The length is a hint only, never a capacity to trust.
    const Py_ssize_t hint = PySequence_Size(value);
    // A size error is cleared; the iteration below decides whether the value is usable.
    if (hint < 0)
        PyErr_Clear();
    else
        texts.reserve(capacity_from_hint(hint));
    Ref iter(PyObject_GetIter(value));
    if (!iter) return fail();
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (Ref item{PyIter_Next(iter.get())}) {
        if (!PyUnicode_Check(item.get())) {
            cannot_convert(item.get(), "str");
            return fail();
        }
        // A str with no UTF-8 form fails here and keeps str_utf8's exception.
        auto text = str_utf8(item.get());
        if (!text) return fail();
        texts.emplace_back(*text);
    }
    if (PyErr_Occurred()) return fail();
    return texts;
}

std::optional<std::vector<net::Seed>> extract_seeds(std::optional<std::vector<std::string>> texts, ApiError* error) {
    if (!texts) return std::nullopt;
    std::vector<net::Seed> seeds;
    seeds.reserve(texts->size());
    for (const auto& t : *texts) {
        SeedParse p = parse_seed(t);
        if (!p.seed) {
            // parse_seed reports the trimmed text, so the message quotes the seed without its
            // surrounding whitespace.
            const std::string m = seed_error_message(p.trimmed);
            PyErr_SetString(PyExc_ValueError, m.c_str());
            *error = ApiError::from_python();
            return std::nullopt;
        }
        seeds.push_back(std::move(*p.seed));
    }
    return seeds;
}

std::optional<proto::Key> extract_key(PyObject* value) {
    if (PyBytes_Check(value)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(value, &data, &len) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        // Only exactly kKeySize bytes are accepted. A wrong length, text parse_key_text refuses,
        // and any other type all give none with no exception left set.
        if (len != static_cast<Py_ssize_t>(proto::kKeySize)) return std::nullopt;
        return proto::Key(
            std::span<const std::uint8_t, proto::kKeySize>(reinterpret_cast<std::uint8_t*>(data), proto::kKeySize));
    }
    if (PyUnicode_Check(value)) {
        auto text = str_utf8(value);
        if (!text) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto key = proto::parse_key_text(*text);
        if (!key) return std::nullopt;
        return std::move(key).value();
    }
    return std::nullopt;
}

// Accepts any object whose items() yields 2-tuples of str, subclasses included. Every failure
// clears the exception, so the caller must raise its own.
std::optional<std::vector<std::pair<std::string, std::string>>> extract_str_mapping(PyObject* value) {
    auto give_up = [] {
        PyErr_Clear();
        return std::nullopt;
    };
    Ref items(PyObject_CallMethod(value, "items", nullptr));
    if (!items) return give_up();
    Ref iter(PyObject_GetIter(items.get()));
    if (!iter) return give_up();
    std::vector<std::pair<std::string, std::string>> pairs;
    while (Ref item{PyIter_Next(iter.get())}) {
        // Only tuples count as pairs; an items() that yields lists is refused.
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) return give_up();
        auto k = str_text(PyTuple_GetItem(item.get(), 0));
        auto v = str_text(PyTuple_GetItem(item.get(), 1));
        if (!k || !v) return give_up();
        pairs.emplace_back(std::move(*k), std::move(*v));
    }
    if (PyErr_Occurred()) return give_up();
    return pairs;
}

// Unlike extract_str_mapping, failures keep their exception set, with messages saying which item
// was wrong.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> extract_meta_changes(PyObject* dict) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    Ref items(PyObject_CallMethod(dict, "items", nullptr));
    if (!items) return std::nullopt;
    Ref iter(PyObject_GetIter(items.get()));
    if (!iter) return std::nullopt;
    while (Ref item{PyIter_Next(iter.get())}) {
        // A dict subclass may give anything from its own items().
        if (!PyTuple_Check(item.get())) {
            Ref type_name(PyType_GetName(Py_TYPE(item.get())));
            if (type_name)
                PyErr_Format(PyExc_TypeError, "changes.items() must give (key, value) pairs, not '%U'",
                             type_name.get());
            return std::nullopt;
        }
        if (PyTuple_Size(item.get()) != 2) {
            PyErr_Format(PyExc_TypeError, "changes.items() must give (key, value) pairs, not a tuple of %zd",
                         PyTuple_Size(item.get()));
            return std::nullopt;
        }
        PyObject* key = PyTuple_GetItem(item.get(), 0);
        PyObject* value = PyTuple_GetItem(item.get(), 1);
        if (!key || !value) return std::nullopt;
        if (!PyUnicode_Check(key)) {
            Ref type_name(PyType_GetName(Py_TYPE(key)));
            if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'str'", type_name.get());
            return std::nullopt;
        }
        auto ktext = str_utf8(key);
        if (!ktext) return std::nullopt;
        std::string k(*ktext);
        // A None value is kept as an empty optional, meaning "delete this key".
        if (value == Py_None) {
            changes.emplace_back(std::move(k), std::nullopt);
            continue;
        }
        // A non-str value and a str with no UTF-8 form both end in the same ValueError; utf8_of
        // clears the encoding error first so that it does not mask this one.
        auto v = PyUnicode_Check(value) ? utf8_of(value) : std::nullopt;
        if (!v) {
            const std::string m = meta_value_error_message(k);
            PyErr_SetString(PyExc_ValueError, m.c_str());
            return std::nullopt;
        }
        changes.emplace_back(std::move(k), std::move(*v));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return changes;
}

std::optional<core::Duration> extract_seconds(PyObject* value) {
    // bool is an int subclass that PyFloat_AsDouble would accept, so True would otherwise pass as
    // 1 second.
    if (Py_TYPE(value) == &PyBool_Type) return std::nullopt;
    double seconds = PyFloat_AsDouble(value);
    // Only -1.0 together with a set error means failure; an actual -1 has no error set and goes on
    // to seconds_from_double. Anything without a float form is tried as a timedelta, so
    // timedelta(minutes=2) gives total_seconds() = 120.0.
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyObject* td = timedelta_class();
        if (!td) {
            PyErr_Clear();
            return std::nullopt;
        }
        const int is_td = PyObject_IsInstance(value, td);
        // -1 (error) and 0 (not a timedelta) both give none; every failure path clears the
        // exception.
        if (is_td != 1) {
            PyErr_Clear();
            return std::nullopt;
        }
        Ref total(PyObject_CallMethod(value, "total_seconds", nullptr));
        if (!total) {
            PyErr_Clear();
            return std::nullopt;
        }
        seconds = PyFloat_AsDouble(total.get());
        if (seconds == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    // Range checks and conversion of the float are left to seconds_from_double.
    return seconds_from_double(seconds);
}

}  // namespace corvane::py
