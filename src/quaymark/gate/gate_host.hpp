// quaymark.gate facing the host: the module state, the capture as read from the caller's
// objects, and the steps of the reader, each in a file of its own: reading the images
// (reading_host.cpp), the decision with the other modules' functions called through their
// names (decide_host.cpp) and the stream of captures (stream_host.cpp). module.cpp holds the
// state, the function declarations and the module body.
//
// Every call that the reader makes to boxcode, fusion and merge, and to this module's own
// `normalize_reading`, is late-bound: looked up when it is made, and taken by the direct C++
// path only while the name finds what the module body bound to it.
#pragma once

#include "../binding/iterator.hpp"
#include "../binding/late_bound.hpp"
#include "../binding/record.hpp"
#include "../binding/ref.hpp"
#include "../binding/signals.hpp"
#include "../boxcode/capi.hpp"
#include "capture.hpp"
#include "decision.hpp"

namespace quaymark::gate::host {

using binding::Kept;
using binding::Ref;

struct State {
    const boxcode::Capi* boxcode = nullptr;

    binding::LateBound boxcode_module;  // the globals `boxcode`, `fusion`, `merge`
    binding::LateBound fusion_module;
    binding::LateBound merge_module;
    binding::LateBound is_valid;  // and their members
    binding::LateBound compute_check_digit;
    binding::LateBound repair;
    binding::LateBound is_valid_size_type;
    binding::LateBound describe_size_type;
    binding::LateBound length_codes;
    binding::LateBound height_codes;
    binding::LateBound registry_class;
    binding::LateBound fuse_candidates;
    binding::LateBound group_key;
    binding::LateBound edit_distance;
    binding::LateBound pair_fragments;
    binding::LateBound merge_owner_serial;
    binding::LateBound normalize_reading;  // this module's own
    // What fuse_candidates itself calls through fusion's globals: its `_spec_ok`, and the
    // `boxcode.is_valid` that one calls.
    binding::LateBound fusion_spec_ok;
    binding::LateBound fusion_boxcode;
    binding::LateBound fusion_is_valid;
    // boxcode's own length and height tables, whose keys are kept while they are unchanged.
    binding::DictStamp length_codes_stamp;
    binding::DictStamp height_codes_stamp;

    binding::Record policy;
    binding::Record evidence;
    binding::Record reading;
    binding::Record fragment;
    binding::IteratorType stream;

    // What a sibling's function slot holds as its original when, at import, the attribute held
    // something else: an object no name finds, so that whatever is found is called.
    Kept not_found;
    Kept mapping;     // collections.abc.Mapping
    Kept nfkc;        // unicodedata.normalize
    Kept category;    // unicodedata.category
    Kept fields;      // FIELDS
    Kept categories;  // CATEGORIES
    Kept reasons[kReasons];
    Kept field_container_no;
    Kept field_iso_type;
    Kept owner_code;
    Kept serial;
    Kept computed_check_digit;
    Kept empty;      // ""
    Kept nfkc_form;  // "NFKC"
    Kept zero;       // 0
    Kept zero_float;
    Kept floor;  // LP_FLOOR
    // Attribute and key names, interned once.
    Kept file_name;
    Kept fields_name;
    Kept fragments_name;
    Kept category_name;
    Kept text_name;
    Kept box_name;
    Kept get_name;
    Kept ok_name;
    Kept number_name;
    Kept how_name;
    Kept owner_name;
    Kept serial_name;
    Kept min_support_name;
    Kept accept_single_view_name;
    Kept accept_computed_check_digit_name;
    Kept require_registered_name;
    Kept max_images_name;
    Kept max_candidates_name;
    Kept max_fragments_name;
};
extern State g_state;

// What the host keeps beside a candidate, to hand the caller's own objects on where the
// reading is theirs unchanged: the text (an exact str already normal), the log probability (an
// exact float within the caps) and the pair itself (an exact tuple of both).
struct HostCandidate {
    Ref text;
    Ref lp;
    Ref pair;
};

// A fragment that passed its checks: the category as given, the text as given when it is
// already normal, and the four corners of its box.
struct HostFragment {
    Ref category;
    Ref text;
    double box[4];
};

// The images of a capture as read: the values the rules look at, and the host's objects.
struct Parsed {
    Capture<HostCandidate> cap;
    SmallVector<HostFragment, 8> fragments;  // beside cap.fragments
    SmallVector<Ref, 8> files;               // per image: its file name (a str), or null
    // A candidate or fragment list longer than these is not read, and the capture is too
    // large.
    std::size_t max_candidates = static_cast<std::size_t>(-1);
    std::size_t max_fragments = static_cast<std::size_t>(-1);
    bool too_large = false;
    // The most items, of whatever kind, of an image's candidate list for a field and of its
    // fragment list, as far as they were read.
    std::size_t most_candidates = 0;
    std::size_t most_fragments = 0;

    std::size_t size() const noexcept { return cap.size(); }
    void clear() noexcept {
        cap.clear();
        fragments.clear();
        files.clear();
        too_large = false;
        most_candidates = most_fragments = 0;
    }
    // Appends image `i` of `from` (of one image), its candidates and fragments moved. May throw
    // std::bad_alloc.
    void take_image(Parsed& from, std::size_t i);
    int traverse(visitproc visit, void* arg) const noexcept;
};

// The decision's settings, read from a Policy (or its defaults, for None), each of its kind and
// range: else false with the host's TypeError or ValueError naming the field.
bool read_settings(PyObject* policy, Settings& out) noexcept;

// ---- reading_host.cpp ----

// `normalize_reading(text, field)`.
Ref normalize_reading(PyObject* text, PyObject* field);
// Reads the image `item`, the `index`-th of the input, into `into`. False with the host's error
// set: the TypeError naming the position for an item of the wrong kind, or an error of the
// caller's objects. May throw std::bad_alloc.
bool read_image(PyObject* item, Py_ssize_t index, Parsed& into, binding::SignalCheck& signals);
// `iter(images)`, with the TypeError naming the argument for a value that is not an iterable of
// images.
Ref iterate(PyObject* images) noexcept;
// The registry and policy as the reader accepts them, else the TypeError naming the argument.
bool check_registry(PyObject* registry) noexcept;
bool check_policy(PyObject* policy) noexcept;

// ---- decide_host.cpp ----

// The CaptureReading of the images in `capture`. May throw std::bad_alloc.
Ref decide(Parsed& capture, PyObject* registry, PyObject* policy, binding::SignalCheck& signals);
Ref decide(Parsed& capture, PyObject* registry, const Settings& settings,
           binding::SignalCheck& signals);

// A str of the code points of `t`; null with the host's error set.
Ref text_object(const Text& t) noexcept;
// The code points of a str into `out`; false with the host's TypeError naming `what` for a
// value that is not a str. May throw std::bad_alloc.
bool text_of(PyObject* value, const char* what, Text& out);

// ---- stream_host.cpp ----

// `read_captures(images, registry, policy, images_per_capture, open_captures)`.
Ref read_captures(PyObject* images, PyObject* registry, PyObject* policy,
                  PyObject* images_per_capture, PyObject* open_captures);

}  // namespace quaymark::gate::host
