/*
 * Python-facing controls for the log sink. route_to_python sends records to a buffer at a
 * threshold derived from a Python logging level. route_to_stderr sends them back out, with the
 * threshold taken from the environment. drain_logs empties the buffer into (records, dropped),
 * where each record is a (level, target, message) tuple. wait_logs_blocking releases the
 * interpreter lock and waits, in signal-checking steps, until records are pending or the timeout
 * ends.
 */
#include "py/logging.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "net/log_sink.hpp"
#include "py/args.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"
#include "py/text.hpp"
#include "py/values.hpp"

namespace corvane::py {

namespace {

Ref none() { return Ref::borrow(Py_None); }

}  // namespace

PyObject* route_to_python(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"level", false}};
        PyObject* bound[1];
        if (!bind_args("route_to_python", params, args, nargs, kwnames, bound)) return {};
        // A real -1 and a failed conversion look alike, so only -1 with an error set counts as
        // failure, and the argument name is then noted on that error.
        const long long level = PyLong_AsLongLong(bound[0]);
        if (level == -1 && PyErr_Occurred()) {
            note_argument("route_to_python", "level");
            return {};
        }
        log::set_route_to_buffer(true);
        log::set_threshold(log::threshold_for_python_level(level));
        return none();
    });
}

PyObject* route_to_stderr(PyObject*, PyObject*) {
    return entry([&]() -> Ref {
        log::set_route_to_buffer(false);
        log::set_threshold(log::threshold_from_env());
        return none();
    });
}

PyObject* drain_logs(PyObject*, PyObject*) {
    return entry([&]() -> Ref {
        log::Drained drained = log::buffer_drain();
        Ref list(PyList_New(static_cast<Py_ssize_t>(drained.records.size())));
        if (!list) return {};
        Py_ssize_t i = 0;
        for (const auto& r : drained.records) {
            Ref level(PyLong_FromLong(r.level));
            // Field values may carry bytes from peers; never lose a record
            // to them.
            Ref target = replacing_text(r.target);
            Ref message = replacing_text(r.message);
            if (!level || !target || !message) return {};
            Ref tuple(PyTuple_Pack(3, level.get(), target.get(), message.get()));
            if (!tuple) return {};
            // PyList_SetItem steals the reference, so the tuple is released from its Ref rather
            // than dropped twice. A failure part-way discards the whole list and the records
            // already drained with it.
            PyList_SetItem(list.get(), i++, tuple.release());  // steals
        }
        Ref dropped(PyLong_FromUnsignedLongLong(drained.dropped));
        if (!dropped) return {};
        return Ref(PyTuple_Pack(2, list.get(), dropped.get()));
    });
}

PyObject* wait_logs_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> Ref {
        static constexpr Param params[] = {{"timeout", false}};
        PyObject* bound[1];
        if (!bind_args("wait_logs_blocking", params, args, nargs, kwnames, bound)) return {};
        // As at the level argument, only -1.0 with an error set marks a failed conversion.
        const double seconds = PyFloat_AsDouble(bound[0]);
        if (seconds == -1.0 && PyErr_Occurred()) {
            note_argument("wait_logs_blocking", "timeout");
            return {};
        }
        // Out-of-range values mean an immediate check, never an endless wait.
        const core::Duration d = seconds_from_double(seconds).value_or(core::Duration{});
        // The cap is INT64_MAX / 2e9 = 4611686018 seconds, so the limit in nanoseconds stays at
        // half the int64 range. That leaves room to add it to now() for the deadline.
        constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2'000'000'000);
        const std::chrono::nanoseconds limit = d.secs >= kMaxSecs
                                                   ? std::chrono::seconds(kMaxSecs)
                                                   : std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
        // In steps that check for signals, on the thread that runs their
        // handlers, as every blocking call waits.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
        bool pending = false;
        detail::SignalWait signals;
        // An empty check means the wait goes in one piece for the whole limit. Otherwise, the
        // first wait is cut to at most kWaitStep.
        const net::CancelCheck check = signals.check([&] { pending = log::buffer_wait(left()); });
        {
            WithoutInterpreterLock unlocked;
            try {
                pending = log::buffer_wait(check ? std::min<std::chrono::nanoseconds>(limit, net::kWaitStep) : limit);
                // The loop stops once records are pending, the deadline has passed, or the check
                // reports true.
                while (!pending && check && left() > std::chrono::nanoseconds::zero() && !check())
                    pending = log::buffer_wait(std::min<std::chrono::nanoseconds>(left(), net::kWaitStep));
            } catch (...) {
                // Nothing may be raised without the lock; report nothing pending.
            }
        }
        // When the signal wait reports a raised error, that error is returned in place of the
        // result.
        if (signals.restore_raised()) return {};
        // True when records are waiting to be drained, and False when the time ran out first.
        return Ref::borrow(pending ? Py_True : Py_False);
    });
}

}  // namespace corvane::py
