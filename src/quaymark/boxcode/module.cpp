// Entry point of quaymark.boxcode: the ISO 6346 container-code rules.
#include "../binding/module.hpp"
#include "../binding/record.hpp"
#include "../binding/text.hpp"
#include "api.hpp"
#include "container_number.hpp"
#include "size_type.hpp"

namespace {

using namespace quaymark::binding;
namespace api = quaymark::boxcode::api;
namespace rules = quaymark::boxcode;

// ---- module state (process-wide; built once by the module body) ----

Record g_container_number;
// Interned once in `boxcode_body`, before any class or function is made, because `str_impl` passes
// it to the attribute lookup without testing it for null.
PyObject* g_code_name = nullptr;  // "code"
// The order is that of `fields` in `define_container_number`, which fills the array. `code_impl`
// depends on index 3 being the check digit, the one field that it turns into text.
PyObject* g_field_names[4] = {};  // owner_code, category, serial, check_digit
// `make_container_number` picks an element by position, so the order here, the loop that fills the
// array and its conditional must change together.
PyObject* g_categories[3] = {};   // "U", "J", "Z"

// ---- letter values and check digit ----

PyObject* build_letter_values_impl(PyObject* const*) noexcept {
    // The table restates `kLetterValues` for host code: A is 10, B is 12 because 11 is skipped, K
    // is 21, L is 23 because 22 is skipped, and Z ends at 38.
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    for (int i = 0; i < 26; ++i) {
        Ref letter = Ref::steal(PyUnicode_FromOrdinal('A' + i));
        Ref value = Ref::steal(PyLong_FromLong(rules::kLetterValues[static_cast<std::size_t>(i)]));
        // Both objects are tested before the insertion, since either may be null when memory runs
        // out. The dict takes its own references, so the two locals can be dropped at the end of
        // each round.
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

// For CSQU305438 the letters give 13 + 2*30 + 4*28 + 8*32 = 441 and the digits 3*16 + 0*32 + 5*64
// + 4*128 + 3*256 + 8*512 = 5744. The total 6185 leaves 3 modulo 11, which is the digit.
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

PyObject* normalize_impl(PyObject* const* args) noexcept {
    return api::normalize(args[0]);
}
// Shared by `normalize`, `is_valid`, `parse` and `describe_size_type`, so a change of name or
// annotation here changes the signature of all four.
constexpr Param code_param[] = {{"code", "str | None"}};
const FunctionDef normalize_def = {
    "normalize", nullptr,        "Strip whitespace and hyphens, then upper-case.", code_param, 1,
    "str",       normalize_impl,
};

PyObject* is_valid_impl(PyObject* const* args) noexcept {
    const int valid = api::is_valid(args[0]);
    // A negative answer means that the host's error is already set, and null passes it on. It has
    // to be sorted out before the conversion, or a failure would come out as an ordinary bool.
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
    // The array owns whatever has been read so far, so an early return on a missing attribute
    // releases the earlier parts.
    Ref parts[4];
    for (int i = 0; i < 4; ++i) {
        parts[i] = Ref::steal(PyObject_GetAttr(args[0], g_field_names[i]));
        if (!parts[i]) return nullptr;
    }
    // Only the check digit is converted, as the other three are expected to be text already. The
    // conversion comes before the additions, so its error is the one reported when both would
    // fail.
    Ref digit = Ref::steal(PyObject_Str(parts[3].get()));
    if (!digit) return nullptr;
    // The host's `+` is applied from left to right, as in "CSQ" + "U" + "305438" + "3", so field
    // values of a caller's type use their own addition. After a failed step `text` is null, the
    // remaining steps are skipped, and the final release returns null with the error set.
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
    // The lookup goes through the attribute and does not call `code_impl` directly, so a subclass
    // that redefines `code` also changes its `str()`.
    return PyObject_GetAttr(args[0], g_code_name);
}
const FunctionDef str_def = {
    "__str__", "ContainerNumber.__str__", "The 11-character number.", self_param, 1, "str",
    str_impl,
};

// The components of a valid number in normal form, `p` its 11 ASCII characters.
PyObject* make_container_number(const Py_UCS1* p) noexcept {
    // Owner codes repeat: each one's str is made once and kept, as the host keeps its
    // one-character strs.
    static PyObject* owners[26 * 26 * 26] = {};
    // The three letters are read as a number in base 26: "AAA" is slot 0, "CSQ" is (2 * 26 + 18) *
    // 26 + 16 = 1836, and "ZZZ" is 17575, the last one. Anything but ASCII capitals would index
    // outside the table, so the caller must have validated the text. `owner` is a reference to the
    // slot, which lets the next line fill it.
    PyObject*& owner = owners[((p[0] - 'A') * 26 + (p[1] - 'A')) * 26 + (p[2] - 'A')];
    // The slot keeps its reference for the life of the process, so `owner` is not released here. A
    // failed creation leaves the slot null, and the next call with the same letters tries again.
    if (!owner && !(owner = make_ascii(reinterpret_cast<const char*>(p), 3))) return nullptr;
    // Z is taken without a test because the validated shape allows only U, J or Z in this
    // position.
    PyObject* category = g_categories[p[3] == 'U' ? 0 : p[3] == 'J' ? 1 : 2];
    // The serial stays text so that leading zeros survive: "000123" must not become 123.
    Ref serial = Ref::steal(make_ascii(reinterpret_cast<const char*>(p) + 4, 6));
    if (!serial) return nullptr;
    Ref digit = Ref::steal(PyLong_FromLong(p[10] - '0'));
    if (!digit) return nullptr;
    return g_container_number.make({owner, category, serial.get(), digit.get()});
}

PyObject* parse_impl(PyObject* const* args) noexcept {
    PyObject* arg = args[0];
    // The shortcut is limited to exact strs, so a subclass of str takes the general path. The
    // length and ASCII tests are what allow eleven single bytes to be read without further checks.
    if (PyUnicode_CheckExact(arg) && PyUnicode_IS_ASCII(arg) && PyUnicode_GET_LENGTH(arg) == 11) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(arg);
        // Failing here does not yet mean None. "csqu3054383" also has eleven ASCII characters and
        // becomes valid once it is upper-cased, so the text goes on to normalisation.
        if (rules::is_valid_ascii_number(p)) return make_container_number(p);
    }
    Ref code = Ref::steal(api::normalize(arg));
    if (!code) return nullptr;
    // An invalid number is an ordinary answer, and `is_valid_normalized` sets no error, so None is
    // returned and not null.
    if (!api::is_valid_normalized(code.get())) Py_RETURN_NONE;
    PyObject* s = code.get();
    // The fixed offsets hold only because the text has just passed the shape test: 0 to 2 are the
    // owner code, 3 the category, 4 to 9 the serial and 10 the check digit.
    Ref owner = Ref::steal(PyUnicode_Substring(s, 0, 3));
    Ref category = Ref::steal(PyUnicode_Substring(s, 3, 4));
    Ref serial = Ref::steal(PyUnicode_Substring(s, 4, 10));
    // `\d` admits decimal digits beyond ASCII, so subtracting '0' would give a wrong number here.
    // An Arabic-Indic three yields the int 3, while such digits in the serial stay in it as they
    // were written.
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

// ---- confusable repair ----

PyObject* repair_impl(PyObject* const* args) noexcept {
    return api::repair(args[0], args[1], args[2]);
}
// `repair_impl` reads its arguments by these positions, and the defaults that `boxcode_body`
// supplies belong to the last two.
constexpr Param repair_params[] = {
    {"code", "str | None"}, {"max_substitutions", "int"}, {"confusion", "dict[str, str] | None"}};
const FunctionDef repair_def = {
    "repair",
    nullptr,
    "Repair a misread number by substituting confusable characters.\n\n"
    "Candidates substitute 1, 2, ... up to max_substitutions characters by their partners in\n"
    "confusion (CONFUSION_PAIRS when None). Returns (number, substitutions) when exactly one\n"
    "reading with the fewest substitutions is valid (0 when the number already is),\n"
    "(None, -1) when several are, and (None, -2) when none is found.",
    repair_params,
    3,
    "tuple[str | None, int]",
    repair_impl,
};

// ---- size-type codes and owner codes ----

PyObject* is_valid_size_type_impl(PyObject* const* args) noexcept {
    // As in `is_valid_impl`, a negative answer stands for a pending error and must leave as null.
    const int valid = api::is_valid_size_type(args[0], args[1]);
    return valid < 0 ? nullptr : new_bool(valid);
}
constexpr Param size_type_params[] = {{"code", "str | None"}, {"strict", "bool"}};
const FunctionDef is_valid_size_type_def = {
    "is_valid_size_type",
    nullptr,
    "Whether a 4-character size-type code has a known length, height and type group and a\n"
    "digit as its subtype.\n\n"
    "With strict, the subtype must also be one listed for its type group.",
    size_type_params,
    2,
    "bool",
    is_valid_size_type_impl,
};

PyObject* describe_size_type_impl(PyObject* const* args) noexcept {
    return api::describe_size_type(args[0]);
}
const FunctionDef describe_size_type_def = {
    "describe_size_type",
    nullptr,
    "Describe a size-type code in words; return None if it is not valid.",
    code_param,
    1,
    "str | None",
    describe_size_type_impl,
};

PyObject* is_valid_owner_code_impl(PyObject* const* args) noexcept {
    // The object-returning form is used, not the int-returning `is_valid_owner_code`, so that what
    // a caller's own `is_registered` returns reaches the caller unchanged. A code of the wrong
    // shape gives False before the registry is looked at.
    return api::owner_code_answer(args[0], args[1]);
}
constexpr Param owner_code_params[] = {{"code", "str | None"},
                                       {"registry", "OwnerCodeRegistry | None"}};
const FunctionDef is_valid_owner_code_def = {
    "is_valid_owner_code",
    nullptr,
    "Whether a 4-character owner code has the format of one (three letters and U, J or Z)\n"
    "and, given a registry that holds any codes, is registered in it.",
    owner_code_params,
    2,
    "bool",
    is_valid_owner_code_impl,
};

// ---- the owner-code registry ----

PyObject* registry_init_impl(PyObject* const* args) noexcept {
    return api::registry_init(args[0], args[1]);
}
constexpr Param registry_init_params[] = {{"self", nullptr}, {"codes", nullptr}};
const FunctionDef registry_init_def = {
    "__init__", "OwnerCodeRegistry.__init__", nullptr, registry_init_params, 2,
    nullptr,    registry_init_impl,
};

PyObject* registry_from_file_impl(PyObject* const* args) noexcept {
    // `args[0]` is the class, not an instance, because `define_owner_code_registry` wraps this
    // function in a classmethod. A subclass therefore gets its own class called with the entries.
    return api::registry_from_file(args[0], args[1]);
}
constexpr Param registry_from_file_params[] = {{"cls", nullptr}, {"path", "str"}};
const FunctionDef registry_from_file_def = {
    "from_file",
    "OwnerCodeRegistry.from_file",
    "Load a registry file: UTF-8 text, one code per line, '#' starts a comment.\n\n"
    "Three letters register the codes ending in U, J and Z; other lines are skipped.",
    registry_from_file_params,
    2,
    "OwnerCodeRegistry",
    registry_from_file_impl,
};

PyObject* registry_len_impl(PyObject* const* args) noexcept {
    return api::registry_len(args[0]);
}
const FunctionDef registry_len_def = {
    "__len__", "OwnerCodeRegistry.__len__", "The number of registered codes.", self_param, 1,
    "int",     registry_len_impl,
};

PyObject* registry_contains_impl(PyObject* const* args) noexcept {
    // `in` is answered through the object's `is_registered`, so a subclass that overrides that
    // method changes `in` as well.
    return api::registry_contains(args[0], args[1]);
}
constexpr Param self_code_params[] = {{"self", nullptr}, {"code", "str"}};
const FunctionDef registry_contains_def = {
    "__contains__",
    "OwnerCodeRegistry.__contains__",
    "Whether the code is registered (is_registered).",
    self_code_params,
    2,
    "bool",
    registry_contains_impl,
};

PyObject* registry_is_registered_impl(PyObject* const* args) noexcept {
    // This must go to the plain lookup and not to `registry_contains`. For a subclass the latter
    // calls the object's `is_registered`, which would lead back here without end.
    return api::registry_lookup(args[0], args[1]);
}
constexpr Param self_optional_code_params[] = {{"self", nullptr}, {"code", "str | None"}};
const FunctionDef registry_is_registered_def = {
    "is_registered",
    "OwnerCodeRegistry.is_registered",
    "Whether the normalised code is one of the registered codes.",
    self_optional_code_params,
    2,
    "bool",
    registry_is_registered_impl,
};

PyObject* registry_prefixes_allowing_impl(PyObject* const* args) noexcept {
    // With CSQU, CSQJ and CMAU registered, position 1 and prefix "C" give {"S", "M"}, and position
    // 3 and prefix "CSQ" give {"U", "J"}. Position 2 with prefix "C" gives an empty set, because
    // the prefix is one character long. Position 4 with a full registered code raises IndexError,
    // as there is no fifth character.
    return api::registry_prefixes_allowing(args[0], args[1], args[2]);
}
constexpr Param prefixes_allowing_params[] = {
    {"self", nullptr}, {"position", "int"}, {"prefix", "str"}};
const FunctionDef registry_prefixes_allowing_def = {
    "prefixes_allowing",
    "OwnerCodeRegistry.prefixes_allowing",
    "The characters at index position of the registered codes that begin with prefix.\n\n"
    "The prefix is normalised; unless it is then exactly position characters long, the\n"
    "result is empty.",
    prefixes_allowing_params,
    3,
    "set[str]",
    registry_prefixes_allowing_impl,
};

// ---- module body ----

bool compile_pattern(ModuleBody& body, PyObject* re, const char* name, const char* pattern) {
    // The compiled pattern, or null with the error set, goes straight to `body.add`, and callers
    // test only the bool that comes back.
    return body.add(name, PyObject_CallMethod(re, "compile", "s", pattern));
}

// New reference: {"0": "O", "O": "0", ...}, each pair in both directions.
PyObject* build_confusion_pairs() noexcept {
    // No character occurs in two pairs, so entering both directions yields twelve keys and none
    // overwrites another. A character added to a second pair would silently lose its first
    // partner.
    static constexpr char pairs[][2] = {{'0', 'O'}, {'1', 'I'}, {'2', 'Z'},
                                        {'5', 'S'}, {'6', 'G'}, {'8', 'B'}};
    Ref table = Ref::steal(PyDict_New());
    if (!table) return nullptr;
    for (const auto& pair : pairs) {
        // The characters have no terminating zero, which is why the length 1 is passed along.
        Ref a = Ref::steal(make_ascii(&pair[0], 1));
        Ref b = Ref::steal(make_ascii(&pair[1], 1));
        if (!a || !b || PyDict_SetItem(table.get(), a.get(), b.get()) < 0 ||
            PyDict_SetItem(table.get(), b.get(), a.get()) < 0)
            return nullptr;
    }
    return table.release();
}

// New reference: a table of one-character keys to their descriptions, in the table's order.
template <class Table>
PyObject* build_code_table(const Table& table) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& entry : table) {
        Ref key = Ref::steal(make_ascii(&entry.key, 1));
        Ref text = Ref::steal(make_ascii(entry.text.data(), entry.text.size()));
        if (!key || !text || PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) return nullptr;
    }
    return dict.release();
}

// New reference: type group -> (set of listed subtypes, description).
PyObject* build_type_codes() noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& group : rules::kTypeCodes) {
        // Each group gets a set of its own. The sets are mutable, so sharing one would let a
        // change to one group show in another.
        Ref subtypes = Ref::steal(PySet_New(nullptr));
        if (!subtypes) return nullptr;
        // `subtypes` is a run of single characters, and each becomes a one-character str in the
        // set.
        for (char c : group.subtypes) {
            Ref digit = Ref::steal(make_ascii(&c, 1));
            if (!digit || PySet_Add(subtypes.get(), digit.get()) < 0) return nullptr;
        }
        Ref key = Ref::steal(make_ascii(&group.key, 1));
        Ref text = Ref::steal(make_ascii(group.text.data(), group.text.size()));
        if (!key || !text) return nullptr;
        // The tuple takes its own references, so the set and the text outlive the locals. The set
        // comes first and the description second.
        Ref pair = Ref::steal(PyTuple_Pack(2, subtypes.get(), text.get()));
        if (!pair || PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) return nullptr;
    }
    return dict.release();
}

bool define_owner_code_registry(ModuleBody& body) {
    Ref members = Ref::steal(PyDict_New());
    if (!members) return false;
    // `api::init` later looks up `is_registered` and `__len__` on the finished class and fails
    // with TypeError if either is absent. It also remembers these function objects, to tell the
    // class's own methods from replaced ones.
    const FunctionDef* methods[] = {&registry_init_def,          &registry_from_file_def,
                                    &registry_len_def,           &registry_contains_def,
                                    &registry_is_registered_def, &registry_prefixes_allowing_def};
    for (const FunctionDef* def : methods) {
        Ref fn = Ref::steal(make_function(*def, body.module()));
        if (!fn) return false;
        // Only `from_file` is wrapped, so that it receives the class as its first argument. The
        // wrapper is made while `fn` still holds the function, and the assignment then replaces
        // the one by the other.
        if (def == &registry_from_file_def) fn = Ref::steal(PyClassMethod_New(fn.get()));
        if (!fn || PyDict_SetItemString(members.get(), def->name, fn.get()) < 0) return false;
    }
    return body.add("OwnerCodeRegistry",
                    make_class(body, "OwnerCodeRegistry",
                               "The owner codes that really exist, as the caller supplies them.\n\n"
                               "codes is the set of registered 4-character codes; an entry of "
                               "three letters\nregisters the codes ending in U, J and Z. A "
                               "registry's truth is its length.",
                               members.get()));
}

bool define_container_number(ModuleBody& body) {
    // The order is a contract with both calls of `g_container_number.make` in the parsing code,
    // which pass owner code, category, serial and check digit by position.
    static constexpr RecordField fields[] = {
        {"owner_code", "str"}, {"category", "str"}, {"serial", "str"}, {"check_digit", "int"}};
    Ref members = Ref::steal(PyDict_New());
    if (!members) return false;
    Ref code_fn = Ref::steal(make_function(code_def, body.module()));
    if (!code_fn) return false;
    // Calling the host's `property` type with the function makes `code` readable without
    // parentheses. `str_impl` needs this, since it returns the attribute itself and would
    // otherwise hand back a bound method.
    Ref code = Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), code_fn.get()));
    Ref str_fn = Ref::steal(make_function(str_def, body.module()));
    if (!code || !str_fn || PyDict_SetItemString(members.get(), "code", code.get()) < 0 ||
        PyDict_SetItemString(members.get(), "__str__", str_fn.get()) < 0)
        return false;
    // `code_impl` passes these names on unchecked, so they are filled before the record type is
    // defined and any instance can exist.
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
    // The names and category strs are prepared ahead of the classes and functions that use them,
    // so nothing can be called while they are still null.
    if (!(g_code_name = PyUnicode_InternFromString("code"))) return false;
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!two) return false;
    // As in a module of Python code, `__builtins__` comes before the body's own names (the
    // host's dataclasses would otherwise add it, mid-body, when making ContainerNumber).
    if (PyDict_SetItemString(PyModule_GetDict(body.module()), "__builtins__",
                             PyEval_GetBuiltins()) < 0)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (!(g_categories[i] = PyUnicode_InternFromString(i == 0 ? "U" : i == 1 ? "J" : "Z")))
            return false;
    }

    // The format holds one `s` for each of the twelve names, and a name added or removed needs the
    // same change there, since the varargs call cannot check it. Names left out, such as
    // `OwnerCodeRegistry` and `describe_size_type`, remain attributes of the module but are not
    // brought in by a star import.
    if (!body.add("__all__", Py_BuildValue("[ssssssssssss]", "CONFUSION_PAIRS", "RE_CONTAINER_NO",
                                           "RE_OWNER_CODE", "RE_SERIAL", "ContainerNumber",
                                           "compute_check_digit", "is_valid", "is_valid_owner_code",
                                           "is_valid_size_type", "normalize", "parse", "repair")))
        return false;

    // The builder becomes a module function first and is then called through the host, so
    // `LETTER_VALUE` is exactly what that function returns.
    PyObject* build = body.add_function(build_letter_values_def);
    if (!build || !body.add("LETTER_VALUE", PyObject_CallNoArgs(build))) return false;

    // The doubled backslash is C++ escaping, and the host sees `\d`. A container number ends in
    // seven digits, the six of the serial and the check digit, while `RE_SERIAL` takes the serial
    // with or without that last digit.
    if (!compile_pattern(body, re.get(), "RE_CONTAINER_NO", "^[A-Z]{3}[UJZ]\\d{7}$") ||
        !compile_pattern(body, re.get(), "RE_OWNER_CODE", "^[A-Z]{3}[UJZ]$") ||
        !compile_pattern(body, re.get(), "RE_SERIAL", "^\\d{6,7}$"))
        return false;

    if (!body.add("CONFUSION_PAIRS", build_confusion_pairs())) return false;

    if (!body.add_function(compute_check_digit_def) || !body.add_function(normalize_def) ||
        !body.add_function(is_valid_def))
        return false;

    // The record type comes before `parse`, which builds its results with it.
    if (!define_container_number(body) || !body.add_function(parse_def)) return false;
    // Host defaults belong to the trailing parameters, so these two give `max_substitutions` 2 and
    // `confusion` None, while `code` stays required.
    Ref repair_defaults = Ref::steal(PyTuple_Pack(2, two.get(), Py_None));
    if (!repair_defaults || !body.add_function(repair_def, repair_defaults.get())) return false;

    if (!body.add("LENGTH_CODES", build_code_table(rules::kLengthCodes)) ||
        !body.add("HEIGHT_CODES", build_code_table(rules::kHeightCodes)) ||
        !body.add("TYPE_CODES", build_type_codes()))
        return false;
    // Each tuple holds a single default for the last parameter: `strict` is False, and `registry`
    // is None, which makes `is_valid_owner_code` check the format alone.
    Ref not_strict = Ref::steal(PyTuple_Pack(1, Py_False));
    Ref no_registry = Ref::steal(PyTuple_Pack(1, Py_None));
    if (!not_strict || !no_registry ||
        !body.add_function(is_valid_size_type_def, not_strict.get()) ||
        !body.add_function(describe_size_type_def) ||
        !body.add_function(is_valid_owner_code_def, no_registry.get()))
        return false;

    // The class has to be on the module before `api::init` runs, because that call fetches it from
    // there by name.
    if (!define_owner_code_registry(body)) return false;
    // This comes last because it records the module's own class and methods for the direct paths,
    // and what the first successful call takes is kept. Its failure makes the whole body fail.
    return api::init(body.module());
}

// The definition has static storage and is not const, because the host keeps a pointer to it and
// writes its own bookkeeping into it.
PyModuleDef boxcode_module = module_def(
    "boxcode",
    "ISO 6346 container-code rules.\n\n"
    "Letter values and the check digit, normalisation, validation and parsing of container\n"
    "numbers, an owner-code registry, confusable-character repair and the size-type code\n"
    "tables. Answers of \"no\" are values (False, None), never exceptions.");

}  // namespace

// The host finds this entry point by its name, `PyInit_` followed by the last part of the module's
// name, so renaming the module means renaming the function.
PyMODINIT_FUNC PyInit_boxcode() {
    return create_module(&boxcode_module, boxcode_body);
}
