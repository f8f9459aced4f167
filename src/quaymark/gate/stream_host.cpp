// `read_captures`: the images of a stream grouped into captures as they come, each capture
// decided as soon as the image after it shows that it is complete.
//
// The grouping, as a generator of Python code would run it:
//
//     key = None; pending = []
//     for index, item in enumerate(images):
//         image = <read item as images[index]>
//         image_key = fusion.group_key(image.file) if image.file is not None else None
//         if pending and (image_key is None or image_key != key):
//             yield key or "", <decide pending>
//             pending = []
//         key = image_key
//         pending.append(image)
//         if image_key is None:
//             yield "", <decide pending>
//             pending = []
//     if pending: yield key or "", <decide pending>
//
// An image without a file name cannot be told to belong with any other: it is a capture alone.
#include "../binding/module.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "gate_host.hpp"

namespace quaymark::gate::host {
namespace {

using binding::Ref;

class CaptureStream final : public binding::Steps {
  public:
    CaptureStream(Ref items, PyObject* registry, PyObject* policy) noexcept
        : items_(std::move(items)),
          registry_(Ref::borrow(registry)),
          policy_(Ref::borrow(policy)) {}

    int next(Ref& out) override {
        if (resume_) {
            // After the capture that the image read last showed complete.
            resume_ = false;
            pending_.clear();
            key_ = std::move(incoming_key_);
            pending_.take_image(incoming_, 0);
            incoming_.clear();
            if (!key_) return yield(out, true);
        }
        if (ended_) return 0;
        for (;;) {
            Ref item = Ref::steal(PyIter_Next(items_.get()));
            if (!item) {
                if (PyErr_Occurred()) return -1;
                ended_ = true;
                if (pending_.size() == 0) return 0;
                return yield(out, false);
            }
            incoming_.clear();
            if (!read_image(item.get(), index_, incoming_, signals_)) return -1;
            ++index_;
            Ref image_key;
            if (incoming_.files[0]) {
                Ref group_key = g_state.group_key.find();
                if (!group_key) return -1;
                image_key = binding::call(group_key.get(), {incoming_.files[0].get()});
                if (!image_key) return -1;
                if (image_key.get() == Py_None) image_key = Ref();
            }
            if (pending_.size() != 0) {
                int other = 1;
                if (image_key) {
                    other = PyObject_RichCompareBool(image_key.get(), key_.get(), Py_NE);
                    if (other < 0) return -1;
                }
                if (other) {
                    incoming_key_ = std::move(image_key);
                    resume_ = true;
                    return yield(out, false);
                }
            }
            key_ = std::move(image_key);
            pending_.take_image(incoming_, 0);
            incoming_.clear();
            if (!key_) return yield(out, true);
        }
    }

    int traverse(visitproc visit, void* arg) const noexcept override {
        for (PyObject* o :
             {items_.get(), registry_.get(), policy_.get(), key_.get(), incoming_key_.get()}) {
            if (o) {
                if (int r = visit(o, arg)) return r;
            }
        }
        if (int r = pending_.traverse(visit, arg)) return r;
        return incoming_.traverse(visit, arg);
    }

  private:
    // (key, reading) of the pending images, which are then done with: the key "" for an image
    // alone (`alone`) or for a capture whose key is None.
    int yield(Ref& out, bool alone) {
        Ref reading = decide(pending_, registry_.get(), policy_.get(), signals_);
        if (!reading) return -1;
        Ref key = alone || !key_ ? Ref::borrow(g_state.empty.get()) : key_;
        pending_.clear();
        out = binding::tuple_of(std::move(key), std::move(reading));
        return out ? 1 : -1;
    }

    Ref items_;
    Ref registry_;
    Ref policy_;
    Parsed pending_;
    Parsed incoming_;   // the image read last, before it joins the pending ones
    Ref key_;           // the pending images' key, or null for None
    Ref incoming_key_;  // the key of `incoming_` while a capture is handed out before it
    bool resume_ = false;
    bool ended_ = false;
    Py_ssize_t index_ = 0;
    // One image costs a microsecond or so.
    binding::SignalCheck signals_{1024};
};

}  // namespace

Ref read_captures(PyObject* images, PyObject* registry, PyObject* policy) {
    if (!check_registry(registry) || !check_policy(policy)) return {};
    Ref items = iterate(images);
    if (!items) return {};
    return g_state.stream.make(std::make_unique<CaptureStream>(std::move(items), registry, policy));
}

}  // namespace quaymark::gate::host
