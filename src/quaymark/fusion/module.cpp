// Entry point of quaymark.fusion: fuses the readings of the camera views of one gate capture.
#include "../binding/module.hpp"
#include "../boxcode/capi.hpp"
#include "fusion_host.hpp"

namespace quaymark::fusion::host {
// Connects the fusion stages to Python: each wrapper takes its arguments by position from an
// array, calls one host operation and turns the result into an owned object, or null when the
// operation failed. The stages share g_state and read it without checking that it is filled, so
// the module body must complete before a call reaches them. That body interns the names and
// constants first, then imports and binds boxcode, then adds the functions and binds the two that
// the module's own code looks up by name.
State g_state;
}  // namespace quaymark::fusion::host

namespace {

using namespace quaymark::binding;
namespace host = quaymark::fusion::host;
using host::g_state;

// ---- the functions ----

PyObject* spec_ok_impl(PyObject* const* args) {
    // The indexes follow the order of spec_ok_params, so a parameter moved there must move here
    // too. release() hands the result's reference to the caller.
    return host::spec_ok(args[0], args[1], args[2]).release();
}
constexpr Param spec_ok_params[] = {
    {"category", "str"}, {"text", "str"}, {"registry", nullptr, Default::none()}};
const FunctionDef spec_ok_def = {
    "_spec_ok",
    nullptr,
    "Whether a reading conforms to the format of its field category.\n\n"
    "\"container_no\": a valid number (format and check digit) and, given a registry with at\n"
    "least one code, a registered owner code (its first four characters as passed);\n"
    "\"iso_type\": a valid size-type code (not strict); \"owner_code\": a valid owner code,\n"
    "registered when the registry is not empty; \"serial\": six or seven digits, the whole\n"
    "text; any other category: a non-empty text.",
    spec_ok_params,
    "bool",
    spec_ok_impl,
};

PyObject* edit_distance_impl(PyObject* const* args) {
    const Py_ssize_t d = host::distance(args[0], args[1]);
    // A distance is never negative, so the sign alone marks failure; 0, for equal texts, is an
    // ordinary result.
    return d < 0 ? nullptr : PyLong_FromSsize_t(d);
}
constexpr Param edit_distance_params[] = {{"a", "str"}, {"b", "str"}};
const FunctionDef edit_distance_def = {
    "edit_distance",
    nullptr,
    "Levenshtein distance with unit costs: the fewest insertions, deletions and\n"
    "substitutions of single characters that turn one text into the other.\n\n"
    "Characters are compared exactly; swapping two neighbours costs 2.\n\n"
    ">>> edit_distance(\"UACU8365635\", \"UACU8361635\")\n"
    "1",
    edit_distance_params,
    "int",
    edit_distance_impl,
};

constexpr const char* kViewsKind = "list[list[tuple[str, float]]]";
// The double nearest to 0.3.
constexpr Default kDefaultRatio = Default::real(0.3);

PyObject* has_consensus_impl(PyObject* const* args) {
    const int agree = host::consensus(args[0], args[1]);
    // The error value must be split off before the conversion: -1 counts as true and would come
    // back as True with an error pending.
    return agree < 0 ? nullptr : new_bool(agree).release();
}
// The default ratio is shared with fuse_candidates, so that the gate called alone and the gate
// inside the fusion agree when no ratio is given.
constexpr Param has_consensus_params[] = {{"views", kViewsKind},
                                          {"max_ratio", "float", kDefaultRatio}};
// With the default ratio, a reference of 11 characters gives 3.3 and so a limit of 3; one of 3
// characters gives 0.9, which truncates to 0 and is raised to 1.
const FunctionDef has_consensus_def = {
    "has_consensus",
    nullptr,
    "Whether every view's first choice lies close enough to that of the first view with\n"
    "candidates to be a reading of the same object.\n\n"
    "Each first choice is compared with the reference (the first one) by edit_distance; the\n"
    "limit is the reference's length times max_ratio, truncated, and at least 1. Views that\n"
    "are empty or None are skipped; fewer than two first choices always agree.",
    has_consensus_params,
    "bool",
    has_consensus_impl,
};

PyObject* fuse_candidates_impl(PyObject* const* args) {
    // require_consensus goes on as an object: fuse tests its truth only once two or more views
    // have candidates, so a value whose truth test raises does no harm with fewer. max_ratio is
    // used only by the gate and has no effect when the gate is off.
    return host::fuse(args[0], args[1], args[2], args[3], args[4]).release();
}
constexpr Param fuse_candidates_params[] = {
    {"views", kViewsKind},
    {"category", "str"},
    {"registry", nullptr, Default::none()},
    {"require_consensus", "bool", Default::boolean(true)},
    {"max_ratio", "float", kDefaultRatio},
};
// When the gate refuses, the answer is the first choice with the highest log probability, the
// earlier view keeping a tie, and its third item is whatever object the _spec_ok call returned.
const FunctionDef fuse_candidates_def = {
    "fuse_candidates",
    nullptr,
    "Fuse per-view (text, log probability) candidate lists into one answer.\n\n"
    "Returns (text, confidence, spec_ok, mode) with mode one of \"empty\", \"single_view\",\n"
    "\"no_consensus\", \"candidate_sum\", \"positional_vote\".\n\n"
    "With two or more views, the consensus gate (has_consensus) runs first when\n"
    "require_consensus is true; then each text's log probabilities relative to each view's\n"
    "first choice are summed, less 3.0 for every view that did not list it, and the best\n"
    "text that passes _spec_ok wins; failing that, the first choices of the most common\n"
    "length vote position by position, weighted by their probabilities.",
    fuse_candidates_params,
    "tuple[str, float, bool, str]",
    fuse_candidates_impl,
};

PyObject* group_key_impl(PyObject* const* args) {
    // The result may be file_name itself, as for "abc", or the key kept from an earlier call; in
    // both cases group_key took a new reference, which is the one given away here.
    return host::group_key(args[0]).release();
}
constexpr Param group_key_params[] = {{"file_name", "str"}};
// In the example the first "-" is at index 1 and the second at 11, so the key is characters 0 to
// 10. A name without "-", such as "a.jpg", gives its whole stem, "a".
const FunctionDef group_key_def = {
    "group_key",
    nullptr,
    "Capture key of an image file name: its stem up to the second '-'.\n\n"
    ">>> group_key(\"1-122700001-OCR-AH-A01.jpg\")\n"
    "'1-122700001'",
    group_key_params,
    "str",
    group_key_impl,
};

// ---- module body ----

bool intern_all() noexcept {
    host::State& g = g_state;
    // The key pattern runs only for names that are not exact str objects; group_key_span codes the
    // same rule by hand for the rest, so the two must change together.
    if (!intern_names({
            {&g.categories[0], "container_no"},
            {&g.categories[1], "iso_type"},
            {&g.categories[2], "owner_code"},
            {&g.categories[3], "serial"},
            {&g.mode_single_view, "single_view"},
            {&g.mode_no_consensus, "no_consensus"},
            {&g.mode_candidate_sum, "candidate_sum"},
            {&g.mode_positional_vote, "positional_vote"},
            {&g.empty_text, ""},
            {&g.fullmatch, "fullmatch"},
            {&g.sort, "sort"},
            {&g.getitem, "__getitem__"},
            {&g.os, "os"},
            {&g.path, "path"},
            {&g.basename, "basename"},
            {&g.splitext, "splitext"},
            {&g.re, "re"},
            {&g.match, "match"},
            {&g.group, "group"},
            {&g.key_pattern, "([^-]+-[^-]+)"},
        }))
        return false;
    Ref four = Ref::steal(PyLong_FromLong(4));
    // The null start and step stand for None, so the slice cuts "UACU8365635" to "UACU"; it holds
    // its own reference to the 4. The empty result is one immutable tuple, handed out again
    // whenever no view has candidates.
    return four && g.key_kw.set(Ref::steal(Py_BuildValue("(s)", "key"))) &&
           g.zero.set(Ref::steal(PyLong_FromLong(0))) &&
           g.one.set(Ref::steal(PyLong_FromLong(1))) &&
           g.head_slice.set(Ref::steal(PySlice_New(nullptr, four.get(), nullptr))) &&
           g.empty_result.set(Ref::steal(Py_BuildValue("(sdOs)", "", 0.0, Py_False, "empty")));
}

// boxcode's members as `_spec_ok` reaches them, through the global `boxcode`.
bool bind_boxcode(PyObject* module, PyObject* boxcode) noexcept {
    host::State& g = g_state;
    const quaymark::boxcode::Capi& box = *g.boxcode;
    // The module's binding comes first because each member is bound through it. The expected
    // objects come from boxcode's C table, so g.boxcode must already be set.
    return g.boxcode_module.global(module, "boxcode", boxcode) &&
           g.is_valid.member(g.boxcode_module, "is_valid", box.is_valid_fn) &&
           g.is_valid_owner_code.member(g.boxcode_module, "is_valid_owner_code",
                                        box.is_valid_owner_code_fn) &&
           g.is_valid_size_type.member(g.boxcode_module, "is_valid_size_type",
                                       box.is_valid_size_type_fn) &&
           g.re_serial.member(g.boxcode_module, "RE_SERIAL", box.re_serial);
}

bool fusion_body(ModuleBody& body) {
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    Ref math = Ref::steal(PyImport_ImportModule("math"));
    if (!collections || !math || !intern_all()) return false;

    Ref boxcode = body.import_sibling("boxcode");
    if (!boxcode || !(g_state.boxcode = quaymark::boxcode::import_capi())) return false;
    PyObject* module = body.module();
    // Binding borrows the boxcode reference, so it has to come before the move that gives the
    // reference away.
    if (!bind_boxcode(module, boxcode.get()) || !body.add("boxcode", std::move(boxcode)))
        return false;

    Ref spec_ok = body.add_function(spec_ok_def);
    // _spec_ok is bound to its global name so that the stages notice when Python code replaces it;
    // edit_distance has no such binding, and its result is only tested for success.
    if (!spec_ok || !g_state.spec_ok.global(module, "_spec_ok", spec_ok.get()) ||
        !body.add_function(edit_distance_def))
        return false;
    Ref has_consensus = body.add_function(has_consensus_def);
    return has_consensus &&
           g_state.has_consensus.global(module, "has_consensus", has_consensus.get()) &&
           body.add_function(fuse_candidates_def) && body.add_function(group_key_def);
}

ModuleFrame fusion_module(
    "quaymark.fusion",
    "Multi-view fusion of the readings of one gate capture.\n\n"
    "A gate capture photographs one container with five cameras at once; images whose file\n"
    "names share a prefix (group_key) show the same capture. fuse_candidates fuses the\n"
    "per-view beam-search candidates of one field into one answer: a consensus gate first\n"
    "checks by edit distance that the views look at the same container, then candidate log\n"
    "probabilities are summed across views, with a per-position vote as the fallback; the\n"
    "answer comes with a confidence, whether it conforms to the field's format (_spec_ok,\n"
    "by the rules of boxcode) and the name of the rule that produced it.",
    fusion_body, {"boxcode"});

}  // namespace

// The import system finds this function by its name, which must end in the last part of
// "quaymark.fusion".
PyMODINIT_FUNC PyInit_fusion() {
    return fusion_module.create();
}
