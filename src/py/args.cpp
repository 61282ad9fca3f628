// Argument binding for the fast-call entry points, in the interpreter's own
// wording, and the note that names an argument whose conversion failed.

#include "py/args.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "py/api_error.hpp"
#include "py/ref.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

std::string quoted_list(const std::vector<std::string_view>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' (as the interpreter lists them).
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out.append("'").append(names[i]).append("'");
    }
    return out;
}

// Sets a TypeError and returns false, so callers can return its result directly.
bool type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

}  // namespace

// Only exceptions rethrown by the inner handler while the thread ends reach the outer handler,
// which never returns.
bool bind_args(std::string_view qualname, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, std::span<PyObject*> out) noexcept try {
    try {
        const std::string fname = std::string(qualname) + "()";
        // Cleared first so that a null slot means not given. The duplicate and missing checks
        // below rely on this.
        for (auto& slot : out) slot = nullptr;
        const auto count = static_cast<Py_ssize_t>(params.size());
        // Surplus positional arguments are left out here and counted by the too-many check after
        // the keywords.
        for (Py_ssize_t i = 0; i < nargs && i < count; ++i) out[i] = args[i];

        const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (!key) return false;
            const auto utf8 = str_utf8(key);
            if (!utf8) PyErr_Clear();  // a name that is not UTF-8 matches no parameter
            const std::string_view name = utf8.value_or(std::string_view());
            Py_ssize_t index = -1;
            // The loop is skipped when the key was not UTF-8, which leaves index at -1.
            for (Py_ssize_t p = 0; p < count && utf8; ++p)
                if (name == params[p].name) index = p;
            if (index < 0) {
                // %U inserts the key object itself, not the decoded view.
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fname.c_str(), key);
                return false;
            }
            // A slot already filled, positionally or by an earlier keyword, makes this a
            // duplicate.
            if (out[index]) return type_error(fname + " got multiple values for argument '" + std::string(name) + "'");
            // In a fast call the keyword values follow the positional ones, so keyword k is
            // args[nargs + k].
            out[index] = args[nargs + k];
        }

        // Checked after the keywords, so a bad keyword is reported first. With 2 of 3 parameters
        // required and 5 given, the message reads "takes from 2 to 3 positional arguments but 5
        // were given".
        if (nargs > count) {
            std::size_t required = 0;
            for (const auto& p : params)
                if (!p.optional) ++required;
            std::string takes;
            if (required == params.size())
                takes = std::to_string(count) + " positional argument" + (count == 1 ? "" : "s");
            else
                takes = "from " + std::to_string(required) + " to " + std::to_string(count) + " positional arguments";
            return type_error(fname + " takes " + takes + " but " + std::to_string(nargs) +
                              (nargs == 1 ? " was" : " were") + " given");
        }

        // Listed in parameter order. For example, a and b missing gives "missing 2 required
        // positional arguments: 'a' and 'b'".
        std::vector<std::string_view> missing;
        for (Py_ssize_t p = 0; p < count; ++p)
            if (!params[p].optional && !out[p]) missing.push_back(params[p].name);
        if (!missing.empty())
            return type_error(fname + " missing " + std::to_string(missing.size()) + " required positional argument" +
                              (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));

        // Done last, so an explicit None still counts as given in the duplicate check.
        for (Py_ssize_t p = 0; p < count; ++p)
            if (params[p].optional && out[p] == Py_None) out[p] = nullptr;
        return true;
    } catch (...) {
        // Any other exception, such as one from building the messages, becomes a MemoryError.
        if (thread_ending()) throw;
        PyErr_NoMemory();
        return false;
    }
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

std::size_t capacity_from_hint(Py_ssize_t hint) noexcept {
    constexpr Py_ssize_t kMostTrusted = 1024;
    // Non-positive hints reserve nothing. A hint of 10 gives 10, and a hint of a million gives
    // 1024.
    if (hint <= 0) return 0;
    return static_cast<std::size_t>(std::min(hint, kMostTrusted));
}

void note_argument(std::string_view qualname, std::string_view argument) noexcept try {
    // With no exception set there is nothing to annotate.
    if (!PyErr_Occurred()) return;
    PyException e = PyException::fetch();
    PyObject *t = e.type.release(), *v = e.value.release(), *tb = e.traceback.release();
    // Normalised so that the value is an exception instance, on which add_note can be called, with
    // the traceback attached to it.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    e = PyException{Ref(t), Ref(v), Ref(tb)};
    if (e.value) {
        Ref note;
        try {
            const std::string n =
                "while converting argument '" + std::string(argument) + "' of " + std::string(qualname) + "()";
            note = strict_text(n);
        } catch (...) {
            // A note that cannot be built leaves note null, and the exception is restored without
            // it.
            if (thread_ending()) throw;
        }
        Ref result;
        if (note) result = Ref(PyObject_CallMethod(e.value.get(), "add_note", "(O)", note.get()));
        // Missing add_note (or a failing one) leaves the exception as it was.
        if (!result) PyErr_Clear();
    }
    // The exception goes back as the current one whether or not the note was added.
    std::move(e).restore();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
