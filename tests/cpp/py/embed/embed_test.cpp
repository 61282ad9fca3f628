// The Python layer's boundary inside a real interpreter: the exception
// each failure becomes, the lookup of the error classes, argument notes,
// releases from other threads, and the converters that read Python values.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "embed_support.hpp"
#include "net/log_sink.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/logging.hpp"

// Declares the extension module's init function so the interpreter can build `_corvane` from this
// binary when it is first imported, rather than looking for a shared library on disk.
extern "C" PyObject* PyInit__corvane(void);

namespace corvane::py {
namespace {

// One interpreter for the whole run. `corvane` is stood in for by a bare
// package whose path the tests steer, so corvane._errors can be made to
// vanish and come back without the extension module.
class Interpreter : public ::testing::Environment {
public:
    // gtest runs this once before any test, and every test here relies on the interpreter it
    // starts and on the bare `corvane` package it puts into sys.modules.
    void SetUp() override {
        // The inittab entry has to be added before Py_InitializeEx, because the table of built-in
        // modules is read when the interpreter starts.
        PyImport_AppendInittab("_corvane", PyInit__corvane);
        // Without its signal handlers the interpreter leaves SIGPIPE at the
        // default, and asyncio's wake-up write from another thread can meet
        // a loop whose reading end asyncio.run has just closed: a real Python
        // process ignores SIGPIPE and sees EPIPE, which asyncio swallows.
        std::signal(SIGPIPE, SIG_IGN);
        // Passing 0 skips Python's own signal handlers, which is why SIGPIPE is set to ignored by
        // hand just above.
        Py_InitializeEx(0);
        // With an empty `__path__`, `corvane` is a package in which no submodule such as
        // corvane._errors can be found until use_errors_dir points the path at a directory.
        // `describe` formats an exception as module.Class(args) for raised().
        run("import sys, types\n"
            "pkg = types.ModuleType('corvane')\n"
            "pkg.__path__ = []\n"
            "sys.modules['corvane'] = pkg\n"
            "def describe(e):\n"
            "    return f'{type(e).__module__}.{type(e).__qualname__}{e.args!r}'\n");
    }
    // Static so that free helpers and tests can run code without holding the environment object. A
    // Python error fails the current test through run_in_main.
    static void run(const char* code) { embed::run_in_main(code, "<test>"); }
};

// Evaluates a single expression with __main__'s globals and returns a new reference. When
// compiling or evaluating fails, it returns an empty Ref and leaves the Python error set, so the
// test can inspect the exception afterwards.
Ref eval(const char* expr) {
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    Ref globals = Ref::borrow(PyModule_GetDict(main_module.get()));
    Ref compiled(Py_CompileString(expr, "<test>", Py_eval_input));
    return Ref(compiled ? PyEval_EvalCode(compiled.get(), globals.get(), globals.get()) : nullptr);
}

// The explicit size keeps any embedded NUL characters in the result. An object that is not a str
// yields the placeholder text rather than a string.
std::string text_of(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    return s ? std::string(s, static_cast<std::size_t>(n)) : std::string("<not text>");
}

// Replaces the package path, so the next lookup of corvane._errors searches only `dir`. The
// directory is pasted unescaped into a Python string literal, so it must not contain a quote.
void use_errors_dir(const char* dir) {
    const std::string code = std::string("sys.modules['corvane'].__path__ = ['") + dir + "']";
    Interpreter::run(code.c_str());
}

// The exception currently set, as module.Class(args), and clears it.
std::string raised() {
    // Returning a marker makes a text comparison fail visibly when no exception was set.
    if (!PyErr_Occurred()) return "<nothing raised>";
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    // PyErr_Fetch hands over the three references and clears the error indicator. Normalizing then
    // turns a lazily set value, such as one from PyErr_SetString, into a real exception instance
    // whose args describe can read.
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // Wrapping the three references in Ref releases them on every return path.
    Ref type(t), value(v), trace(tb);
    // `describe` was defined in __main__ by the environment's SetUp.
    Ref describe = eval("describe");
    Ref d(PyObject_CallFunctionObjArgs(describe.get(), value.get(), nullptr));
    // If describe itself raises, that error is cleared so no exception carries over into the next
    // check.
    if (!d) {
        PyErr_Clear();
        return "<describe failed>";
    }
    return text_of(d.get());
}

// Sets the Python exception that `e` maps to and reads it back as text, leaving no error set.
std::string raised_for(ApiError e) {
    set_pyerr(std::move(e));
    return raised();
}

// Once imported, the module is kept for the life of the process, so only a
// process that has never imported it can show the retry. The check runs in
// a fresh copy of this program started for this test alone, whatever the
// tests before it in this one imported.
TEST(Errors, MissingErrorsModuleIsRetried) {
    // The threadsafe style starts the test binary again and runs only this test in the child. The
    // child therefore begins with no import of corvane._errors, whereas a plain fork would inherit
    // the imports made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first lookup fails against a directory that does not exist, and the expected text shows
    // that the ModuleNotFoundError itself is raised. The second lookup runs after the path is
    // restored and must find the class, which shows the failed import was not remembered.
    EXPECT_EXIT(
        {
            use_errors_dir("/nonexistent-corvane-dir");
            const std::string missing = raised_for(ApiError::closed());
            use_errors_dir(CORVANE_PYTHON_PACKAGE_DIR);
            const std::string found = raised_for(ApiError::closed());
            const bool as_expected =
                missing == "builtins.ModuleNotFoundError(\"No module named 'corvane._errors'\",)" &&
                found == "corvane._errors.CorvaneClosed('the cluster is closed',)";
            std::fprintf(stderr, "without the module: %s\nwith it: %s\n", missing.c_str(), found.c_str());
            // Only the status counts: out at once, without the process's teardown.
            std::_Exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each ApiError and NodeError kind is raised and compared with its exact class and text, so any
// change to a message or a target class in the mapping shows up here.
TEST(Errors, EveryMapping) {
    use_errors_dir(CORVANE_PYTHON_PACKAGE_DIR);
    using net::NodeError;
    using net::NodeErrorKind;
    const std::pair<std::string, std::string> forked{
        raised_for(ApiError::forked()),
        "corvane._errors.CorvaneClosed('this cluster was created in another process; create clusters after "
        "os.fork(), never before',)"};
    EXPECT_EQ(forked.first, forked.second);
    EXPECT_EQ(raised_for(ApiError::timeout()), "builtins.TimeoutError('timed out',)");
    EXPECT_EQ(raised_for(ApiError::failed()),
              "corvane._errors.CorvaneClosed('the node stopped on an internal error',)");
    EXPECT_EQ(raised_for(ApiError::bad_argument("timeout", "must be a non-negative number of seconds")),
              "builtins.ValueError('timeout must be a non-negative number of seconds',)");
    // A config error carries the field name as a second argument, next to the message.
    EXPECT_EQ(raised_for(ApiError::net(NodeError::config(core::ConfigError{"name", "must be 1 to 64 bytes"}))),
              "corvane._errors.ConfigError('name must be 1 to 64 bytes', 'name')");
    // I/O errors map by errno. EADDRINUSE has no builtin OSError subclass, so it stays a plain
    // OSError, while ECONNREFUSED and EACCES become ConnectionRefusedError and PermissionError.
    EXPECT_EQ(raised_for(ApiError::net(NodeError::io(net::io_error_from_errno(EADDRINUSE)))),
              "builtins.OSError('Address already in use',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError::io(net::io_error_from_errno(ECONNREFUSED)))),
              "builtins.ConnectionRefusedError('Connection refused',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError::io(net::io_error_from_errno(EACCES)))),
              "builtins.PermissionError('Permission denied',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::JoinFailed))),
              "corvane._errors.JoinError('no seed answered',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::Unresolved))),
              "corvane._errors.JoinError('no seed resolved to an address',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::MetaTooLarge))),
              "corvane._errors.MetaTooLarge('encoded metadata is larger than max_meta_bytes',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::Left))),
              "corvane._errors.CorvaneClosed('this node has left the cluster',)");
    // A node-level Timeout becomes CorvaneError, unlike ApiError::timeout, which becomes the
    // builtin TimeoutError.
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::Timeout))),
              "corvane._errors.CorvaneError('timed out',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::Closed))),
              "corvane._errors.CorvaneError('the node is closed',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::KeyInUse))),
              "corvane._errors.KeyringError('key is the one in use',)");
    EXPECT_EQ(raised_for(ApiError::net(NodeError(NodeErrorKind::NotEncrypted))),
              "corvane._errors.KeyringError('this node runs without encryption and has no keys',)");

    // from_python passes on the exception already set in the interpreter, so one is set first.
    PyErr_SetString(PyExc_KeyError, "passed through");
    EXPECT_EQ(raised_for(ApiError::from_python()), "builtins.KeyError('passed through',)");
}

TEST(Errors, ConfigErrorIsAValueError) {
    use_errors_dir(CORVANE_PYTHON_PACKAGE_DIR);
    // set_config_error raises directly, and its class must also match ValueError, so `except
    // ValueError` catches it.
    set_config_error("probe_timeout", "must be positive and below probe_interval");
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    EXPECT_EQ(raised(),
              "corvane._errors.ConfigError('probe_timeout must be positive and below probe_interval', "
              "'probe_timeout')");
}

TEST(Errors, AttributeThatIsNotAClass) {
    use_errors_dir(CORVANE_PYTHON_PACKAGE_DIR);
    // Replacing the class with an int makes the lookup raise TypeError, and deleting it makes the
    // lookup raise AttributeError. Earlier tests had already raised CorvaneClosed successfully, so
    // these failures show the attribute is read again at every raise. The original is kept in
    // `saved` so later tests see the real class.
    Interpreter::run("import corvane._errors as _e\nsaved = _e.CorvaneClosed\n_e.CorvaneClosed = 5\n");
    set_pyerr(ApiError::closed());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    Interpreter::run("del _e.CorvaneClosed\n");
    set_pyerr(ApiError::closed());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    Interpreter::run("_e.CorvaneClosed = saved\n");
    EXPECT_EQ(raised_for(ApiError::closed()), "corvane._errors.CorvaneClosed('the cluster is closed',)");
}

// entry converts a C++ exception into a nullptr return with InternalFailure set. InternalFailure
// derives from BaseException but not from Exception, so an `except Exception` in Python code does
// not catch it.
TEST(Boundary, CppExceptionsBecomeTheUnexpectedFailure) {
    PyObject* r = entry([]() -> Ref { throw std::runtime_error("invariant broke"); });
    EXPECT_EQ(r, nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
    EXPECT_EQ(raised(), "corvane._corvane.InternalFailure('invariant broke',)");

    // fail() sets the mapped exception and returns an empty Ref, which entry turns into nullptr.
    r = entry([]() -> Ref { return fail(ApiError::timeout()); });
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(raised(), "builtins.TimeoutError('timed out',)");
}

// note_argument adds exactly one note that names the argument, and it keeps the original exception
// type unchanged.
TEST(Boundary, NoteNamesTheArgumentAndKeepsTheException) {
    PyErr_SetString(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    note_argument("route_to_python", "level");
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type(t), value(v), trace(tb);
    EXPECT_EQ(type.get(), PyExc_TypeError);
    Ref notes(PyObject_GetAttrString(value.get(), "__notes__"));
    ASSERT_TRUE(notes);
    ASSERT_EQ(PyList_Size(notes.get()), 1);
    EXPECT_NE(text_of(PyList_GetItem(notes.get(), 0)).find("'level'"), std::string::npos);
}

// A reference released on a thread other than an entry point is only queued; the count falls when
// an EntryScope is next entered and left.
TEST(Releases, ObjectsDroppedOnOtherThreadsWaitForAnEntryPoint) {
    Ref obj(PyList_New(0));
    Ref weak_target = obj;  // a second reference to watch the count
    const Py_ssize_t before = Py_REFCNT(obj.get());
    // Ref(obj) makes a copy, adding a reference, and release() hands out the raw pointer without
    // dropping it. The count therefore stays at before + 1 until something lets that reference go.
    PyObject* handed = Ref(obj).release();
    EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);
    // The main thread gives up the GIL while the other thread runs release_later and is joined.
    Py_BEGIN_ALLOW_THREADS;
    std::thread([handed] { release_later(handed); }).join();
    Py_END_ALLOW_THREADS;
    EXPECT_EQ(Py_REFCNT(obj.get()), before + 1);  // queued, not released
    { EntryScope scope; }
    EXPECT_EQ(Py_REFCNT(obj.get()), before);
}

// Keys are accepted only as a bytes object of exactly 32 bytes or as a str of base64 text, and
// whitespace around the text is allowed. A bytearray, an int, bytes of length 31 or 33, and a
// base64 text that decodes to fewer bytes are all refused. No refusal leaves a Python error set.
TEST(Convert, Keys) {
    const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    Ref bytes32(PyBytes_FromStringAndSize("0123456789abcdef0123456789abcdef", 32));
    Ref bytes31(PyBytes_FromStringAndSize("0123456789abcdef0123456789abcde", 31));
    Ref bytes33(PyBytes_FromStringAndSize("0123456789abcdef0123456789abcdef0", 33));
    Ref barray = eval("bytearray(32)");
    Ref number(PyLong_FromLong(5));
    Ref text(PyUnicode_FromString((" " + b64 + "\n").c_str()));
    Ref short_text(PyUnicode_FromString("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="));
    EXPECT_TRUE(extract_key(bytes32.get()));
    EXPECT_FALSE(extract_key(bytes31.get()));
    EXPECT_FALSE(extract_key(bytes33.get()));
    EXPECT_FALSE(extract_key(barray.get()));
    EXPECT_FALSE(extract_key(number.get()));
    EXPECT_FALSE(extract_key(short_text.get()));
    auto k = extract_key(text.get());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->bytes()[31], 31);
    EXPECT_FALSE(PyErr_Occurred());
}

// Any object whose items() yields pairs of str is accepted, and the order is kept. A non-str
// value, a plain list of pairs, an items() that raises, and triples are all refused, and the final
// check shows that none of these refusals leaves an error set.
TEST(Convert, StrMappings) {
    auto ok = extract_str_mapping(eval("{'a': 'x', 'b': ''}").get());
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[1].first, "b");
    Interpreter::run(
        "class M:\n    def items(self):\n        return iter([('k', 'v')])\n"
        "class Bad:\n    def items(self):\n        raise KeyError('x')\n"
        "class Three:\n    def items(self):\n        return [('a', 'b', 'c')]\n");
    EXPECT_TRUE(extract_str_mapping(eval("M()").get()));
    EXPECT_FALSE(extract_str_mapping(eval("{'a': 1}").get()));
    EXPECT_FALSE(extract_str_mapping(eval("[('a', 'b')]").get()));
    EXPECT_FALSE(extract_str_mapping(eval("Bad()").get()));
    EXPECT_FALSE(extract_str_mapping(eval("Three()").get()));
    EXPECT_FALSE(PyErr_Occurred());
}

// A None value becomes an empty optional. Unlike the str-mapping converter, refusals here leave an
// error set: a ValueError that names the key for a non-str value, and a TypeError for a non-str
// key.
TEST(Convert, MetaChanges) {
    auto c = extract_meta_changes(eval("{'a': None, 'b': 'x'}").get());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ((*c)[0].first, "a");
    EXPECT_FALSE((*c)[0].second);
    EXPECT_EQ((*c)[1].second, std::optional<std::string>("x"));
    EXPECT_FALSE(extract_meta_changes(eval("{'a': 1}").get()));
    EXPECT_EQ(raised(), "builtins.ValueError('meta value for \"a\" must be a str or None',)");
    EXPECT_FALSE(extract_meta_changes(eval("{1: 'x'}").get()));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

// ns() folds the secs and nanos result into a single count; for example, 0.25 gives secs 0 and
// nanos 250'000'000. Ints, floats and timedeltas are accepted, and -0.0 gives 0. Infinity, NaN,
// negatives, bool, str and 2.0 ** 64 seconds are refused, each without leaving a Python error set.
TEST(Convert, Seconds) {
    const auto ns = [](const char* expr) -> std::optional<std::uint64_t> {
        auto d = extract_seconds(eval(expr).get());
        EXPECT_FALSE(PyErr_Occurred()) << expr;
        if (!d) return std::nullopt;
        return d->secs * 1'000'000'000ull + d->nanos;
    };
    Interpreter::run("import datetime\n");
    EXPECT_EQ(ns("0.25"), 250'000'000u);
    EXPECT_EQ(ns("datetime.timedelta(milliseconds=250)"), 250'000'000u);
    EXPECT_EQ(ns("1"), 1'000'000'000u);
    EXPECT_EQ(ns("-0.0"), 0u);
    EXPECT_FALSE(ns("float('inf')"));
    EXPECT_FALSE(ns("float('nan')"));
    EXPECT_FALSE(ns("-1"));
    EXPECT_FALSE(ns("True"));
    EXPECT_FALSE(ns("'1'"));
    EXPECT_FALSE(ns("2.0 ** 64"));
    EXPECT_FALSE(ns("datetime.timedelta(seconds=-1)"));
}

// An absent list gives an empty result and sets no Python error. A bad entry makes the whole call
// fail and stores the ApiError in `error`, and raising that error shows the message quoting the
// entry without its surrounding spaces.
TEST(Convert, Seeds) {
    ApiError error = ApiError::closed();
    auto none = extract_seeds(std::nullopt, &error);
    EXPECT_FALSE(none);
    EXPECT_FALSE(PyErr_Occurred());
    auto ok = extract_seeds(std::vector<std::string>{"10.0.0.1:7946", "db.example:1"}, &error);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
    auto bad = extract_seeds(std::vector<std::string>{"10.0.0.1:7946", " bad "}, &error);
    EXPECT_FALSE(bad);
    EXPECT_EQ(raised_for(std::move(error)),
              "builtins.ValueError('seed \"bad\" is not \"host:port\" with an IP address or a DNS name',)");
}

// None and nullptr both mean no argument: the result is empty and `failed` stays false. A tuple or
// list of str is accepted, and an empty list gives an engaged empty vector. A str, an int, a dict,
// a mixed list or an iterator sets `failed` and raises TypeError, and the message mentions
// Sequence.
TEST(Convert, SeedsArgument) {
    bool failed = true;
    EXPECT_FALSE(extract_seeds_argument(Py_None, &failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(extract_seeds_argument(nullptr, &failed));
    EXPECT_FALSE(failed);
    auto texts = extract_seeds_argument(eval("('10.0.0.1:1', 'db.example:2')").get(), &failed);
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string>{"10.0.0.1:1", "db.example:2"}));
    EXPECT_TRUE(extract_seeds_argument(eval("[]").get(), &failed));
    const char* refused[] = {"'10.0.0.1:7946'", "5", "{'a': 1}", "['a', 1]", "iter(['a'])"};
    for (const char* expr : refused) {
        EXPECT_FALSE(extract_seeds_argument(eval(expr).get(), &failed)) << expr;
        EXPECT_TRUE(failed) << expr;
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError)) << expr;
        PyErr_Clear();
    }
    EXPECT_FALSE(extract_seeds_argument(eval("{'a': 1}").get(), &failed));
    EXPECT_NE(raised().find("Sequence"), std::string::npos);
    Interpreter::run(
        "class Broken:\n"
        "    def __len__(self): raise ValueError('no len')\n"
        "    def __getitem__(self, i):\n"
        "        if i == 0: return 'a:1'\n"
        "        raise KeyError('iteration failed')\n");
    // The KeyError raised by the object's own item lookup reaches the caller as it is, not
    // replaced by a TypeError.
    EXPECT_FALSE(extract_seeds_argument(eval("Broken()").get(), &failed));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));  // passed on unchanged
    PyErr_Clear();
}

// The module's log functions, reachable from the embedded interpreter's
// __main__ together with a way to emit records from C++.
PyObject* emit_records(PyObject*, PyObject* arg) {
    // PyLong_AsLong returns -1 on error, so a negative result combined with a set error means the
    // argument was refused. A negative count without an error emits nothing.
    const long n = PyLong_AsLong(arg);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    // Each round emits one record at each of the five levels. The Warn record's field shows up as
    // " n=2" after its message, both in drained records and in stderr lines.
    for (long i = 0; i < n; ++i) {
        log::emit(log::Level::Trace, "t", "trace", {{"i", std::to_string(i)}});
        log::emit(log::Level::Debug, "t", "debug");
        log::emit(log::Level::Info, "t", "info");
        log::emit(log::Level::Warn, "_corvane::runtime", "keeping the running value", {{"n", "2"}});
        log::emit(log::Level::Error, "t", "error");
    }
    Py_RETURN_NONE;
}

// The detached thread emits after 100 ms, so a waiter is already blocked when the record arrives.
// Because it is detached, the thread can outlive the call.
PyObject* emit_later(PyObject*, PyObject*) {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log::emit(log::Level::Error, "t", "from a thread");
    }).detach();
    Py_RETURN_NONE;
}

// route_to_python and wait_logs_blocking use the fastcall-with-keywords signature, so they are
// cast through a plain function pointer to fit the PyCFunction slot. The METH_FASTCALL |
// METH_KEYWORDS flags tell Python which signature to call them with.
PyMethodDef log_functions[] = {
    {"route_to_python", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route_to_python)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"route_to_stderr", route_to_stderr, METH_NOARGS, nullptr},
    {"drain_logs", drain_logs, METH_NOARGS, nullptr},
    {"wait_logs", wait_logs, METH_NOARGS, nullptr},
    {"wait_logs_blocking", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_logs_blocking)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"emit", emit_records, METH_O, nullptr},
    {"emit_later", emit_later, METH_NOARGS, nullptr},
};

class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        // The static local installs the subscriber and adds the functions once per process, even
        // though SetUp runs before every test.
        static bool installed = [] {
            log::install_routed_subscriber();
            Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
            for (PyMethodDef& def : log_functions) {
                Ref fn(PyCFunction_New(&def, nullptr));
                PyObject_SetAttrString(main_module.get(), def.ml_name, fn.get());
            }
            return true;
        }();
        (void)installed;
        // Draining first keeps records left over from earlier tests out of this one.
        Interpreter::run("drain_logs()\n");
    }
    // Restores the stderr route and empties the buffer, so the next test starts from the same
    // state.
    void TearDown() override { Interpreter::run("route_to_stderr()\ndrain_logs()\n"); }
};

// Records map to Python levels 5, 10, 20, 30 and 40 for trace through error. A threshold keeps
// records at or above it, a threshold of 0 or below (or True) keeps all of them, and 51 keeps
// none. The refused 1.5 leaves the threshold at 30, so one round still yields the two records at
// 30 and 40.
TEST_F(Logging, ThresholdsByPythonLevel) {
    Interpreter::run(
        "def levels(level):\n"
        "    route_to_python(level)\n"
        "    emit(1)\n"
        "    records, dropped = drain_logs()\n"
        "    assert dropped == 0\n"
        "    return [r[0] for r in records]\n"
        "assert levels(20) == [20, 30, 40], levels(20)\n"
        "assert levels(50) == [40]\n"
        "assert levels(51) == []\n"
        "assert levels(-1) == [5, 10, 20, 30, 40]\n"
        "assert levels(0) == [5, 10, 20, 30, 40]\n"
        "assert levels(True) == [5, 10, 20, 30, 40]\n"
        "assert levels(10) == [10, 20, 30, 40]\n"
        "assert levels(30) == [30, 40]\n"
        "route_to_python(30)\n"
        "emit(1)\n"
        "assert drain_logs() == ([(30, '_corvane::runtime', 'keeping the running value n=2'), (40, 't', 'error')], "
        "0)\n"
        "try:\n"
        "    route_to_python(1.5)\n"
        "except TypeError:\n"
        "    pass\n"
        "emit(1)\n"
        "assert len(drain_logs()[0]) == 2  # unchanged by the refused call\n");
    EXPECT_FALSE(PyErr_Occurred());
}

// At threshold 40, emit(4100) buffers 4100 error records. Only the newest 4096 are kept and the 4
// dropped are counted. Records stay buffered across the switch to stderr, and
// wait_logs_blocking(0) returns at once with True while records are pending and False once the
// buffer is empty.
TEST_F(Logging, BufferKeepsTheNewest4096) {
    Interpreter::run(
        "route_to_python(40)\n"
        "emit(4100)\n"
        "records, dropped = drain_logs()\n"
        "assert len(records) == 4096 and dropped == 4, (len(records), dropped)\n"
        "assert records[0] == (40, 't', 'error')\n"
        "assert drain_logs() == ([], 0)\n"
        "emit(1)\n"
        "route_to_stderr()\n"
        "assert wait_logs_blocking(0) is True\n"
        "assert drain_logs() == ([(40, 't', 'error')], 0)  # kept across the route change\n"
        "assert wait_logs_blocking(0) is False\n");
}

// On the stderr route the threshold comes from CORVANE_LOG. The padded, mixed-case value still
// selects debug, so the trace records are dropped. Level names are right-aligned to five
// characters, and nothing goes into the buffer.
TEST_F(Logging, StderrLineAndCorvaneLog) {
    ::setenv("CORVANE_LOG", " Debug\n", 1);
    ::testing::internal::CaptureStderr();
    Interpreter::run("route_to_stderr()\nemit(1)\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("CORVANE_LOG");
    EXPECT_EQ(err,
              "corvane DEBUG t: debug\n"
              "corvane  INFO t: info\n"
              "corvane  WARN _corvane::runtime: keeping the running value n=2\n"
              "corvane ERROR t: error\n");
    Interpreter::run("assert drain_logs() == ([], 0)\n");
}

// wait_logs_blocking returns True as soon as the record from the thread arrives, well before its
// 30 s timeout. A wait_logs future resolves to (), and it resolves at once if records are already
// pending. A cancelled waiter does not use up the wake-up, and every pending waiter resolves.
TEST_F(Logging, WaitsWakeWhenARecordArrives) {
    Interpreter::run(
        "import asyncio, time\n"
        "route_to_python(40)\n"
        "start = time.monotonic()\n"
        "emit_later()\n"
        "assert wait_logs_blocking(30) is True\n"
        "assert time.monotonic() - start < 20\n"
        "drain_logs()\n"
        "async def main():\n"
        "    f = wait_logs()\n"
        "    await asyncio.sleep(0.05)\n"
        "    assert not f.done()\n"
        "    emit_later()\n"
        "    assert await asyncio.wait_for(f, 20) == ()\n"
        "    g = wait_logs()\n"
        "    assert await asyncio.wait_for(g, 20) == ()  # still pending: at once\n"
        "    drain_logs()\n"
        "    h = wait_logs()\n"
        "    h.cancel()\n"
        "    k = wait_logs()\n"
        "    m = wait_logs()\n"
        "    await asyncio.sleep(0.05)\n"
        "    emit(1)\n"
        "    assert await asyncio.wait_for(k, 20) == ()  # not lost to the cancelled wait\n"
        "    assert await asyncio.wait_for(m, 20) == ()  # every waiter sees the record\n"
        "asyncio.run(main())\n");
}

// Importing again builds a new module object, but log::current() stays the same. Routing set
// through the second module fills the buffer that the first module drains, so the two share one
// logging state.
TEST_F(Logging, ImportingAgainKeepsOneSubscriber) {
    Interpreter::run(
        "import sys, importlib\n"
        "first = importlib.import_module('_corvane')\n");
    const auto subscriber = log::current();
    Interpreter::run(
        "del sys.modules['_corvane']\n"
        "second = importlib.import_module('_corvane')\n"
        "assert second is not first and second.__all__ == first.__all__\n"
        "second.route_to_python(40)\n"
        "emit(1)\n"
        "assert first.drain_logs() == ([(40, 't', 'error')], 0)\n");
    EXPECT_EQ(log::current(), subscriber);
}

}  // namespace
}  // namespace corvane::py

// AddGlobalTestEnvironment takes ownership of the Interpreter, whose SetUp runs before the first
// test.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new corvane::py::Interpreter);
    return RUN_ALL_TESTS();
}
