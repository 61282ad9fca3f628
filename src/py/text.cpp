// The UTF-8 text helpers of the Python layer.

#include "py/text.hpp"

namespace corvane::py {

// PyUnicode_FromStringAndSize decodes strictly, so invalid UTF-8 gives an empty Ref with
// UnicodeDecodeError set. The handler exists because the call may run Python code (a collection),
// where the interpreter can end the thread with a forced unwind that must stop in this noexcept
// frame.
Ref strict_text(std::string_view text) noexcept try {
    return Ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref replacing_text(std::string_view text) noexcept try {
    // The "replace" handler puts U+FFFD in place of each invalid sequence, so decoding fails only
    // on errors such as running out of memory.
    return Ref(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

Ref replacing_text(proto::ByteView bytes) noexcept try { return replacing_text(proto::as_text(bytes)); } catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

std::optional<std::string_view> str_utf8(PyObject* str) noexcept try {
    Py_ssize_t len = 0;
    // The UTF-8 buffer is cached inside the str, so the view stays valid as long as the str is
    // alive.
    const char* data = PyUnicode_AsUTF8AndSize(str, &len);
    if (!data) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(len));
} catch (...) {
    if (thread_ending()) wait_for_the_process_to_end();
    std::terminate();
}

}  // namespace corvane::py
