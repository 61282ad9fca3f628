// The UTF-8 text helpers of the Python layer.

#include "py/text.hpp"

namespace corvane::py {

Ref strict_text(std::string_view text) noexcept {
    return Ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref replacing_text(std::string_view text) noexcept {
    return Ref(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref replacing_text(proto::ByteView bytes) noexcept { return replacing_text(proto::as_text(bytes)); }

std::optional<std::string_view> str_utf8(PyObject* str) noexcept {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &len);
    if (!data) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(len));
}

}  // namespace corvane::py
