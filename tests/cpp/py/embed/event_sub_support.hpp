#pragma once

// What the tests of an EventSub's reads share: a subscription of the test's
// own, whose events the test's code publishes, and the runtime's threads
// held by the test, so that a read's trip through the runtime is as slow as
// the test needs and never as fast as luck makes it.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embed_support.hpp"
#include "net/process_runtime.hpp"
#include "py/bridge.hpp"
#include "py/events/stream.hpp"
#include "py/gil.hpp"
#include "py/node_object.hpp"

namespace corvane::py::embed {

inline constexpr std::chrono::seconds kGiveUp{20};

// Keeps every thread of one of the runtime's pools inside a job of the
// test's until let go. Such jobs touch no Python: the threads never take
// the interpreter lock.
class HeldThreads {
public:
    // Returns once each of the pool's `threads` runs one of the jobs:
    // whatever the pool had been handed before has had its turn by then.
    // False when they never all come.
    bool hold(net::ProcessRuntime::Executor pool, std::size_t threads) {
        {
            std::lock_guard lock(mutex_);
            held_ = true;
        }
        for (std::size_t i = 0; i < threads; ++i) {
            asio::post(pool, [this] {
                std::unique_lock lock(mutex_);
                ++inside_;
                changed_.notify_all();
                // Bounded, so that a test that dies holding the threads
                // cannot hang the ones after it.
                changed_.wait_for(lock, kGiveUp, [this] { return !held_; });
                --inside_;
                changed_.notify_all();
            });
        }
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGiveUp, [&] { return inside_ == threads; });
    }

    void let_go() {
        std::unique_lock lock(mutex_);
        held_ = false;
        changed_.notify_all();
        changed_.wait_for(lock, kGiveUp, [this] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    bool held_ = false;
};

inline HeldThreads g_workers;
inline std::shared_ptr<net::Subscribers> g_registry;

inline net::Event joined(const std::string& name) {
    core::MemberInfo m;
    m.name.assign(name.begin(), name.end());
    m.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
    return net::event::MemberJoined{m};
}

// hold_workers(): every runtime worker busy with a job of the test's.
inline PyObject* hold_workers(PyObject*, PyObject*) {
    bool held = false;
    // Taken holding the lock: the first use in the process notes the
    // interpreter the runtime's threads are to use.
    auto runtime = get_runtime();
    {
        WithoutInterpreterLock unlocked;
        held = runtime && g_workers.hold((*runtime)->executor(), (*runtime)->threads());
    }
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, "the runtime's workers never all came to be held");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// let_workers_go(): the workers run what was handed to them meanwhile.
inline PyObject* let_workers_go(PyObject*, PyObject*) {
    {
        WithoutInterpreterLock unlocked;
        g_workers.let_go();
    }
    Py_RETURN_NONE;
}

// publish(*names): a member joined for each name, all in one batch.
inline PyObject* publish(PyObject*, PyObject* args) {
    std::vector<net::Event> events;
    for (Py_ssize_t i = 0; i < PyTuple_Size(args); ++i) {
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(args, i), &size);
        if (!name) return nullptr;
        events.push_back(joined(std::string(name, static_cast<std::size_t>(size))));
    }
    g_registry->publish(events);
    Py_RETURN_NONE;
}

// A new subscription with nothing queued and room for `capacity` events,
// as the global `sub` of the test's code.
inline void subscribe_as_sub(std::uint64_t capacity = 64) {
    if (g_registry) g_registry->close_all(net::CloseReason::Normal);
    g_registry = std::make_shared<net::Subscribers>(capacity);
    Ref sub = new_event_sub_object(std::make_shared<EventStream>(g_registry->subscribe()));
    ASSERT_TRUE(sub);
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    ASSERT_EQ(PyObject_SetAttrString(main_module.get(), "sub", sub.get()), 0);
}

// After each test: the workers go, whatever read a failed test left
// waiting ends, and `sub` goes.
inline void end_subscription() {
    g_workers.let_go();
    if (g_registry) g_registry->close_all(net::CloseReason::Normal);
    g_registry.reset();
    Ref main_module = Ref::borrow(PyImport_AddModule("__main__"));
    if (PyObject_HasAttrString(main_module.get(), "sub") && PyObject_DelAttrString(main_module.get(), "sub") < 0)
        PyErr_Clear();
}

}  // namespace corvane::py::embed
