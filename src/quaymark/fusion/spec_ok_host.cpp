// The category check, `_spec_ok`: whether a reading conforms to the format of its field, by the
// rules of boxcode.
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "../boxcode/container_number.hpp"
#include "fusion_host.hpp"

namespace quaymark::fusion::host {
namespace {

using binding::HostUnicode;

// The categories `_spec_ok` knows, in the order it compares them.
enum class Category { container_no, iso_type, owner_code, serial, other };

// Which category `category` is, compared with each known one in order by `==` (the host's
// comparison for anything but an exact str). False with the host's error set.
bool category_of(PyObject* category, Category& out) noexcept {
    if (PyUnicode_CheckExact(category)) {
        if (!binding::ready(category)) return false;
        int k = 0;
        while (k < 4 && !binding::same_text(category, g_state.categories[k].get())) ++k;
        out = static_cast<Category>(k);
        return true;
    }
    for (int k = 0; k < 4; ++k) {
        const int same = binding::equals(category, g_state.categories[k].get());
        if (same < 0) return false;
        if (same) {
            out = static_cast<Category>(k);
            return true;
        }
    }
    out = Category::other;
    return true;
}

// `text[:4]`.
Ref owner_part(PyObject* text) noexcept {
    if (PyUnicode_CheckExact(text)) {
        if (!binding::ready(text)) return {};
        return Ref::steal(PyUnicode_Substring(text, 0, 4));
    }
    return Ref::steal(PyObject_GetItem(text, g_state.head_slice.get()));
}

// Whether an exact str is a serial: `\d{6,7}` matching the whole text.
bool serial_shape(PyObject* text) noexcept {
    return binding::visit_text(text, [](auto s) {
        if (s.size() != 6 && s.size() != 7) return false;
        for (auto c : s) {
            if (!HostUnicode::is_decimal(c)) return false;
        }
        return true;
    });
}

// `registry.is_registered(text[:4])` when the registry has a code, else True.
[[gnu::noinline]] Ref registered_ok(PyObject* text, PyObject* registry) noexcept {
    const boxcode::Capi& box = *g_state.boxcode;
    const int consult = box.registry_truth(registry);
    if (consult <= 0) return consult < 0 ? Ref() : binding::new_bool(true);
    Ref head = owner_part(text);
    if (!head) return {};
    return box.registry_answer(registry, head.get());
}

//     if not boxcode.is_valid(text): return False
//     if registry: return registry.is_registered(text[:4])   # as passed: it normalises
//     return True
inline Ref container_no_ok(PyObject* text, PyObject* registry) noexcept {
    const int valid = g_state.is_valid.test(
        [text] {
            // A number as the recogniser mostly reads it, eleven ASCII characters already
            // normal, is valid by the test boxcode applies first; anything else, and every
            // invalid reading, gets boxcode's own answer.
            if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text) &&
                PyUnicode_GET_LENGTH(text) == 11 &&
                boxcode::is_valid_ascii_number(PyUnicode_1BYTE_DATA(text)))
                return 1;
            return g_state.boxcode->is_valid(text);
        },
        {text});
    if (valid <= 0) return valid < 0 ? Ref() : binding::new_bool(false);
    if (registry == Py_None) return binding::new_bool(true);
    return registered_ok(text, registry);
}

//     return boxcode.RE_SERIAL.fullmatch(text) is not None
Ref serial_ok(PyObject* text) noexcept {
    Ref pattern = g_state.re_serial.find();
    if (!pattern) return {};
    if (pattern.get() == g_state.re_serial.original() && PyUnicode_CheckExact(text)) {
        if (!binding::ready(text)) return {};
        return binding::new_bool(serial_shape(text));
    }
    PyObject* args[] = {pattern.get(), text};
    Ref match = Ref::steal(PyObject_VectorcallMethod(g_state.fullmatch.get(), args, 2, nullptr));
    if (!match) return {};
    return binding::new_bool(match.get() != Py_None);
}

// Every category, by the host's comparisons.
[[gnu::noinline]] Ref any_spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    const boxcode::Capi& box = *g_state.boxcode;
    Category cat;
    if (!category_of(category, cat)) return {};
    switch (cat) {
        case Category::container_no:
            return container_no_ok(text, registry);
        case Category::iso_type:
            return g_state.is_valid_size_type.call(
                [&] {
                    const int valid = box.is_valid_size_type(text, Py_False);
                    return valid < 0 ? Ref() : binding::new_bool(valid);
                },
                {text, Py_False});
        case Category::owner_code:
            return g_state.is_valid_owner_code.call(
                [&] { return box.is_valid_owner_code(text, registry); }, {text, registry});
        case Category::serial:
            return serial_ok(text);
        case Category::other:
        default: {
            const int nonempty = PyObject_IsTrue(text);
            return nonempty < 0 ? Ref() : binding::new_bool(nonempty);
        }
    }
}

}  // namespace

Ref spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    // Callers name the category by a literal, which the compiler interned: the very object the
    // module holds. That category is checked in this small frame, the others in one of their own.
    if (category == g_state.categories[0].get()) return container_no_ok(text, registry);
    return any_spec_ok(category, text, registry);
}

Ref call_spec_ok(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    return g_state.spec_ok.call([&] { return spec_ok(category, text, registry); },
                                {category, text, registry});
}

int spec_ok_truth(PyObject* category, PyObject* text, PyObject* registry) noexcept {
    return binding::truth_of(call_spec_ok(category, text, registry));
}

}  // namespace quaymark::fusion::host
