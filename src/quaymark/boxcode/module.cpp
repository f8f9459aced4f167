// Entry point of quaymark.boxcode: the ISO 6346 container-code rules.
#include "../binding/module.hpp"
#include "../binding/record.hpp"
#include "../binding/text.hpp"
#include "api.hpp"
#include "container_number.hpp"

namespace {

using namespace quaymark::binding;
namespace api = quaymark::boxcode::api;
namespace rules = quaymark::boxcode;

// ---- module state (process-wide; built once by the module body) ----

Record g_container_number;
PyObject* g_code_name = nullptr;  // "code"
PyObject* g_field_names[4] = {};  // owner_code, category, serial, check_digit

// ---- letter values and check digit ----

PyObject* build_letter_values_impl(PyObject* const*) noexcept {
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    for (int i = 0; i < 26; ++i) {
        Ref letter = Ref::steal(PyUnicode_FromOrdinal('A' + i));
        Ref value = Ref::steal(PyLong_FromLong(rules::kLetterValues[static_cast<std::size_t>(i)]));
        if (!letter || !value || PyDict_SetItem(values.get(), letter.get(), value.get()) < 0)
            return nullptr;
    }
    return values.release();
}
const FunctionDef build_letter_values_def = {
    "_build_letter_values",
    nullptr,
    "A=10 upward, skipping every multiple of 11 (ISO 6346 rule).",
    nullptr,
    0,
    "dict[str, int]",
    build_letter_values_impl,
};

PyObject* compute_check_digit_impl(PyObject* const* args) noexcept {
    return api::compute_check_digit(args[0]);
}
constexpr Param compute_check_digit_params[] = {{"code10", "str"}};
const FunctionDef compute_check_digit_def = {
    "compute_check_digit",
    nullptr,
    "Compute the check digit from the 4-character owner code + 6-digit serial.\n\n"
    "Surrounding whitespace is trimmed and letters are upper-cased; each character is valued\n"
    "(letters by LETTER_VALUE, digits by their decimal value), weighted by 2**position,\n"
    "summed, and reduced modulo 11, a remainder of 10 giving 0. Raises ValueError for a text\n"
    "that is not 10 characters long or holds a character without a value.\n\n"
    ">>> compute_check_digit(\"CSQU305438\")\n"
    "3",
    compute_check_digit_params,
    1,
    "int",
    compute_check_digit_impl,
};

// ---- normalisation, validation, parsing ----

PyObject* normalize_impl(PyObject* const* args) noexcept { return api::normalize(args[0]); }
constexpr Param code_param[] = {{"code", "str | None"}};
const FunctionDef normalize_def = {
    "normalize", nullptr, "Strip whitespace and hyphens, then upper-case.",
    code_param,  1,       "str",
    normalize_impl,
};

PyObject* is_valid_impl(PyObject* const* args) noexcept {
    const int valid = api::is_valid(args[0]);
    return valid < 0 ? nullptr : new_bool(valid);
}
const FunctionDef is_valid_def = {
    "is_valid",
    nullptr,
    "Whether an 11-character number satisfies both format and check digit.\n\n"
    "The text is normalised first (whitespace and hyphens removed, upper-cased).\n\n"
    ">>> is_valid(\"CSQU3054383\")\n"
    "True\n"
    ">>> is_valid(\"CSQU3054384\")\n"
    "False",
    code_param,
    1,
    "bool",
    is_valid_impl,
};

// ContainerNumber.code: owner_code + category + serial + str(check_digit), read through the
// instance so that records made by callers with other values behave like Python code.
PyObject* code_impl(PyObject* const* args) noexcept {
    Ref parts[4];
    for (int i = 0; i < 4; ++i) {
        parts[i] = Ref::steal(PyObject_GetAttr(args[0], g_field_names[i]));
        if (!parts[i]) return nullptr;
    }
    Ref digit = Ref::steal(PyObject_Str(parts[3].get()));
    if (!digit) return nullptr;
    Ref text = Ref::steal(PyNumber_Add(parts[0].get(), parts[1].get()));
    if (text) text = Ref::steal(PyNumber_Add(text.get(), parts[2].get()));
    if (text) text = Ref::steal(PyNumber_Add(text.get(), digit.get()));
    return text.release();
}
constexpr Param self_param[] = {{"self", nullptr}};
const FunctionDef code_def = {
    "code", "ContainerNumber.code", "The 11-character number.", self_param, 1, "str", code_impl,
};

PyObject* str_impl(PyObject* const* args) noexcept {
    return PyObject_GetAttr(args[0], g_code_name);
}
const FunctionDef str_def = {
    "__str__", "ContainerNumber.__str__", "The 11-character number.", self_param, 1, "str",
    str_impl,
};

PyObject* parse_impl(PyObject* const* args) noexcept {
    Ref code = Ref::steal(api::normalize(args[0]));
    if (!code) return nullptr;
    if (!api::is_valid_normalized(code.get())) Py_RETURN_NONE;
    PyObject* s = code.get();
    Ref owner = Ref::steal(PyUnicode_Substring(s, 0, 3));
    Ref category = Ref::steal(PyUnicode_Substring(s, 3, 4));
    Ref serial = Ref::steal(PyUnicode_Substring(s, 4, 10));
    Ref digit = Ref::steal(PyLong_FromLong(
        Py_UNICODE_TODECIMAL(PyUnicode_READ(PyUnicode_KIND(s), PyUnicode_DATA(s), 10))));
    if (!owner || !category || !serial || !digit) return nullptr;
    return g_container_number.make({owner.get(), category.get(), serial.get(), digit.get()});
}
const FunctionDef parse_def = {
    "parse",    nullptr, "Split a valid number into components; return None if it is not valid.",
    code_param, 1,       "ContainerNumber | None",
    parse_impl,
};

// ---- module body ----

bool compile_pattern(ModuleBody& body, PyObject* re, const char* name, const char* pattern) {
    return body.add(name, PyObject_CallMethod(re, "compile", "s", pattern));
}

bool define_container_number(ModuleBody& body) {
    static constexpr RecordField fields[] = {
        {"owner_code", "str"}, {"category", "str"}, {"serial", "str"}, {"check_digit", "int"}};
    Ref members = Ref::steal(PyDict_New());
    if (!members) return false;
    Ref code_fn = Ref::steal(make_function(code_def, body.module()));
    if (!code_fn) return false;
    Ref code = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                              code_fn.get()));
    Ref str_fn = Ref::steal(make_function(str_def, body.module()));
    if (!code || !str_fn || PyDict_SetItemString(members.get(), "code", code.get()) < 0 ||
        PyDict_SetItemString(members.get(), "__str__", str_fn.get()) < 0)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (!(g_field_names[i] = PyUnicode_InternFromString(fields[i].name))) return false;
    }
    return g_container_number.define(body, "ContainerNumber",
                                     "The components of a container number that passed "
                                     "validation.",
                                     fields, 4, members.get(), nullptr);
}

bool boxcode_body(ModuleBody& body) {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    Ref itertools = Ref::steal(PyImport_ImportModule("itertools"));
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    if (!re || !itertools || !dataclasses) return false;
    if (!(g_code_name = PyUnicode_InternFromString("code"))) return false;

    if (!body.add("__all__",
                  Py_BuildValue("[ssssssssssss]", "CONFUSION_PAIRS", "RE_CONTAINER_NO",
                                "RE_OWNER_CODE", "RE_SERIAL", "ContainerNumber",
                                "compute_check_digit", "is_valid", "is_valid_owner_code",
                                "is_valid_size_type", "normalize", "parse", "repair")))
        return false;

    PyObject* build = body.add_function(build_letter_values_def);
    if (!build || !body.add("LETTER_VALUE", PyObject_CallNoArgs(build))) return false;

    if (!compile_pattern(body, re.get(), "RE_CONTAINER_NO", "^[A-Z]{3}[UJZ]\\d{7}$") ||
        !compile_pattern(body, re.get(), "RE_OWNER_CODE", "^[A-Z]{3}[UJZ]$") ||
        !compile_pattern(body, re.get(), "RE_SERIAL", "^\\d{6,7}$"))
        return false;

    // CONFUSION_PAIRS goes here.

    if (!api::init(body.module())) return false;
    if (!body.add_function(compute_check_digit_def) || !body.add_function(normalize_def) ||
        !body.add_function(is_valid_def))
        return false;

    if (!define_container_number(body) || !body.add_function(parse_def)) return false;
    // repair goes here; then the size-type tables and their functions, is_valid_owner_code,
    // and OwnerCodeRegistry.
    return true;
}

PyModuleDef boxcode_module = {
    PyModuleDef_HEAD_INIT,
    "boxcode",
    "ISO 6346 container-code rules.\n\n"
    "Letter values and the check digit, normalisation, validation and parsing of container\n"
    "numbers, an owner-code registry, confusable-character repair and the size-type code\n"
    "tables. Answers of \"no\" are values (False, None), never exceptions.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_boxcode() { return create_module(&boxcode_module, boxcode_body); }
