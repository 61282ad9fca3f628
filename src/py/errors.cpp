#include "py/errors.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

#include "py/error_map.hpp"
#include "py/gil.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

// Only the module is cached; the classes are looked up afresh each time.
PyObject* g_errors_module = nullptr;
std::mutex g_errors_import;

// A child forked while another thread held the import guard starts with a
// free one: the holder does not exist there.
void reset_import_guard_in_child() { new (&g_errors_import) std::mutex(); }
const bool g_import_guard_fork_safe = [] {
    return pthread_atfork(nullptr, nullptr, reset_import_guard_in_child) == 0;
}();

PyObject* builtin_class(PyClass cls) noexcept {
    switch (cls) {
        case PyClass::TimeoutError:
            return PyExc_TimeoutError;
        case PyClass::ValueError:
            return PyExc_ValueError;
        case PyClass::OSError:
            return PyExc_OSError;
        case PyClass::FileNotFoundError:
            return PyExc_FileNotFoundError;
        case PyClass::PermissionError:
            return PyExc_PermissionError;
        case PyClass::ConnectionRefusedError:
            return PyExc_ConnectionRefusedError;
        case PyClass::ConnectionResetError:
            return PyExc_ConnectionResetError;
        case PyClass::ConnectionAbortedError:
            return PyExc_ConnectionAbortedError;
        case PyClass::BrokenPipeError:
            return PyExc_BrokenPipeError;
        case PyClass::FileExistsError:
            return PyExc_FileExistsError;
        case PyClass::BlockingIOError:
            return PyExc_BlockingIOError;
        case PyClass::NotADirectoryError:
            return PyExc_NotADirectoryError;
        case PyClass::IsADirectoryError:
            return PyExc_IsADirectoryError;
        case PyClass::InterruptedError:
            return PyExc_InterruptedError;
        case PyClass::MemoryError:
            return PyExc_MemoryError;
        case PyClass::Named:
            break;
    }
    return PyExc_OSError;
}

// Sets `cls` with a single message argument. The exception stays lazy: the
// class is called only when the exception is needed as an object.
void set_with_message(PyObject* cls, std::string_view message) noexcept try {
    Ref m = strict_text(message);
    if (!m) return;
    PyErr_SetObject(cls, m.get());
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void set_target(const ErrorTarget& t) noexcept try {
    if (t.cls != PyClass::Named) {
        set_with_message(builtin_class(t.cls), t.message);
        return;
    }
    if (t.field) {
        set_config_error(*t.field, t.message.substr(t.field->size() + 1));
        return;
    }
    set_named_error(t.class_name, t.message);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace

Ref import_errors_module() noexcept try {
    if (g_errors_module) return Ref::borrow(g_errors_module);
    // Two threads never import at once; the one that waits for the guard
    // does not hold the interpreter lock meanwhile, so the importer (which
    // needs it) is never held up. Nor does it hold the guard when it takes
    // the interpreter lock back: a thread that stops there for good while
    // the interpreter finalises must not keep the guard from the exit.
    std::unique_lock guard(g_errors_import, std::try_to_lock);
    while (!guard.owns_lock()) {
        // Once the exit has begun, an importer ended inside the import
        // keeps the guard for good: the exiting thread goes on without it.
        if (finalizing()) break;
        {
            WithoutInterpreterLock unlocked;
            std::lock_guard importer_done(g_errors_import);
        }
        // Another thread may take the guard between the two; then wait again.
        if (guard.try_lock()) break;
    }
    if (g_errors_module) return Ref::borrow(g_errors_module);
    Ref name(PyUnicode_FromString("corvane._errors"));
    if (!name) return {};
    Ref module(PyImport_Import(name.get()));
    if (!module) return {};
    g_errors_module = Ref(module).release();  // kept for the life of the process
    return module;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref errors_class(std::string_view name) noexcept try {
    Ref module = import_errors_module();
    if (!module) return {};
    Ref attr_name = strict_text(name);
    if (!attr_name) return {};
    Ref cls(PyObject_GetAttr(module.get(), attr_name.get()));
    if (!cls) return {};
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "corvane._errors.%U cannot be converted to a type", attr_name.get());
        return {};
    }
    return cls;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void set_named_error(std::string_view class_name, std::string_view message) noexcept try {
    Ref cls = errors_class(class_name);
    if (!cls) return;
    set_with_message(cls.get(), message);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void set_config_error(std::string_view field, std::string_view reason) noexcept try {
    std::string message;
    try {
        message.append(field).append(" ").append(reason);
    } catch (...) {
        PyErr_NoMemory();
        return;
    }
    Ref cls = errors_class("ConfigError");
    if (!cls) return;
    Ref m = strict_text(message);
    if (!m) return;
    Ref f = strict_text(field);
    if (!f) return;
    Ref args(PyTuple_Pack(2, m.get(), f.get()));
    if (!args) return;
    // A tuple value is the argument list of the lazy exception.
    PyErr_SetObject(cls.get(), args.get());
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void set_pyerr(ApiError error) noexcept try {
    try {
        switch (error.kind()) {
            case ApiError::Kind::Timeout:
                set_with_message(PyExc_TimeoutError, kTimeoutText);
                return;
            case ApiError::Kind::Forked:
                set_named_error("CorvaneClosed", kForkedText);
                return;
            case ApiError::Kind::Failed:
                set_named_error("CorvaneClosed", kFailedText);
                return;
            case ApiError::Kind::Closed:
                set_named_error("CorvaneClosed", kClosedText);
                return;
            case ApiError::Kind::BadArgument: {
                std::string m(error.argument());
                m.append(" ").append(error.message());
                set_with_message(PyExc_ValueError, m);
                return;
            }
            case ApiError::Kind::Py: {
                PyException e = std::move(error).take_python();
                if (!e.type) {
                    set_unexpected_failure("a Python error was expected but none was set");
                    return;
                }
                std::move(e).restore();
                return;
            }
            case ApiError::Kind::Net:
                set_target(map_node_error(error.node_error()));
                return;
        }
    } catch (...) {
        if (thread_ending()) throw;
        PyErr_NoMemory();
        return;
    }
    set_unexpected_failure("unknown error kind");
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

PyObject* unexpected_failure_class() noexcept try {
    static PyObject* cls = nullptr;  // created once, kept for the process
    if (!cls)
        cls = PyErr_NewExceptionWithDoc("corvane._corvane.InternalFailure",
                                        "An internal invariant of corvane broke; the operation was abandoned.",
                                        PyExc_BaseException, nullptr);
    return cls;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void set_unexpected_failure(std::string_view what) noexcept try {
    PyObject* cls = unexpected_failure_class();
    if (!cls) return;
    set_with_message(cls, what);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref fetch_exception() noexcept try {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (v && tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return Ref(v);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void restore_exception(Ref exception) noexcept try {
    if (!exception) return;
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    PyObject* traceback = PyException_GetTraceback(exception.get());
    PyErr_Restore(type, exception.release(), traceback);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

void print_unreported_error() noexcept try {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
