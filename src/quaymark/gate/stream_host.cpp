// `read_captures`: the images of a stream grouped into captures as they come, each capture
// decided as soon as it ends.
//
// The grouping, as a generator of Python code would run it (`open` in the order the captures
// opened; `item.x` is `item.get("x")` for a mapping and `getattr(item, "x", None)` else):
//
//     open = {}
//     for index, item in enumerate(images):
//         capture, end = item.capture, item.end
//         only_end = end and capture is not None and item.file is None and item.fields is None
//                    and item.fragments is None
//         image = None if only_end else <read item as images[index]>
//         key = capture if capture is not None else (
//               fusion.group_key(image.file) if image.file is not None else None)
//         if key is None:                           # an image that names no capture: alone,
//             if open and len(open) >= open_captures:  # in a lane of its own
//                 first = next(iter(open)); yield first, <decide open.pop(first)>
//             yield "", <decide [image]>
//             continue
//         if key not in open:
//             if only_end: continue                 # the end of a capture that is not open
//             open[key] = []
//             if len(open) > open_captures:         # the capture opened first ends
//                 first = next(iter(open)); yield first, <decide open.pop(first)>
//         if image is not None: open[key].append(image)
//         if end or len(open[key]) == images_per_capture:
//             yield key, <decide open.pop(key)>
//     for key in list(open): yield key, <decide open.pop(key)>
//
// `capture`, where given, is a non-empty str; `end` is read for its truth. Open captures are
// found by comparing keys in turn, so open_captures is meant to be small (a few lanes).
#include <deque>
#include <memory>
#include <vector>

#include "../binding/compat.hpp"
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "gate_host.hpp"

namespace quaymark::gate::host {
namespace {

using binding::Ref;

struct OpenCapture {
    Ref key;  // null for an image alone
    Parsed images;
    Py_ssize_t count = 0;
};

// `mapping.get(name)` or `getattr(item, name, None)`: false with the host's error set.
bool member(PyObject* item, bool mapping, PyObject* name, Ref& out) noexcept {
    if (mapping) {
        if (PyDict_CheckExact(item)) {
            PyObject* value = PyDict_GetItemWithError(item, name);
            if (!value && PyErr_Occurred()) return false;
            out = Ref::borrow(value ? value : Py_None);
            return true;
        }
        out = Ref::steal(PyObject_CallMethodOneArg(item, g_state.get_name.get(), name));
        return static_cast<bool>(out);
    }
    const int found = binding::optional_attribute(item, name, out);
    if (found < 0) return false;
    if (!found) out = binding::none();
    return true;
}

class CaptureStream final : public binding::Steps {
  public:
    CaptureStream(Ref items, PyObject* registry, PyObject* policy, const Settings& settings,
                  Py_ssize_t per_capture, Py_ssize_t open_captures, Ref capture_name,
                  Ref end_name) noexcept
        : items_(std::move(items)),
          registry_(Ref::borrow(registry)),
          policy_(Ref::borrow(policy)),
          capture_name_(std::move(capture_name)),
          end_name_(std::move(end_name)),
          max_images_(static_cast<Py_ssize_t>(settings.max_images)),
          per_capture_(per_capture),
          open_captures_(open_captures) {
        // As read_capture does: a list past its limit is not read, and an open capture keeps
        // no image past max_images, so that one capture's memory stays bounded however long
        // its key repeats; either way the capture is refused as too large when it ends.
        incoming_.max_candidates = static_cast<std::size_t>(settings.max_candidates);
        incoming_.max_fragments = static_cast<std::size_t>(settings.max_fragments);
    }

    int next(Ref& out) override {
        for (;;) {
            if (!ready_.empty()) return yield(out);
            if (ended_) return 0;
            Ref item = Ref::steal(PyIter_Next(items_.get()));
            if (!item) {
                if (PyErr_Occurred()) return -1;
                ended_ = true;
                for (auto& open : open_) ready_.push_back(std::move(open));
                open_.clear();
                continue;
            }
            if (take(item.get()) < 0) return -1;
        }
    }

    int traverse(visitproc visit, void* arg) const noexcept override {
        for (PyObject* o :
             {items_.get(), registry_.get(), policy_.get(), capture_name_.get(), end_name_.get()}) {
            if (o) {
                if (int r = visit(o, arg)) return r;
            }
        }
        for (const auto* list : {&open_, &ready_}) {
            for (const auto& c : *list) {
                if (c->key) {
                    if (int r = visit(c->key.get(), arg)) return r;
                }
                if (int r = c->images.traverse(visit, arg)) return r;
            }
        }
        return incoming_.traverse(visit, arg);
    }

  private:
    using Captures = std::deque<std::unique_ptr<OpenCapture>>;

    // Reads one item into the open captures, moving those it ends to `ready_`. -1 with the
    // host's error set.
    int take(PyObject* item) {
        const State& g = g_state;
        const Py_ssize_t index = index_++;
        int mapping = PyDict_CheckExact(item) ? 1 : PyObject_IsInstance(item, g.mapping.get());
        if (mapping < 0) return -1;
        Ref capture, end;
        if (!member(item, mapping != 0, capture_name_.get(), capture) ||
            !member(item, mapping != 0, end_name_.get(), end))
            return -1;
        if (capture.get() == Py_None) {
            capture = Ref();
        } else if (!PyUnicode_Check(capture.get())) {
            Ref name = binding::type_name(capture.get());
            if (name)
                PyErr_Format(PyExc_TypeError, "images[%zd].capture: expected a str, got %S", index,
                             name.get());
            return -1;
        } else if (PyUnicode_GET_LENGTH(capture.get()) == 0) {
            PyErr_Format(PyExc_ValueError, "images[%zd].capture: expected a non-empty str", index);
            return -1;
        }
        int ends = end.get() == Py_None ? 0 : PyObject_IsTrue(end.get());
        if (ends < 0) return -1;
        bool only_end = false;
        if (ends && capture) {
            only_end = true;
            for (PyObject* name :
                 {g.file_name.get(), g.fields_name.get(), g.fragments_name.get()}) {
                Ref value;
                if (!member(item, mapping != 0, name, value)) return -1;
                if (value.get() != Py_None) only_end = false;
            }
        }
        incoming_.clear();
        Ref key = capture;
        if (!only_end) {
            if (!read_image(item, index, incoming_, signals_)) return -1;
            if (!key && incoming_.files[0]) {
                Ref group_key = g.group_key.find();
                if (!group_key) return -1;
                key = binding::call(group_key.get(), {incoming_.files[0].get()});
                if (!key) return -1;
                if (key.get() == Py_None) key = Ref();
            }
        }
        if (!key) {
            if (!open_.empty() && static_cast<Py_ssize_t>(open_.size()) >= open_captures_) {
                ready_.push_back(std::move(open_.front()));
                open_.pop_front();
            }
            auto alone = std::make_unique<OpenCapture>();
            alone->images.take_image(incoming_, 0);
            alone->count = 1;
            ready_.push_back(std::move(alone));
            return 0;
        }
        std::size_t at = open_.size();
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const int same = PyObject_RichCompareBool(open_[i]->key.get(), key.get(), Py_EQ);
            if (same < 0) return -1;
            if (same) {
                at = i;
                break;
            }
        }
        if (at == open_.size()) {
            if (only_end) return 0;
            auto opened = std::make_unique<OpenCapture>();
            opened->key = std::move(key);
            open_.push_back(std::move(opened));
            if (static_cast<Py_ssize_t>(open_.size()) > open_captures_) {
                ready_.push_back(std::move(open_.front()));
                open_.pop_front();
                --at;
            }
        }
        OpenCapture& c = *open_[at];
        if (!only_end) {
            if (c.count < max_images_)
                c.images.take_image(incoming_, 0);
            else
                c.images.too_large = true;
            ++c.count;
        }
        incoming_.clear();
        if (ends || (per_capture_ > 0 && c.count >= per_capture_)) {
            ready_.push_back(std::move(open_[at]));
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return 0;
    }

    // (key, reading) of the first ready capture, which is then done with: the key "" for an
    // image alone.
    int yield(Ref& out) {
        std::unique_ptr<OpenCapture> c = std::move(ready_.front());
        ready_.pop_front();
        Ref reading = decide(c->images, registry_.get(), policy_.get(), signals_);
        if (!reading) return -1;
        Ref key = c->key ? std::move(c->key) : Ref::borrow(g_state.empty.get());
        out = binding::tuple_of(std::move(key), std::move(reading));
        return out ? 1 : -1;
    }

    Ref items_;
    Ref registry_;
    Ref policy_;
    Ref capture_name_;
    Ref end_name_;
    Captures open_;   // in the order they opened
    Captures ready_;  // ended, in the order they ended, each decided as it is handed out
    Parsed incoming_;
    Py_ssize_t max_images_;
    Py_ssize_t per_capture_;  // 0: no count
    Py_ssize_t open_captures_;
    bool ended_ = false;
    Py_ssize_t index_ = 0;
    // One image costs a microsecond or so.
    binding::SignalCheck signals_{1024};
};

// A count setting: a positive int (or None, where `none_ok`) into `out`, 0 standing for None;
// else the TypeError or ValueError naming it. A count past what memory could hold is taken as
// no bound.
bool read_count(PyObject* value, const char* name, bool none_ok, Py_ssize_t& out) noexcept {
    if (value == Py_None && none_ok) {
        out = 0;
        return true;
    }
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        Ref type = binding::type_name(value);
        if (type)
            PyErr_Format(PyExc_TypeError, "%s: expected a positive int%s, got %S", name,
                         none_ok ? " or None" : "", type.get());
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 1)) {
        PyErr_Format(PyExc_ValueError, "%s: expected a positive int%s, got %R", name,
                     none_ok ? " or None" : "", value);
        return false;
    }
    out = overflow > 0 || v > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(v);
    return true;
}

}  // namespace

Ref read_captures(PyObject* images, PyObject* registry, PyObject* policy,
                  PyObject* images_per_capture, PyObject* open_captures) {
    if (!check_registry(registry) || !check_policy(policy)) return {};
    Settings settings;
    if (!read_settings(policy, settings)) return {};
    Py_ssize_t per_capture = 0, open = 1;
    if (!read_count(images_per_capture, "images_per_capture", true, per_capture) ||
        !read_count(open_captures, "open_captures", false, open))
        return {};
    Ref capture_name = Ref::steal(PyUnicode_InternFromString("capture"));
    Ref end_name = Ref::steal(PyUnicode_InternFromString("end"));
    if (!capture_name || !end_name) return {};
    Ref items = iterate(images);
    if (!items) return {};
    return g_state.stream.make(
        std::make_unique<CaptureStream>(std::move(items), registry, policy, settings, per_capture,
                                        open, std::move(capture_name), std::move(end_name)));
}

}  // namespace quaymark::gate::host
