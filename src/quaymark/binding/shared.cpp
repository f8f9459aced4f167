// The package's shared services as this library sees them.
#include "shared.hpp"

namespace quaymark::binding {
namespace {
// Borrowed, not copied: the Shared given to use_shared must outlive every later use.
const Shared* g_shared = nullptr;
}  // namespace

void use_shared(const Shared& shared) noexcept {
    g_shared = &shared;
}

const Shared& shared() noexcept {
    // Requires an earlier use_shared; where that is not certain, ask has_shared first.
    return *g_shared;
}

bool has_shared() noexcept {
    return g_shared != nullptr;
}

Ref make_function(const FunctionDef& def, PyObject* module) noexcept {
    if (!g_shared) {
        PyErr_SetString(PyExc_SystemError, "the package's function type is not loaded");
        return {};
    }
    return Ref::steal(g_shared->make_function(def, module));
}

bool made_by(PyObject* obj, PyObject* module, const char* name) noexcept {
    // Before the services are installed the answer is false, with no error set.
    return g_shared && g_shared->made_by(obj, module, name);
}

PyTypeObject* function_type() noexcept {
    return g_shared ? g_shared->function_type : nullptr;
}

}  // namespace quaymark::binding
