// Entry point of quaymark.boxcode: the ISO 6346 container-code rules.
#include "../binding/module.hpp"
#include "../binding/record.hpp"
#include "../binding/shared.hpp"
#include "../binding/text.hpp"
#include "capi.hpp"
#include "container_number.hpp"
#include "host.hpp"
#include "size_type.hpp"

namespace {

using namespace quaymark::binding;
namespace host = quaymark::boxcode::host;
namespace rules = quaymark::boxcode;

// ---- module state (process-wide; built once by the module body) ----

Record g_container_number;
// Set by intern_names in boxcode_body before ContainerNumber exists, because str_impl passes it
// straight to PyObject_GetAttr. add_nothing also uses it as the name for its lookup on the
// function type.
Kept g_code_name;      // "code"
// The order is fixed: make_container_number picks slot 0 for U, 1 for J and 2 for the rest.
Kept g_categories[3];  // "U", "J", "Z"
// Must stay equal to the Default::integer(2) in repair_params, so that repair through the C API
// and repair called from Python use the same limit.
Kept g_two;            // 2, repair's default limit
// Version and size are set statically. add_function fills the function-object slots while the body
// runs, and export_capi fills the rest before it hands out this object's address.
rules::Capi g_capi = {rules::kCapiVersion, sizeof(rules::Capi)};

// ---- letter values and check digit ----

PyObject* build_letter_values_impl(PyObject* const*) {
    Ref values = Ref::steal(PyDict_New());
    if (!values) return nullptr;
    // Entry 0 of kLetterValues belongs to A. By the rule in the docstring A is 10, B is 12 because
    // 11 is skipped, L is 23 because 22 is skipped, and Z ends at 38.
    for (int i = 0; i < 26; ++i) {
        Ref letter = Ref::steal(PyUnicode_FromOrdinal('A' + i));
        Ref value = Ref::steal(PyLong_FromLong(rules::kLetterValues[static_cast<std::size_t>(i)]));
        if (!letter || !value || PyDict_SetItem(values.get(), letter.get(), value.get()) < 0)
            return nullptr;
    }
    // release gives the caller the reference. On the early returns the Ref destructor drops the
    // half-filled dict instead.
    return values.release();
}
const FunctionDef build_letter_values_def = {
    "_build_letter_values",
    nullptr,
    "A=10 upward, skipping every multiple of 11 (ISO 6346 rule).",
    {},
    "dict[str, int]",
    build_letter_values_impl,
};

// Like the other thin wrappers here, this hands over the host operation's result as an owned
// reference; an empty Ref becomes the null that tells the host an error is set.
PyObject* compute_check_digit_impl(PyObject* const* args) {
    return host::compute_check_digit(args[0]).release();
}
constexpr Param compute_check_digit_params[] = {{"code10", "str"}};
// The docstring's example worked out: C, S, Q, U are 13, 30, 28, 32, and the weights run 1, 2, 4
// up to 512. The sum is 13 + 60 + 112 + 256 + 48 + 0 + 320 + 512 + 768 + 4096 = 6185, and 6185
// modulo 11 is 3.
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
    "int",
    compute_check_digit_impl,
};

// ---- normalisation, validation, parsing ----

constexpr Param code_param[] = {{"code", "str | None"}};

// For text that is already normal the result can be the argument itself, so callers may get back
// the same object rather than a copy.
PyObject* normalize_impl(PyObject* const* args) {
    return host::normalize(args[0]).release();
}
const FunctionDef normalize_def = {
    "normalize", nullptr, "Strip whitespace and hyphens, then upper-case.",
    code_param,  "str",   normalize_impl,
};

PyObject* is_valid_impl(PyObject* const* args) {
    // The answer has three states, so it has to be tested for -1 before it is turned into a bool;
    // otherwise an error would come out as True.
    const int valid = host::is_valid(args[0]);
    return valid < 0 ? nullptr : new_bool(valid).release();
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
    "bool",
    is_valid_impl,
};

// Shared by the methods that take nothing but the instance: code, __str__ and the registry's
// __len__.
constexpr Param self_param[] = {{"self"}};

// ContainerNumber.code: owner_code + category + serial + str(check_digit), read through the
// instance so that records made by callers with other values behave like Python code.
PyObject* code_impl(PyObject* const* args) {
    // Indices follow container_number_fields: 0 owner code, 1 category, 2 serial, 3 check digit.
    // An early return releases the parts already read.
    Ref parts[4];
    for (std::size_t i = 0; i < 4; ++i) {
        parts[i] = Ref::steal(PyObject_GetAttr(args[0], g_container_number.field_name(i)));
        if (!parts[i]) return nullptr;
    }
    // The check digit is the one part passed through str(), as it is an int. The other three are
    // joined as they are, so a record holding something that cannot be added raises the host's own
    // TypeError.
    Ref digit = Ref::steal(PyObject_Str(parts[3].get()));
    if (!digit) return nullptr;
    // Builds the text from the left: "CSQ" + "U", then + "305438", then + "3" gives "CSQU3054383".
    // A failed addition leaves text empty, which skips the remaining steps and returns null with
    // the first error still set.
    Ref text = Ref::steal(PyNumber_Add(parts[0].get(), parts[1].get()));
    if (text) text = Ref::steal(PyNumber_Add(text.get(), parts[2].get()));
    if (text) text = Ref::steal(PyNumber_Add(text.get(), digit.get()));
    return text.release();
}
const FunctionDef code_def = {
    "code",    "ContainerNumber.code", "The 11-character number.", self_param, "str",
    code_impl, Binding::property,
};

PyObject* str_impl(PyObject* const* args) {
    // Goes through attribute lookup instead of calling code_impl, so a subclass that redefines
    // code changes its str() as well.
    return PyObject_GetAttr(args[0], g_code_name.get());
}
const FunctionDef str_def = {
    "__str__", "ContainerNumber.__str__", "The 11-character number.", self_param, "str",
    str_impl,  Binding::method,
};

// The order is relied on in three places: code_impl reads the fields by index, and
// make_container_number and parse_impl pass their values to make() by position.
constexpr RecordField container_number_fields[] = {
    {"owner_code", "str"}, {"category", "str"}, {"serial", "str"}, {"check_digit", "int"}};
constexpr const FunctionDef* container_number_members[] = {&code_def, &str_def};
constexpr RecordDef container_number_def = {
    "ContainerNumber",
    "The components of a container number that passed validation.",
    container_number_fields,
    container_number_members,
};

// The components of a valid number in normal form, `p` its 11 ASCII characters.
Ref make_container_number(const Py_UCS1* p) noexcept {
    // Owner codes repeat: each one's str is made once and kept, as the host keeps its
    // one-character strs.
    static Kept owners[26 * 26 * 26];
    // Reads the three letters as a base-26 number. For "CSQ" the values are 2, 18 and 16, so the
    // slot is (2 * 26 + 18) * 26 + 16 = 1836; "ZZZ" gives 17575, the last slot. A character
    // outside A to Z would index beyond the array, so p must already have passed validation.
    Kept& owner = owners[((p[0] - 'A') * 26 + (p[1] - 'A')) * 26 + (p[2] - 'A')];
    // The str is made the first time an owner code is seen and stays for the life of the process,
    // which limits the table to 17576 strs. When it cannot be made, the empty Ref carries the
    // error to the caller.
    if (!owner && !owner.set(make_ascii(p, 3))) return {};
    // Z is taken by elimination, which is right because a valid number has U, J or Z in this
    // position.
    PyObject* category = g_categories[p[3] == 'U' ? 0 : p[3] == 'J' ? 1 : 2].get();
    // Characters 4 to 9 are the serial and character 10 is the check digit, so "CSQU3054383" gives
    // "305438" and 3. The serial stays text to keep its leading zeros.
    Ref serial = make_ascii(p + 4, 6);
    if (!serial) return {};
    Ref digit = Ref::steal(PyLong_FromLong(p[10] - '0'));
    if (!digit) return {};
    return g_container_number.make({owner.get(), category, serial.get(), digit.get()});
}

PyObject* parse_impl(PyObject* const* args) {
    PyObject* arg = args[0];
    // The length and ASCII tests come before the bytes are touched, since is_valid_ascii_number
    // gets a bare pointer with no length. The exact-type test leaves str subclasses to the general
    // path.
    if (PyUnicode_CheckExact(arg) && PyUnicode_IS_ASCII(arg) && PyUnicode_GET_LENGTH(arg) == 11) {
        const Py_UCS1* p = PyUnicode_1BYTE_DATA(arg);
        // A failure here does not settle the answer: lower-case text, or text with spaces or
        // hyphens, may still be valid once normalised, so control falls through to the general
        // path.
        if (rules::is_valid_ascii_number(p)) return make_container_number(p).release();
    }
    // An empty result means that normalising raised, which is passed on as an error. A text that
    // is merely not a valid number gives None two lines further down.
    Ref code = host::normalize(arg);
    if (!code) return nullptr;
    if (!host::is_valid_normalized(code.get())) return none().release();
    PyObject* s = code.get();
    // Takes the parts by character position rather than by byte, because normalised text may be
    // stored with more than one byte per character. Owner strs from this path are new ones and do
    // not enter the table in make_container_number.
    Ref owner = Ref::steal(PyUnicode_Substring(s, 0, 3));
    Ref category = Ref::steal(PyUnicode_Substring(s, 3, 4));
    Ref serial = Ref::steal(PyUnicode_Substring(s, 4, 10));
    // Py_UNICODE_TODECIMAL gives the value of any Unicode decimal digit, such as 3 for the
    // Arabic-Indic digit three, where subtracting '0' would work for ASCII digits alone.
    Ref digit = Ref::steal(PyLong_FromLong(
        Py_UNICODE_TODECIMAL(PyUnicode_READ(PyUnicode_KIND(s), PyUnicode_DATA(s), 10))));
    // The four parts are tested together; if one could not be made, the Refs release the others on
    // return.
    if (!owner || !category || !serial || !digit) return nullptr;
    return g_container_number.make({owner.get(), category.get(), serial.get(), digit.get()})
        .release();
}
const FunctionDef parse_def = {
    "parse",
    nullptr,
    "Split a valid number into components; return None if it is not valid.",
    code_param,
    "ContainerNumber | None",
    parse_impl,
};

// ---- confusable repair ----

PyObject* repair_impl(PyObject* const* args) {
    return host::repair(args[0], args[1], args[2]).release();
}
// The order is the order of args in repair_impl. A confusion of None stands for the module's
// CONFUSION_PAIRS, so the dict itself is not fixed as a default here.
constexpr Param repair_params[] = {
    {"code", "str | None"},
    {"max_substitutions", "int", Default::integer(2)},
    {"confusion", "dict[str, str] | None", Default::none()},
};
const FunctionDef repair_def = {
    "repair",
    nullptr,
    "Repair a misread number by substituting confusable characters.\n\n"
    "Candidates substitute 1, 2, ... up to max_substitutions characters by their partners in\n"
    "confusion (CONFUSION_PAIRS when None). Returns (number, substitutions) when exactly one\n"
    "reading with the fewest substitutions is valid (0 when the number already is),\n"
    "(None, -1) when several are, and (None, -2) when none is found.",
    repair_params,
    "tuple[str | None, int]",
    repair_impl,
};

// `repair(code)`, as a call that leaves the defaults out.
Ref repair_with_defaults(PyObject* code) noexcept {
    // Fits the one-argument repair slot of the C API. The two extra values repeat the defaults in
    // repair_params, and a change to one place needs the same change in the other.
    return host::repair(code, g_two.get(), Py_None);
}

// ---- size-type codes and owner codes ----

PyObject* is_valid_size_type_impl(PyObject* const* args) {
    // strict is handed on as an object, not as a C bool. Taking the truth of an arbitrary object
    // can raise, and that is one way to get the -1 tested below.
    const int valid = host::is_valid_size_type(args[0], args[1]);
    return valid < 0 ? nullptr : new_bool(valid).release();
}
constexpr Param size_type_params[] = {{"code", "str | None"},
                                      {"strict", "bool", Default::boolean(false)}};
const FunctionDef is_valid_size_type_def = {
    "is_valid_size_type",
    nullptr,
    "Whether a 4-character size-type code has a known length, height and type group and a\n"
    "digit as its subtype.\n\n"
    "With strict, the subtype must also be one listed for its type group.",
    size_type_params,
    "bool",
    is_valid_size_type_impl,
};

PyObject* describe_size_type_impl(PyObject* const* args) {
    // An invalid code comes back as a real None object; a null pointer is kept for errors.
    return host::describe_size_type(args[0]).release();
}
const FunctionDef describe_size_type_def = {
    "describe_size_type",
    nullptr,
    "Describe a size-type code in words; return None if it is not valid.",
    code_param,
    "str | None",
    describe_size_type_impl,
};

PyObject* is_valid_owner_code_impl(PyObject* const* args) {
    PyObject* code = args[0];
    // Limits the shortcut to exact strs whose four characters can be read directly as bytes.
    // Anything else, subclasses and other types included, goes to owner_code_answer with its
    // object untouched.
    if (PyUnicode_CheckExact(code) && PyUnicode_IS_COMPACT_ASCII(code) &&
        PyUnicode_GET_LENGTH(code) == 4) {
        // A code as it arrives: its shape read from the bytes, in either case. A registry is
        // consulted only for a code of the right shape, and then with the normalised code.
        if (!rules::ascii_owner_code_shape(PyUnicode_1BYTE_DATA(code)))
            return new_bool(false).release();
        // Without a registry the shape alone decides. With one, the original text goes on to
        // owner_code_answer, which normalises it before asking.
        if (args[1] == Py_None) return new_bool(true).release();
    }
    // The answer is not forced to a bool: a registry whose is_registered returns some other object
    // has that object passed through to the caller.
    return host::owner_code_answer(code, args[1]).release();
}
constexpr Param owner_code_params[] = {{"code", "str | None"},
                                       {"registry", "OwnerCodeRegistry | None", Default::none()}};
const FunctionDef is_valid_owner_code_def = {
    "is_valid_owner_code",
    nullptr,
    "Whether a 4-character owner code has the format of one (three letters and U, J or Z)\n"
    "and, given a registry that holds any codes, is registered in it.",
    owner_code_params,
    "bool",
    is_valid_owner_code_impl,
};

// ---- the owner-code registry ----

PyObject* registry_init_impl(PyObject* const* args) {
    return host::registry_init(args[0], args[1]).release();
}
constexpr Param registry_init_params[] = {{"self"}, {"codes"}};
const FunctionDef registry_init_def = {
    "__init__", "OwnerCodeRegistry.__init__", nullptr,         registry_init_params,
    nullptr,    registry_init_impl,           Binding::method,
};

PyObject* registry_from_file_impl(PyObject* const* args) {
    // The method is bound as a class method, so args[0] is the class it was called on, and a
    // subclass gets an instance of itself.
    return host::registry_from_file(args[0], args[1]).release();
}
constexpr Param registry_from_file_params[] = {{"cls"}, {"path", "str"}};
const FunctionDef registry_from_file_def = {
    "from_file",
    "OwnerCodeRegistry.from_file",
    "Load a registry file: UTF-8 text, one code per line, '#' starts a comment.\n\n"
    "Three letters register the codes ending in U, J and Z; other lines are skipped.",
    registry_from_file_params,
    "OwnerCodeRegistry",
    registry_from_file_impl,
    Binding::class_method,
};

PyObject* registry_len_impl(PyObject* const* args) {
    // This count also serves as the registry's truth unless a class says otherwise. An empty
    // registry is therefore false, and is_valid_owner_code then treats it as if none had been
    // given.
    return host::registry_len(args[0]).release();
}
const FunctionDef registry_len_def = {
    "__len__",
    "OwnerCodeRegistry.__len__",
    "The number of registered codes.",
    self_param,
    "int",
    registry_len_impl,
    Binding::method,
};

PyObject* registry_contains_impl(PyObject* const* args) {
    // Answers through is_registered, so a subclass that overrides is_registered changes the `in`
    // operator too.
    return host::registry_contains(args[0], args[1]).release();
}
constexpr Param self_code_params[] = {{"self"}, {"code", "str"}};
const FunctionDef registry_contains_def = {
    "__contains__",
    "OwnerCodeRegistry.__contains__",
    "Whether the code is registered (is_registered).",
    self_code_params,
    "bool",
    registry_contains_impl,
    Binding::method,
};

PyObject* registry_is_registered_impl(PyObject* const* args) {
    // Does the lookup itself instead of asking self.is_registered, which would lead straight back
    // here.
    return host::registry_lookup(args[0], args[1]).release();
}
constexpr Param self_optional_code_params[] = {{"self"}, {"code", "str | None"}};
const FunctionDef registry_is_registered_def = {
    "is_registered",
    "OwnerCodeRegistry.is_registered",
    "Whether the normalised code is one of the registered codes.",
    self_optional_code_params,
    "bool",
    registry_is_registered_impl,
    Binding::method,
};

PyObject* registry_prefixes_allowing_impl(PyObject* const* args) {
    // With CSQU and CSLU registered, position 2 and prefix "cs" give {"Q", "L"}. Position 3 with
    // the same prefix gives an empty set, since the prefix is then one character short.
    return host::registry_prefixes_allowing(args[0], args[1], args[2]).release();
}
constexpr Param prefixes_allowing_params[] = {{"self"}, {"position", "int"}, {"prefix", "str"}};
const FunctionDef registry_prefixes_allowing_def = {
    "prefixes_allowing",
    "OwnerCodeRegistry.prefixes_allowing",
    "The characters at index position of the registered codes that begin with prefix.\n\n"
    "The prefix is normalised; unless it is then exactly position characters long, the\n"
    "result is empty. Every registered code is looked at: a query costs time in proportion\n"
    "to the size of the registry.",
    prefixes_allowing_params,
    "set[str]",
    registry_prefixes_allowing_impl,
    Binding::method,
};

// __init__ and __len__ have to stay in this list: host::init keeps the class's own function
// objects for them, to tell later whether a registry still uses them.
constexpr const FunctionDef* owner_code_registry_members[] = {
    &registry_init_def,     &registry_from_file_def,     &registry_len_def,
    &registry_contains_def, &registry_is_registered_def, &registry_prefixes_allowing_def,
};

// ---- the floor of the calling convention ----

PyObject* nothing_impl(PyObject* const*) {
    return none().release();
}
constexpr Param nothing_params[] = {{"x"}};
const FunctionDef nothing_def = {
    "_nothing",
    "function._nothing",
    "Does nothing: what a call of this type costs at least.",
    nothing_params,
    nullptr,
    nothing_impl,
};

// Its arguments as bound, for the tests of the binding: every kind of parameter the type has.
PyObject* arguments_impl(PyObject* const* args) {
    // PyTuple_Pack takes its own references, so the borrowed arguments can go in directly. The
    // count of six must match arguments_params.
    return PyTuple_Pack(6, args[0], args[1], args[2], args[3], args[4], args[5]);
}
// Covers a required parameter, defaults of None, an integer and a text, and required keyword-only
// parameters on both sides of an optional one. A call with a=1, d=4 and g=6 binds as (1, None, 2,
// 4, "e", 6).
constexpr Param arguments_params[] = {
    {"a"},
    {"b", nullptr, Default::none()},
    {"c", nullptr, Default::integer(2)},
    {.name = "d", .keyword_only = true},
    {.name = "e", .value = Default::text("e"), .keyword_only = true},
    {.name = "g", .keyword_only = true},
};
const FunctionDef arguments_def = {
    "_arguments",
    "function._arguments",
    "Returns its arguments as bound: (a, b, c, d, e, g).",
    arguments_params,
    nullptr,
    arguments_impl,
};

// The function type's `_nothing`, a function of the type that does nothing, for the
// benchmarks: the cost of the calling convention itself; and its `_arguments`, for the tests.
bool add_nothing(ModuleBody& body) {
    Ref nothing = make_function(nothing_def, body.module());
    Ref arguments = make_function(arguments_def, body.module());
    PyTypeObject* type = function_type();
    // Writes to the type's dict directly, without going through attribute assignment on the type.
    // That is why the type's caches have to be invalidated by hand below.
    if (!nothing || PyDict_SetItemString(type->tp_dict, "_nothing", nothing.get()) < 0)
        return false;
    if (!arguments || PyDict_SetItemString(type->tp_dict, "_arguments", arguments.get()) < 0)
        return false;
    // Needed after a direct change to tp_dict: it drops cached lookups that could miss the new
    // entries, and the type's version tag with them.
    PyType_Modified(type);
    // A type without a valid version tag is called the slow way: a lookup gives it one again.
    return _PyType_Lookup(type, g_code_name.get()), true;
}

// ---- module body ----

bool compile_pattern(ModuleBody& body, PyObject* re, const char* name, const char* pattern) {
    // re.compile is called through the host, so these are ordinary pattern objects that Python
    // code can use as well.
    return body.add(name, Ref::steal(PyObject_CallMethod(re, "compile", "s", pattern)));
}

// {"0": "O", "O": "0", ...}, each pair in both directions.
Ref build_confusion_pairs() noexcept {
    // No character appears in two pairs. If one did, the later insertion would overwrite the
    // earlier, as the dict holds a single partner for each key.
    static constexpr char pairs[][2] = {{'0', 'O'}, {'1', 'I'}, {'2', 'Z'},
                                        {'5', 'S'}, {'6', 'G'}, {'8', 'B'}};
    Ref table = Ref::steal(PyDict_New());
    if (!table) return {};
    for (const auto& pair : pairs) {
        Ref a = make_ascii(&pair[0], 1);
        Ref b = make_ascii(&pair[1], 1);
        // Stores both directions, so six pairs make twelve entries. PyDict_SetItem takes its own
        // references, and a and b are released at the end of each round.
        if (!a || !b || PyDict_SetItem(table.get(), a.get(), b.get()) < 0 ||
            PyDict_SetItem(table.get(), b.get(), a.get()) < 0)
            return {};
    }
    return table;
}

// A table of one-character keys to their descriptions, in the table's order.
template <class Table>
Ref build_code_table(const Table& table) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& entry : table) {
        // The key is a single char without a terminator, so its address is passed with an explicit
        // length of 1.
        Ref key = make_ascii(&entry.key, 1);
        Ref text = make_ascii(entry.text.data(), entry.text.size());
        if (!key || !text || PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) return {};
    }
    return dict;
}

// Type group -> (set of listed subtypes, description).
Ref build_type_codes() noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const auto& group : rules::kTypeCodes) {
        // Each group gets its own new set, filled with one-character strs: each character of the
        // group's subtypes becomes one element.
        Ref subtypes = Ref::steal(PySet_New(nullptr));
        if (!subtypes) return {};
        for (char c : group.subtypes) {
            Ref digit = make_ascii(&c, 1);
            if (!digit || PySet_Add(subtypes.get(), digit.get()) < 0) return {};
        }
        // The set is moved into the tuple, so subtypes is empty from here on. It has to be filled
        // before this point.
        Ref pair = tuple_of(std::move(subtypes), make_ascii(group.text.data(), group.text.size()));
        Ref key = make_ascii(&group.key, 1);
        if (!pair || !key || PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) return {};
    }
    return dict;
}

// Makes the function of `def`, binds it in the module and keeps it in `*slot` of the C API.
bool add_function(ModuleBody& body, const FunctionDef& def, PyObject** slot = nullptr) {
    Ref f = body.add_function(def);
    // A false answer stops the body with the error still set, and the C API slot is left as it
    // was.
    if (!f) return false;
    if (slot) *slot = f.release();  // kept for the process, as the C API hands it out
    return true;
}

// The C API in a capsule: `__capi__`, which the star import does not take.
bool export_capi(ModuleBody& body) {
    PyObject* module = body.module();
    g_capi.binding = &provide_shared();
    // The released reference is never given back, which keeps the module object alive for as long
    // as g_capi points to it.
    g_capi.module = Ref::borrow(module).release();
    // Looks the pattern up by name in the module, so this has to run after boxcode_body has added
    // RE_SERIAL. A failed lookup leaves null, which is tested before the capsule is made.
    g_capi.re_serial = Ref::steal(PyObject_GetAttrString(module, "RE_SERIAL")).release();
    // From here on come plain function pointers that skip the Python call. The slots ending in
    // _fn, filled earlier by add_function, hold the matching function objects.
    g_capi.normalize = host::normalize;
    g_capi.is_valid = host::is_valid;
    g_capi.compute_check_digit = host::compute_check_digit;
    // host::repair takes three arguments, so the one-argument wrapper goes here in its place.
    g_capi.repair = repair_with_defaults;
    g_capi.is_valid_size_type = host::is_valid_size_type;
    g_capi.is_valid_owner_code = host::owner_code_answer;
    g_capi.registry_truth = host::registry_truth;
    g_capi.registry_answer = host::registry_answer;
    g_capi.repair_plain = host::repair_plain;
    if (!g_capi.re_serial) return false;
    // The capsule has no destructor because g_capi is static and outlives it. It is added last,
    // once the fields are filled, so that an importer cannot get hold of a half-filled table.
    return body.add("__capi__", Ref::steal(PyCapsule_New(&g_capi, rules::kCapsuleName, nullptr)));
}

bool boxcode_body(ModuleBody& body) {
    // Comes first because the records, functions and classes made below rely on the binding layer.
    // The same shared state is later exported as g_capi.binding.
    use_shared(provide_shared());
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    Ref itertools = Ref::steal(PyImport_ImportModule("itertools"));
    Ref dataclasses = Ref::steal(PyImport_ImportModule("dataclasses"));
    if (!re || !itertools || !dataclasses) return false;
    // These values are needed by code that runs later without testing them, such as str_impl and
    // repair_with_defaults, so a failure here ends the import.
    if (!intern_names({
            {&g_code_name, "code"},
            {&g_categories[0], "U"},
            {&g_categories[1], "J"},
            {&g_categories[2], "Z"},
        }) ||
        !g_two.set(Ref::steal(PyLong_FromLong(2))))
        return false;
    // As in a module of Python code, `__builtins__` comes before the body's own names (the
    // host's dataclasses would otherwise add it, mid-body, when making ContainerNumber).
    if (PyDict_SetItemString(PyModule_GetDict(body.module()), "__builtins__",
                             PyEval_GetBuiltins()) < 0)
        return false;

    // The format needs one s for each name, twelve in all, because Py_BuildValue reads as many
    // arguments as the format says. OwnerCodeRegistry, describe_size_type and the code tables are
    // left out, so a star import does not bring them in although they are module attributes.
    if (!body.add("__all__",
                  Ref::steal(Py_BuildValue("[ssssssssssss]", "CONFUSION_PAIRS", "RE_CONTAINER_NO",
                                           "RE_OWNER_CODE", "RE_SERIAL", "ContainerNumber",
                                           "compute_check_digit", "is_valid", "is_valid_owner_code",
                                           "is_valid_size_type", "normalize", "parse", "repair"))))
        return false;

    // Calls the function object it has just added, so LETTER_VALUE is the dict which that function
    // returns. host::init needs it at the end of the body.
    Ref build = body.add_function(build_letter_values_def);
    if (!build || !body.add("LETTER_VALUE", Ref::steal(PyObject_CallNoArgs(build.get()))))
        return false;

    // In a str pattern \d matches any Unicode decimal digit, not just 0 to 9, which is why
    // parse_impl converts the check digit by its Unicode value.
    if (!compile_pattern(body, re.get(), "RE_CONTAINER_NO", "^[A-Z]{3}[UJZ]\\d{7}$") ||
        !compile_pattern(body, re.get(), "RE_OWNER_CODE", "^[A-Z]{3}[UJZ]$") ||
        !compile_pattern(body, re.get(), "RE_SERIAL", "^\\d{6,7}$"))
        return false;

    // Has to be in the module before host::init, which prepares repair from this dict.
    if (!body.add("CONFUSION_PAIRS", build_confusion_pairs())) return false;

    if (!add_function(body, compute_check_digit_def, &g_capi.compute_check_digit_fn) ||
        !add_function(body, normalize_def, &g_capi.normalize_fn) ||
        !add_function(body, is_valid_def, &g_capi.is_valid_fn))
        return false;

    // The record type is defined before parse is added, since parse builds its results from it.
    // parse has no slot in the C API, so its function object is not kept there.
    if (!g_container_number.define(body, container_number_def) || !add_function(body, parse_def) ||
        !add_function(body, repair_def, &g_capi.repair_fn))
        return false;

    if (!body.add("LENGTH_CODES", build_code_table(rules::kLengthCodes)) ||
        !body.add("HEIGHT_CODES", build_code_table(rules::kHeightCodes)) ||
        !body.add("TYPE_CODES", build_type_codes()))
        return false;
    if (!add_function(body, is_valid_size_type_def, &g_capi.is_valid_size_type_fn) ||
        !add_function(body, describe_size_type_def) ||
        !add_function(body, is_valid_owner_code_def, &g_capi.is_valid_owner_code_fn))
        return false;

    // The class has to exist before host::init runs, which takes the class and its own methods
    // from the module.
    if (!body.add("OwnerCodeRegistry",
                  make_class(body, "OwnerCodeRegistry",
                             "The owner codes that really exist, as the caller supplies them.\n\n"
                             "codes is the set of registered 4-character codes; an entry of "
                             "three letters\nregisters the codes ending in U, J and Z. A "
                             "registry's truth is its length.",
                             owner_code_registry_members)))
        return false;
    // The order matters: init reads names that the steps above have added, and export_capi
    // publishes pointers to operations that depend on what init prepared. The first step to fail
    // stops the chain and fails the import.
    return host::init(body.module()) && export_capi(body) && add_nothing(body);
}

ModuleFrame boxcode_module(
    "quaymark.boxcode",
    "ISO 6346 container-code rules.\n\n"
    "Letter values and the check digit, normalisation, validation and parsing of container\n"
    "numbers, an owner-code registry, confusable-character repair and the size-type code\n"
    "tables. Answers of \"no\" are values (False, None), never exceptions.",
    boxcode_body);

}  // namespace

// The host looks for this symbol by name when it loads the extension, so the part after PyInit_
// must match the last part of "quaymark.boxcode".
PyMODINIT_FUNC PyInit_boxcode() {
    return boxcode_module.create();
}
