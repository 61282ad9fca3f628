// The extension module corvane._corvane: its definition, its one execution
// step, and the module functions that need nothing else.

#include <atomic>
#include <optional>
#include <utility>

#include "net/log_sink.hpp"
#include "proto/codec.hpp"
#include "proto/key.hpp"
#include "proto/key_text.hpp"
#include "py/api_error.hpp"
#include "py/boundary.hpp"
#include "py/config_object.hpp"
#include "py/logging.hpp"
#include "py/main_thread.hpp"
#include "py/node_object.hpp"
#include "py/text.hpp"

namespace corvane::py {

namespace {

constexpr const char* kVersion = "0.3.0";

PyObject* wire_version(PyObject*, PyObject*) {
    return entry([]() -> Ref { return Ref(PyLong_FromLong(proto::kWireVersion)); });
}

PyObject* generate_key(PyObject*, PyObject*) {
    return entry([]() -> Ref {
        auto key = proto::random_key();
        if (!key) return fail(ApiError::net(net::NodeError::io(net::IoError{key.error().message})));
        // Both the key and its text wipe themselves when they go out of
        // scope, whatever happens to the Python string.
        const proto::KeyText text = proto::encode_key_text(*key);
        return strict_text(text.view());
    });
}

// The interpreter calls its exit handlers last registered first, lets go
// of them once all have run, and only then starts finalising. A handler
// registered before this module was imported runs after the module's own
// and may still await an operation, which needs the runtime's threads to
// take the lock. So calling the hook changes nothing; what marks the end
// is the release of the object the hook holds, after the last handler,
// with the interpreter still whole. A program can let go of the handlers
// too, clearing them or running them itself, and then goes on: that
// release must leave the lock's use alone and arm a fresh hook.
constexpr const char* kExitMarkName = "corvane._corvane.exit_mark";

std::atomic<bool> g_exit_hook_registered{false};
// The registered hook was called, or the exit was under way when it was
// registered: the exit handlers are running.
std::atomic<bool> g_exit_handlers_running{false};

int register_exit_hook();

// The threading module the hook was registered beside, kept for the life
// of the process: the shutdown the exit runs sets the flag in its globals
// even when the program has put a copy of it in sys.modules.
PyObject* g_threading_imported = nullptr;

// Whether the module's flag says the interpreter is exiting, or nothing
// when it cannot tell.
std::optional<bool> shutting_down_flag(PyObject* threading) noexcept try {
    std::optional<bool> shutting_down;
    Ref flag(PyObject_GetAttrString(threading, "_SHUTTING_DOWN"));
    if (flag) {
        const int truth = PyObject_IsTrue(flag.get());
        if (truth >= 0) shutting_down = truth == 1;
    }
    PyErr_Clear();
    return shutting_down;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Whether threading says the interpreter is exiting, read without
// importing anything: the interpreter's exit runs threading's shutdown,
// which raises the flag, before the exit handlers; a program letting go of
// them itself does not. Asks the threading the hook was registered beside,
// then the one in sys.modules now (a stand-in without the flag, whose
// shutdown the exit could not run, cannot tell). Nothing when it cannot
// tell. Called
// from the release too, so it leaves the error indicator as it found it.
std::optional<bool> threading_shutting_down() noexcept try {
    PyException outer = PyException::fetch();
    std::optional<bool> shutting_down;
    if (g_threading_imported && shutting_down_flag(g_threading_imported) == true) {
        shutting_down = true;
    } else if (PyObject* modules = PyImport_GetModuleDict()) {
        if (PyObject* threading = PyDict_GetItemString(modules, "threading"))
            shutting_down = shutting_down_flag(threading);
    }
    PyErr_Clear();
    std::move(outer).restore();
    return shutting_down;
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// Registers the hook again after a release that was not the exit. Runs
// from the interpreter's pending calls, on the main thread outside the
// exit registry's own loop, or at the next entry point; the exit runs the
// pending calls before its handlers, so the hook is in place for them.
void rearm_exit_hook() noexcept try {
    if (finalizing()) return;
    PyException outer = PyException::fetch();
    if (register_exit_hook() < 0) {
        PyErr_Clear();
        run_at_next_entry(rearm_exit_hook);
    }
    std::move(outer).restore();
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

// In a child forked during its parent's exit: the hook went with the
// parent's exit handlers, and the child's own exit is still to come.
void rearm_exit_hook_after_fork() noexcept {
    g_exit_hook_registered.store(false);
    g_exit_handlers_running.store(false);
    rearm_exit_hook();
}

int rearm_exit_hook_pending(void*) {
    rearm_exit_hook();
    return 0;
}

void on_exit_hook_released(PyObject*) {
    // The interpreter's exit calls the hook before it lets go of it; a
    // program clearing the handlers does not, one running them itself does
    // but without threading's shutdown. Without threading (taken out of
    // sys.modules) the exit ran no shutdown either, and the call decides.
    if (g_exit_handlers_running.exchange(false) && threading_shutting_down().value_or(true)) {
        mark_finalizing();
        return;
    }
    // Registering from here would add to the registry while it is being
    // emptied, which would let go of the new entry in turn, without end.
    g_exit_hook_registered.store(false);
    if (Py_AddPendingCall(rearm_exit_hook_pending, nullptr) < 0) run_at_next_entry(rearm_exit_hook);
}

PyObject* at_exit(PyObject*, PyObject*) {
    g_exit_handlers_running.store(true);
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_corvane_at_exit", at_exit, METH_NOARGS, nullptr};

// Casts a fast call with keywords to the generic slot type.
template <class F>
PyCFunction as_pycfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The module functions in the order they are added.
PyMethodDef functions[] = {
    {"wire_version", wire_version, METH_NOARGS, "wire_version()\n--\n\nWire format version spoken by this build."},
    {"generate_key", generate_key, METH_NOARGS,
     "generate_key()\n--\n\nA new random 32-byte key from the OS's secure random source, as padded base64.\n"
     "The module's own copies of the key are zeroed; the Python string, which Python cannot wipe, is the caller's "
     "to drop."},
    {"route_to_python", as_pycfunction(py::route_to_python), METH_FASTCALL | METH_KEYWORDS,
     "route_to_python(level)\n--\n\nSends logs at `level` and above to the buffer instead of stderr."},
    {"route_to_stderr", py::route_to_stderr, METH_NOARGS,
     "route_to_stderr()\n--\n\nSends logs back to stderr at the `CORVANE_LOG` level."},
    {"drain_logs", py::drain_logs, METH_NOARGS,
     "drain_logs()\n--\n\nTakes every buffered record as `(level, target, message)`, and how many were dropped since\n"
     "the last call because the buffer was full."},
    {"wait_logs", py::wait_logs, METH_NOARGS, "wait_logs()\n--\n\nResolves once a record is buffered."},
    {"wait_logs_blocking", as_pycfunction(py::wait_logs_blocking), METH_FASTCALL | METH_KEYWORDS,
     "wait_logs_blocking(timeout)\n--\n\nBlocks up to `timeout` seconds, with the GIL released, until a record is "
     "buffered; `True`\nif one is."},
};

// Appends `name` to the module's __all__ (made on first use), then sets it.
int add_name(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ of corvane._corvane is not a list");
        return -1;
    }
    Ref n(PyUnicode_FromString(name));
    if (!n || PyList_Append(all.get(), n.get()) < 0) return -1;
    return PyObject_SetAttr(module, n.get(), value);
}

bool add_exit_hook() {
    Ref atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    // Imported here so that the exit runs threading's shutdown, which tells
    // it from a program letting go of the handlers itself.
    Ref threading(PyImport_ImportModule("threading"));
    if (!threading) return false;
    if (!g_threading_imported) g_threading_imported = Ref(threading).release();
    // The exit registry holds the only reference to the hook, and the hook
    // the only one to the mark.
    static int mark_target = 0;
    Ref mark(PyCapsule_New(&mark_target, kExitMarkName, nullptr));
    if (!mark) return false;
    Ref hook(PyCFunction_New(&at_exit_def, mark.get()));
    if (!hook) return false;
    Ref r(PyObject_CallMethod(atexit.get(), "register", "(O)", hook.get()));
    if (!r) return false;
    // Registered while the exit runs its handlers (imported by one, say),
    // the hook is never called, and its release still marks the end.
    if (threading_shutting_down().value_or(false)) g_exit_handlers_running.store(true);
    // Only a registered hook's release marks the end: one dropped on a
    // failure here must not end the lock's use in a process that goes on.
    return PyCapsule_SetDestructor(mark.get(), on_exit_hook_released) == 0;
}

int register_exit_hook() {
    if (g_exit_hook_registered.exchange(true)) return 0;
    if (add_exit_hook()) return 0;
    g_exit_hook_registered.store(false);  // the next import tries again
    return -1;
}

int module_exec(PyObject* module) {
    EntryScope scope;
    try {
        log::set_threshold(log::threshold_from_env());
        // The first execution in the process installs the subscriber; a
        // later one (the module imported again) keeps it.
        log::install_routed_subscriber();
        set_exit_hook_rearm(rearm_exit_hook_after_fork);
        if (register_exit_hook() < 0) return -1;
        // Blocking calls check for signals on the main thread only, which
        // the interpreter tells through a pending call.
        learn_main_thread();

        // The classes Config, Node and EventSub are added here, in that
        // order, before the functions.
        for (auto [name, type] : {std::pair{"Config", config_type_object()}, std::pair{"Node", node_type_object()},
                                  std::pair{"EventSub", event_sub_type_object()}})
            if (!type || add_name(module, name, type) < 0) return -1;

        Ref module_name(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        for (PyMethodDef& def : functions) {
            Ref fn(PyCFunction_NewEx(&def, module, module_name.get()));
            if (!fn || add_name(module, def.ml_name, fn.get()) < 0) return -1;
        }
        Ref version(PyUnicode_FromString(kVersion));
        if (!version || add_name(module, "__version__", version.get()) < 0) return -1;
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_unexpected_failure(e.what());
    } catch (...) {
        if (thread_ending()) wait_for_the_process_to_end();
        set_unexpected_failure("unknown failure");
    }
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_corvane", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace corvane::py

extern "C" PyMODINIT_FUNC PyInit__corvane(void) { return PyModuleDef_Init(&corvane::py::module_def); }
