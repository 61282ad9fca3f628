// What becomes of a thread that the interpreter ends inside the module once
// the exit has begun, and of a child forked then. Each test runs in a fresh
// copy of this program, as marking the exit cannot be undone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "embed_support.hpp"
#include "py/boundary.hpp"
#include "py/bridge.hpp"
#include "py/gil.hpp"

namespace corvane::py {
namespace {

std::atomic<pid_t> g_ended_thread{0};

// What the interpreter does to a thread that takes the lock back once
// finalisation has begun: gives the lock up and calls pthread_exit, whose
// unwind runs through every frame above, the module's among them.
PyObject* end_this_thread(PyObject*, PyObject*) {
    g_ended_thread.store(gettid());
    (void)PyEval_SaveThread();
    pthread_exit(nullptr);
}

// convert(value): a module entry point that converts `value` as a blocking
// call converts its timeout, holding references in its frames meanwhile.
PyObject* convert(PyObject*, PyObject* value) {
    return entry([value]() -> Ref {
        Ref held = Ref::borrow(value);
        std::optional<double> seconds;
        if (!extract_timeout("convert", held.get(), seconds)) return {};
        return Ref(PyFloat_FromDouble(seconds.value_or(-1.0)));
    });
}

PyMethodDef test_functions[] = {
    {"end_this_thread", end_this_thread, METH_NOARGS, nullptr},
    {"convert", convert, METH_O, nullptr},
};

// Whether thread `tid` of this process sleeps in a system call: where a
// thread waits for the process to end.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which ends with the last ')'.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

bool eventually(const auto& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ThreadEnd, AThreadEndedInsideACallIntoPythonCodeWaitsForTheProcessToEndWithoutUnwindingTheModule) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            embed::install_in_main(test_functions);
            embed::run_in_main(
                "import threading\n"
                "class Ender:\n"
                "    def __float__(self):\n"
                "        end_this_thread()\n"
                "ender = threading.Thread(target=convert, args=(Ender(),), daemon=True)\n",
                "<thread end>");
            mark_finalizing();
            embed::run_in_main("ender.start()\n", "<thread end>");
            // An unwind through the entry point or the conversion, which must
            // not throw, would have aborted the process by now.
            const bool parked = eventually([] {
                const pid_t tid = g_ended_thread.load();
                return tid != 0 && sleeping(tid);
            });
            std::_Exit(parked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ThreadEnd, AChildForkedOnceTheExitBeganOnAnotherThreadIsAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The exit runs on a thread of its own; this one goes on.
            std::thread([] { mark_finalizing(); }).join();
            if (!finalizing()) std::_Exit(2);
            PyOS_BeforeFork();
            const pid_t child = fork();
            if (child == 0) {
                PyOS_AfterFork_Child();
                // A parent thread's exit is none of the child's business:
                // calls go in and come back, the lock's too.
                if (finalizing() || python_left_to_the_exit()) std::_Exit(3);
                embed::run_in_main(
                    "import _corvane\n"
                    "assert _corvane.wire_version() >= 1\n",
                    "<forked child>");
                { WithoutInterpreterLock unlocked; }
                std::_Exit(::testing::Test::HasFailure() ? 4 : 0);
            }
            PyOS_AfterFork_Parent();
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child) std::_Exit(5);
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::py
