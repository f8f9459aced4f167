// The module frame: one entry point per module runs its body in order, defining the attributes
// in that order; a failing step fails the import and leaves nothing half-built.
#pragma once

#include "function.hpp"
#include "protocols.hpp"
#include "ref.hpp"

#include <cstddef>
#include <initializer_list>

namespace quaymark::binding {

class ModuleBody {
  public:
    explicit ModuleBody(PyObject* module) noexcept : module_(module) {}
    PyObject* module() const noexcept { return module_; }

    // Binds `name` to `value` (may be null after a failed call: false). False on error.
    bool add(const char* name, Ref value) noexcept;
    // Makes a function of this module and binds it under its name; the function, or null.
    Ref add_function(const FunctionDef& def) noexcept;
    // Imports `name` relative to this module's package ("boxcode" from "quaymark.fusion").
    Ref import_sibling(const char* name) noexcept;

  private:
    PyObject* module_;  // borrowed: the module being built
};

// One module of the package: made once per process, in the main interpreter, by running its
// body; every later creation (an import after the module was taken out of sys.modules) gives
// the very same module object again.
//
// The module is single-phase, its state process-wide. Its definition says it has no state of
// its own (a size of 0, not -1), so that the interpreter asks the entry point again whenever
// it needs the module anew, instead of copying the first module's namespace into a new one:
// the entry point can then hand back the one module, and refuse any interpreter but the main
// one every time it is asked.
class ModuleFrame {
  public:
    // `name` is the full dotted name; `siblings`, the modules of the package that the body
    // imports: importing the module again imports them again too, as the first import did, so
    // that a caller who took them all out of sys.modules gets them all back.
    ModuleFrame(const char* name, const char* doc, bool (*body)(ModuleBody&),
                std::initializer_list<const char*> siblings = {}) noexcept
        : ModuleFrame(name, doc, body, nullptr) {
        std::size_t i = 0;
        for (const char* s : siblings) {
            if (i < kMaxSiblings) siblings_[i++] = s;
        }
    }
    // The same with a function of its own (or null) run when the module is handed out again.
    ModuleFrame(const char* name, const char* doc, bool (*body)(ModuleBody&),
                bool (*revive)(PyObject* module)) noexcept
        : def_{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
          refusal_{
              PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
          body_(body),
          revive_(revive) {}

    // What the entry point returns: a new reference to the module, or null with the error of
    // its body (nothing of it kept) or the ImportError of another interpreter.
    PyObject* create() noexcept;

  private:
    PyModuleDef def_;
    PyModuleDef refusal_;  // what another interpreter's host is handed (see compat.hpp)
    bool (*body_)(ModuleBody&);
    bool (*revive_)(PyObject* module);
    static constexpr std::size_t kMaxSiblings = 3;
    const char* siblings_[kMaxSiblings] = {};  // null past the last
    Kept made_;
};

}  // namespace quaymark::binding
