// Text helpers that need the host's string methods.
#include "text.hpp"

namespace quaymark::binding {

Ref host_upper(PyObject* str) noexcept {
    static PyObject* const upper = PyUnicode_InternFromString("upper");
    if (!upper) return {};
    return Ref::steal(PyObject_CallMethodNoArgs(str, upper));
}

}  // namespace quaymark::binding
