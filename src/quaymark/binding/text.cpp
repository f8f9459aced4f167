// Text helpers that need the host's string methods.
#include "text.hpp"

namespace quaymark::binding {

PyObject* host_upper(PyObject* str) noexcept {
    static PyObject* const upper = PyUnicode_InternFromString("upper");
    if (!upper) return nullptr;
    return PyObject_CallMethodNoArgs(str, upper);
}

}  // namespace quaymark::binding
