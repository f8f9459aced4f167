// Entry point of quaymark.gate: one decision per gate capture from the recogniser's raw output.
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/record.hpp"
#include "../boxcode/capi.hpp"
#include "documentation.hpp"
#include "gate_host.hpp"

namespace quaymark::gate::host {
// Builds the quaymark.gate extension module: constant tables describe its records and functions,
// and the module body turns them into host objects and fills the single state the reader works
// from. Import runs strictly in order: interned strings and library functions first, then the
// sibling modules with their late-bound members, the constants, the records and last the
// functions. A call to read_capture then checks its arguments, reads images one by one into a
// Parsed and passes that to the decision; the other two functions only forward their arguments. A
// step that fails ends the chain with the host's error set.
State g_state;
}  // namespace quaymark::gate::host

namespace {

using namespace quaymark::binding;
namespace host = quaymark::gate::host;
using host::g_state;
using quaymark::gate::kReasons;

// A reason is known by its position here: intern_all stores entry i in g_state.reasons[i], and
// add_constants publishes that same object under entry i of kReasonConstants. The accepting
// reasons have to stay in front, because kAcceptedReasons cuts the list by count. A list shorter
// than kReasons would still compile and leave null pointers at its end, so a new reason needs an
// entry in both tables.
constexpr const char* kReasonNames[kReasons] = {
    "agreed",
    "repaired",
    "merged",
    "single_view",
    "computed_check_digit",
    "no_reading",
    "no_valid_number",
    "unregistered",
    "disagreement",
    "unverified_check_digit",
    "only_one_view",
    "insufficient_support",
    "too_large",
};
// Runs parallel to kReasonNames: entry 3, REASON_SINGLE_VIEW, becomes the module attribute whose
// value is entry 3 there, "single_view". Reordering one table alone would publish constants with
// the wrong strings.
constexpr const char* kReasonConstants[kReasons] = {
    "REASON_AGREED",
    "REASON_REPAIRED",
    "REASON_MERGED",
    "REASON_SINGLE_VIEW",
    "REASON_COMPUTED_CHECK_DIGIT",
    "REASON_NO_READING",
    "REASON_NO_VALID_NUMBER",
    "REASON_UNREGISTERED",
    "REASON_DISAGREEMENT",
    "REASON_UNVERIFIED_CHECK_DIGIT",
    "REASON_ONLY_ONE_VIEW",
    "REASON_INSUFFICIENT_SUPPORT",
    "REASON_TOO_LARGE",
};
// Positions 0 to 4, "agreed" to "computed_check_digit", go into ACCEPTED_REASONS; position 5,
// "no_reading", is the first refusal. A new accepting reason must be inserted before position 5
// and this count raised with it.
constexpr std::size_t kAcceptedReasons = 5;  // the first five

// ---- records ----

constexpr Param self_param[] = {{"self"}};

// Policy.__post_init__: the settings' kinds and ranges, checked as the class is called by the
// rule the reader reads them by.
PyObject* policy_post_init_impl(PyObject* const* args) {
    // The settings read here are dropped on return; only the check matters. The reader reads them
    // again from the policy object when a capture is decided.
    quaymark::gate::Settings settings;
    // args[0] is the new Policy itself. On a bad field the host's error is already set, and the
    // null result passes it on to whoever called the class.
    if (!host::read_settings(args[0], settings)) return nullptr;
    return none().release();
}
const FunctionDef policy_post_init_def = {
    "__post_init__", "Policy.__post_init__", nullptr,         self_param,
    "None",          policy_post_init_impl,  Binding::method,
};

// The names are spelled again in intern_all, for the strings the state keeps, and the defaults are
// quoted in the module's documentation, so a renamed field or changed default has to be carried to
// those places too.
constexpr RecordField policy_fields[] = {
    {"min_support", "int", Default::integer(2)},
    {"accept_single_view", "bool", Default::boolean(false)},
    {"accept_computed_check_digit", "bool", Default::boolean(false)},
    {"require_registered", "bool", Default::boolean(true)},
    {"max_images", "int", Default::integer(quaymark::gate::kDefaultMaxImages)},
    {"max_candidates", "int", Default::integer(quaymark::gate::kDefaultMaxCandidates)},
    {"max_fragments", "int", Default::integer(quaymark::gate::kDefaultMaxFragments)},
};
// Makes the check part of the class, so that a wrong setting is reported where the policy is made
// and not later, when a capture is read.
constexpr const FunctionDef* policy_members[] = {&policy_post_init_def};
constexpr RecordDef policy_def = {
    "Policy",
    "The settings of the decision; the defaults are the safe ones.",
    policy_fields,
    policy_members,
};

// Each field may be None: an image without a file name, or without a usable reading of a field,
// still has its place in the evidence.
constexpr RecordField evidence_fields[] = {
    {"file", "str | None"},
    {"container_no", "str | None"},
    {"iso_type", "str | None"},
};
constexpr RecordDef evidence_def = {
    "ImageEvidence",
    "What one image contributed: its best reading of each field that can be one.",
    evidence_fields,
};

// container_no and accepted are separate because a refusal can still carry the number the rules
// looked at; a caller has to test accepted, not whether container_no is None. The same holds for
// iso_type and iso_type_accepted.
constexpr RecordField reading_fields[] = {
    {"container_no", "str | None"},
    {"accepted", "bool"},
    {"reason", "str"},
    {"confidence", "float"},
    {"support", "int"},
    {"views", "int"},
    {"iso_type", "str | None"},
    {"iso_type_accepted", "bool"},
    {"iso_type_description", "str | None"},
    {"evidence", "tuple[ImageEvidence, ...]"},
};
constexpr RecordDef reading_def = {
    "CaptureReading",
    "The decision for one capture.",
    reading_fields,
};

// The box is a tuple of four floats, matching the four doubles that HostFragment keeps for a
// fragment that passed its checks.
constexpr RecordField fragment_fields[] = {
    {"category", "str"},
    {"text", "str"},
    {"box", "tuple[float, float, float, float]"},
};
constexpr RecordDef fragment_def = {
    "_Fragment",
    "A fragment as merge wants it, once its parts have been checked.",
    fragment_fields,
};

// ---- the functions ----

PyObject* normalize_reading_impl(PyObject* const* args) {
    // release gives the caller the reference the Ref owned; a null Ref becomes a null result,
    // which tells the host that an error is set.
    return host::normalize_reading(args[0], args[1]).release();
}
constexpr Param normalize_reading_params[] = {{"text", "object"}, {"field", "str"}};
const FunctionDef normalize_reading_def = {
    "normalize_reading",
    nullptr,
    "The normalised form of one candidate text for ``field``, or None when it cannot be one.",
    normalize_reading_params,
    "str | None",
    normalize_reading_impl,
};

// The order of the entries is the order of args in read_capture_impl. None for the policy is a
// real value there: read_settings then yields the defaults.
constexpr Param read_params[] = {
    {"images", "Iterable[object]"},
    {"registry", "object", Default::none()},
    {"policy", "object", Default::none()},
};

// Reads the images in a single pass and decides once at the end. Reading stops early at a limit,
// but the decision is still made from what was read, so an oversized capture gives a reading with
// its own reason and not an exception.
PyObject* read_capture_impl(PyObject* const* args) {
    PyObject* registry = args[1];
    PyObject* policy = args[2];
    // Both arguments are checked before the images are touched, so a wrong registry or policy is
    // reported without consuming anything from a caller's one-pass iterator.
    if (!host::check_registry(registry) || !host::check_policy(policy)) return nullptr;
    quaymark::gate::Settings settings;
    if (!host::read_settings(policy, settings)) return nullptr;
    Ref items = host::iterate(args[0]);
    if (!items) return nullptr;
    // A fresh Parsed has limits of the largest size_t, which amounts to no limit, so both have to
    // be set before the first image is read. The casts keep their value because read_settings lets
    // through only settings within their range, which starts at 1.
    host::Parsed parsed;
    parsed.max_candidates = static_cast<std::size_t>(settings.max_candidates);
    parsed.max_fragments = static_cast<std::size_t>(settings.max_fragments);
    // One image costs a microsecond or so.
    SignalCheck signals(1024);
    // Counts the images read so far and is also the position that read_image names in a TypeError,
    // so the first image is 0.
    Py_ssize_t index = 0;
    // A capture past a limit is refused as it is found to be: what follows is not read.
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        // Tested after an item is fetched but before it is read, so a capture of exactly
        // max_images passes. With a limit of 2, images 0 and 1 are read; a third item arrives with
        // index 2, marks the capture too large and is dropped unread. It has still been taken from
        // the caller's iterator.
        if (index == settings.max_images) {
            parsed.too_large = true;
            break;
        }
        // The post-increment passes the position of this image and leaves index at the number of
        // images read, which the limit test above compares on the next turn.
        if (!host::read_image(item.get(), index++, parsed, signals)) return nullptr;
        // read_image reports an overlong candidate or fragment list through this flag while still
        // returning true, since such a list is a reason to refuse and not an error.
        if (parsed.too_large) break;
    }
    // PyIter_Next returns null both at the end and when the iterator raised, and only the error
    // indicator tells the two apart. Without this test, a failing generator would look like a
    // shorter capture and be decided on part of its images.
    if (PyErr_Occurred()) return nullptr;
    // Reached for an empty or oversized capture as well; the decision finds the reason from
    // parsed. The settings already read are passed on, so the policy is not read a second time.
    return host::decide(parsed, registry, settings, signals).release();
}
const FunctionDef read_capture_def = {
    "read_capture", nullptr,          "The decision for the images of one capture.",
    read_params,    "CaptureReading", read_capture_impl,
};

// The last two can be given by keyword only, yet they reach the implementation by position like
// the rest, as args[3] and args[4], so their order here must match the call in read_captures_impl.
constexpr Param read_captures_params[] = {
    {"images", "Iterable[object]"},
    {"registry", "object", Default::none()},
    {"policy", "object", Default::none()},
    {.name = "images_per_capture",
     .annotation = "int | None",
     .value = Default::none(),
     .keyword_only = true},
    {.name = "open_captures",
     .annotation = "int",
     .value = Default::integer(1),
     .keyword_only = true},
};

// Nothing is checked at this point, unlike in read_capture_impl: all five arguments go on as
// given, and null comes back when the stream could not be made.
PyObject* read_captures_impl(PyObject* const* args) {
    return host::read_captures(args[0], args[1], args[2], args[3], args[4]).release();
}
const FunctionDef read_captures_def = {
    "read_captures",
    nullptr,
    "(capture key, decision) for a stream of images, each capture as soon as it ends.",
    read_captures_params,
    "Iterator[tuple[str, CaptureReading]]",
    read_captures_impl,
};

// ---- module body ----

bool intern_all() noexcept {
    host::State& g = g_state;
    // Pairs each slot of the state with its text, so that a new name needs one line here besides
    // its field in State. "serial" is listed twice on purpose: one slot is the fragment category,
    // the other an attribute or key name, and interning gives both the same object.
    const struct {
        Kept* slot;
        const char* text;
    } names[] = {
        {&g.field_container_no, "container_no"},
        {&g.field_iso_type, "iso_type"},
        {&g.owner_code, "owner_code"},
        {&g.serial, "serial"},
        {&g.computed_check_digit, "computed_check_digit"},
        {&g.empty, ""},
        {&g.nfkc_form, "NFKC"},
        {&g.file_name, "file"},
        {&g.fields_name, "fields"},
        {&g.fragments_name, "fragments"},
        {&g.category_name, "category"},
        {&g.text_name, "text"},
        {&g.box_name, "box"},
        {&g.get_name, "get"},
        {&g.ok_name, "ok"},
        {&g.number_name, "number"},
        {&g.how_name, "how"},
        {&g.owner_name, "owner"},
        {&g.serial_name, "serial"},
        {&g.min_support_name, "min_support"},
        {&g.accept_single_view_name, "accept_single_view"},
        {&g.accept_computed_check_digit_name, "accept_computed_check_digit"},
        {&g.require_registered_name, "require_registered"},
        {&g.max_images_name, "max_images"},
        {&g.max_candidates_name, "max_candidates"},
        {&g.max_fragments_name, "max_fragments"},
    };
    // Stops at the first string that cannot be made, with the host's error set; gate_body then
    // gives up before anything uses the remaining empty slots.
    for (const auto& n : names) {
        if (!n.slot->set(intern(n.text))) return false;
    }
    // The index ties each interned string to its reason, so this loop has to run before
    // add_constants, which publishes these very objects.
    for (std::size_t i = 0; i < kReasons; ++i) {
        if (!g.reasons[i].set(intern(kReasonNames[i]))) return false;
    }
    // Each constructor returns a new reference, which steal takes over without counting it again.
    // The integer and the float zero are kept apart because they are different types to a caller,
    // even though they compare equal.
    return g.zero.set(Ref::steal(PyLong_FromLong(0))) &&
           g.zero_float.set(Ref::steal(PyFloat_FromDouble(0.0))) &&
           g.floor.set(Ref::steal(PyFloat_FromDouble(quaymark::gate::kFloor)));
}

// What the reader needs of the host's standard library.
bool import_library() noexcept {
    host::State& g = g_state;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref unicodedata = Ref::steal(PyImport_ImportModule("unicodedata"));
    if (!abc || !unicodedata) return false;
    // The functions themselves are kept, not the module, so replacing unicodedata.normalize after
    // the import does not change what the reader calls. This differs from the sibling functions,
    // which are looked up again at each call.
    return g.mapping.set(Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"))) &&
           g.nfkc.set(Ref::steal(PyObject_GetAttrString(unicodedata.get(), "normalize"))) &&
           g.category.set(Ref::steal(PyObject_GetAttrString(unicodedata.get(), "category")));
}

// `holder.name` as the module body finds it, bound late.
bool bind_member(LateBound& slot, const LateBound& holder, const char* name) noexcept {
    // Whatever the attribute holds now is taken as the original, with no check of who made it as
    // in bind_function. It serves the code tables and the registry class, which are not functions
    // with a direct C++ path.
    Ref original = Ref::steal(PyObject_GetAttrString(holder.original(), name));
    return original && slot.member(holder, name, original.get());
}

// The sibling's own function `name`, whose direct path the reader may take, bound late. Only the
// function the sibling's body made is its original: a patch made before this module was imported
// is called like any later one.
bool bind_function(LateBound& slot, PyObject* module, const LateBound* holder,
                   const char* name) noexcept {
    // Read once, at import, only to choose the original; calls made later look the name up afresh
    // through the slot.
    Ref found = Ref::steal(PyObject_GetAttrString(module, name));
    if (!found) return false;
    // Example: if edit_distance was replaced before this import, made_by is false and the slot's
    // original becomes the placeholder object. No lookup can match that, so the replacement gets
    // called and the direct path is never taken in its place.
    PyObject* original = quaymark::binding::made_by(found.get(), module, name)
                             ? found.get()
                             : g_state.not_found.get();
    // With a holder, the lookup goes through this module's own global for the sibling and then the
    // member, so replacing either is noticed. Without one, the name is looked up directly among
    // the globals of the given module.
    return holder ? slot.member(*holder, name, original) : slot.global(module, name, original);
}

// The siblings, held in the globals `boxcode`, `fusion` and `merge`, and the members the reader
// calls through them.
bool bind_siblings(ModuleBody& body) noexcept {
    host::State& g = g_state;
    PyObject* module = body.module();
    // The C API table is fetched once boxcode itself has been imported, and its function objects
    // serve below as the originals of four members.
    Ref boxcode = body.import_sibling("boxcode");
    if (!boxcode || !(g.boxcode = quaymark::boxcode::import_capi())) return false;
    Ref fusion = body.import_sibling("fusion");
    // merge is imported only if fusion was, so a null merge stands for the failure of either and
    // one test covers both.
    Ref merge = fusion ? body.import_sibling("merge") : Ref();
    if (!merge) return false;
    const quaymark::boxcode::Capi& box = *g.boxcode;
    // A plain object() created here, bound to no name. It has to exist before the first
    // bind_function call, which hands it out as the original for patched functions.
    if (!g.not_found.set(
            Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))))
        return false;
    // These three slots come before the member slots because each member is bound through one of
    // them as its holder.
    if (!g.boxcode_module.global(module, "boxcode", boxcode.get()) ||
        !g.fusion_module.global(module, "fusion", fusion.get()) ||
        !g.merge_module.global(module, "merge", merge.get()))
        return false;
    // The originals of these functions come from boxcode's C API table and not from the module
    // attribute, so a function patched before this import already differs from its original and is
    // called like a later patch.
    if (!g.is_valid.member(g.boxcode_module, "is_valid", box.is_valid_fn) ||
        !g.compute_check_digit.member(g.boxcode_module, "compute_check_digit",
                                      box.compute_check_digit_fn) ||
        !g.repair.member(g.boxcode_module, "repair", box.repair_fn) ||
        !g.is_valid_size_type.member(g.boxcode_module, "is_valid_size_type",
                                     box.is_valid_size_type_fn) ||
        !bind_function(g.describe_size_type, boxcode.get(), &g.boxcode_module,
                       "describe_size_type") ||
        !bind_member(g.length_codes, g.boxcode_module, "LENGTH_CODES") ||
        !bind_member(g.height_codes, g.boxcode_module, "HEIGHT_CODES") ||
        !bind_member(g.registry_class, g.boxcode_module, "OwnerCodeRegistry") ||
        !bind_function(g.fuse_candidates, fusion.get(), &g.fusion_module, "fuse_candidates") ||
        !bind_function(g.group_key, fusion.get(), &g.fusion_module, "group_key") ||
        !bind_function(g.edit_distance, fusion.get(), &g.fusion_module, "edit_distance") ||
        !bind_function(g.pair_fragments, merge.get(), &g.merge_module, "pair_fragments") ||
        !bind_function(g.merge_owner_serial, merge.get(), &g.merge_module, "merge_owner_serial"))
        return false;
    // These names live in fusion's globals, not in this module's: replacing boxcode inside fusion
    // leaves the boxcode global here untouched, and the reverse. They need watching separately
    // because fuse_candidates reaches _spec_ok and is_valid through them.
    if (!bind_function(g.fusion_spec_ok, fusion.get(), nullptr, "_spec_ok") ||
        !g.fusion_boxcode.global(fusion.get(), "boxcode", boxcode.get()) ||
        !g.fusion_is_valid.member(g.fusion_boxcode, "is_valid", box.is_valid_fn))
        return false;
    // Has to follow the bindings above, since the stamps watch the original tables those slots
    // hold.
    if (!g.length_codes_stamp.watch(g.length_codes.original()) ||
        !g.height_codes_stamp.watch(g.height_codes.original()))
        return false;
    // The references are moved only here, after their last use through get() in the bindings
    // above; moving one earlier would leave a null pointer for the calls that follow.
    return body.add("boxcode", std::move(boxcode)) && body.add("fusion", std::move(fusion)) &&
           body.add("merge", std::move(merge));
}

// Makes a tuple that owns its own reference to each item, so the state's kept strings stay valid
// on their own. An empty list gives an empty tuple, and a failed allocation gives a null Ref with
// the error set.
Ref text_tuple(std::initializer_list<PyObject*> items) noexcept {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return {};
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference without counting it. The borrow followed by release
    // creates the one it takes; passing the bare pointer would leave the count one short and free
    // the string too early.
    for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Ref::borrow(item).release());
    return t;
}

bool add_constants(ModuleBody& body) noexcept {
    host::State& g = g_state;
    // The chain relies on its order: each tuple is stored in the state before it is published, and
    // its strings must already have been interned by intern_all. Module and state each hold a
    // reference of their own.
    if (!body.add("FIELD_CONTAINER_NO", Ref::borrow(g.field_container_no.get())) ||
        !body.add("FIELD_ISO_TYPE", Ref::borrow(g.field_iso_type.get())) ||
        !g.fields.set(text_tuple({g.field_container_no.get(), g.field_iso_type.get()})) ||
        !body.add("FIELDS", Ref::borrow(g.fields.get())) ||
        !body.add("CATEGORY_OWNER_CODE", Ref::borrow(g.owner_code.get())) ||
        !body.add("CATEGORY_SERIAL", Ref::borrow(g.serial.get())) ||
        !g.categories.set(text_tuple({g.owner_code.get(), g.serial.get()})) ||
        !body.add("CATEGORIES", Ref::borrow(g.categories.get())))
        return false;
    for (std::size_t i = 0; i < kReasons; ++i) {
        if (!body.add(kReasonConstants[i], Ref::borrow(g.reasons[i].get()))) return false;
    }
    // Both tuples are created at full size and filled completely below before any Python code can
    // see them; until then their slots are null.
    Ref reasons = Ref::steal(PyTuple_New(kReasons));
    Ref accepted = Ref::steal(PyTuple_New(kAcceptedReasons));
    if (!reasons || !accepted) return false;
    for (std::size_t i = 0; i < kReasons; ++i) {
        PyTuple_SET_ITEM(reasons.get(), static_cast<Py_ssize_t>(i),
                         Ref::borrow(g.reasons[i].get()).release());
        // The first five reasons go into both tuples, each with a reference of its own, because
        // each tuple gives up its references separately when it is destroyed.
        if (i < kAcceptedReasons)
            PyTuple_SET_ITEM(accepted.get(), static_cast<Py_ssize_t>(i),
                             Ref::borrow(g.reasons[i].get()).release());
    }
    // The accepted tuple is only a source for the frozenset, which takes its own references, so it
    // can go at the end of the function. REASONS remains a tuple and keeps the order of the table.
    return body.add("REASONS", std::move(reasons)) &&
           body.add("ACCEPTED_REASONS", Ref::steal(PyFrozenSet_New(accepted.get()))) &&
           body.add("LP_FLOOR", Ref::steal(PyFloat_FromDouble(quaymark::gate::kFloor))) &&
           body.add("LP_NAN", Ref::steal(PyFloat_FromDouble(quaymark::gate::kNotANumber)));
}

// Runs the import steps in the order their results depend on one another. Returning false means
// the host's error is set and the module was not completed.
bool gate_body(ModuleBody& body) {
    if (!intern_all() || !import_library()) return false;
    // As in a module of Python code, `__builtins__` comes before the body's own names (the
    // host's dataclasses would otherwise add it, mid-body, when making the records).
    if (PyDict_SetItemString(PyModule_GetDict(body.module()), "__builtins__",
                             PyEval_GetBuiltins()) < 0)
        return false;
    // The siblings come first so that the slots are bound before anything of the module can be
    // called; the constants need only the strings interned above.
    if (!bind_siblings(body) || !add_constants(body)) return false;

    host::State& g = g_state;
    // The records are defined before the functions that return them or take them, and after
    // intern_all, because making a Policy runs read_settings, which may need the interned field
    // names.
    if (!g.policy.define(body, policy_def) || !g.evidence.define(body, evidence_def) ||
        !g.reading.define(body, reading_def) || !g.fragment.define(body, fragment_def))
        return false;
    // The function object that add_function returns becomes the slot's original, so the reader's
    // own use of normalize_reading takes the direct path until someone replaces the module's
    // global of that name.
    Ref normalize_reading = body.add_function(normalize_reading_def);
    if (!normalize_reading ||
        !g.normalize_reading.global(body.module(), "normalize_reading", normalize_reading.get()))
        return false;
    // The stream type is defined last and kept only in the state; callers get its instances from
    // read_captures.
    return body.add_function(read_capture_def) && body.add_function(read_captures_def) &&
           g.stream.define("quaymark.gate.CaptureStream",
                           "The (capture key, CaptureReading) pairs of read_captures, one capture "
                           "at a time.");
}

// Importing the module again imports its siblings again too, as the first import did: a caller
// who took them out of sys.modules gets them back.
bool revive(PyObject* module) noexcept {
    // The imported references are dropped at once, as only the imports themselves are wanted.
    // Nothing in g_state is bound again: its slots keep the originals of the first import.
    ModuleBody body(module);
    return body.import_sibling("boxcode") && body.import_sibling("fusion") &&
           body.import_sibling("merge");
}

// One static object ties together the module's name, its documentation, the body that fills it and
// the step for a repeated import, and is what PyInit_gate asks for the module.
ModuleFrame gate_module("quaymark.gate", quaymark::gate::kModuleDoc, gate_body, revive);

}  // namespace

// The host finds this entry point by name, PyInit_ followed by the last part of the module's
// dotted name, so renaming the module means renaming this function as well.
PyMODINIT_FUNC PyInit_gate() {
    return gate_module.create();
}
