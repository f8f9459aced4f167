// The decision for a capture read from the host (decision.hpp), with the other modules'
// functions called as the reader's code calls them: through the module attributes `boxcode`,
// `fusion` and `merge`, looked up at every call. While a name finds the sibling's own function,
// boxcode's rules run directly on the reader's texts (boxcode's C API), and so do fusion's edit
// distance and the stages of its fuse_candidates (their headers); fusion's and merge's other
// functions are called as the objects they are.
#include "../binding/module.hpp"
#include "../binding/number.hpp"
#include "../binding/protocols.hpp"
#include "../binding/text.hpp"
#include "../boxcode/container_number.hpp"
#include "../boxcode/size_type.hpp"
#include "../fusion/candidate_sum.hpp"
#include "../fusion/edit_distance.hpp"
#include "../fusion/positional_vote.hpp"
#include "gate_host.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quaymark::gate::host {

using binding::SignalCheck;

Ref text_object(const Text& t) noexcept {
    bool ascii = true;
    for (char32_t c : t.view()) ascii = ascii && c < 128;
    if (!ascii) return binding::make_text(t.data(), t.size());
    Py_UCS1* bytes;
    Ref out = binding::new_ascii(t.size(), bytes);
    if (out) {
        for (std::size_t i = 0; i < t.size(); ++i) bytes[i] = static_cast<Py_UCS1>(t[i]);
    }
    return out;
}

bool text_of(PyObject* value, const char* what, Text& out) {
    if (!PyUnicode_Check(value)) {
        Ref name = binding::type_name(value);
        if (name) PyErr_Format(PyExc_TypeError, "%s: expected a str, got %S", what, name.get());
        return false;
    }
    if (!binding::ready(value)) return false;
    out.clear();
    binding::visit_text(value, [&out](auto s) {
        for (char32_t c : s) out.push_back(c);
    });
    return true;
}

void Parsed::take_image(Parsed& from, std::size_t i) {
    const ImageSpan& source = from.cap.images[i];
    ImageSpan span;
    span.numbers_begin = cap.numbers.size();
    if (source.first_choice >= 0)
        span.first_choice = source.first_choice -
                            static_cast<std::ptrdiff_t>(source.numbers_begin) +
                            static_cast<std::ptrdiff_t>(span.numbers_begin);
    for (std::size_t k = source.numbers_begin; k < source.numbers_end; ++k)
        append(cap.numbers, std::move(from.cap.numbers[k]));
    span.numbers_end = cap.numbers.size();
    span.sizes_begin = cap.sizes.size();
    for (std::size_t k = source.sizes_begin; k < source.sizes_end; ++k)
        append(cap.sizes, std::move(from.cap.sizes[k]));
    span.sizes_end = cap.sizes.size();
    span.fragments_begin = cap.fragments.size();
    for (std::size_t k = source.fragments_begin; k < source.fragments_end; ++k) {
        append(cap.fragments, std::move(from.cap.fragments[k]));
        append(fragments, std::move(from.fragments[k]));
    }
    span.fragments_end = cap.fragments.size();
    if (from.most_candidates > most_candidates) most_candidates = from.most_candidates;
    if (from.most_fragments > most_fragments) most_fragments = from.most_fragments;
    append(cap.images, span);
    append(files, std::move(from.files[i]));
}

int Parsed::traverse(visitproc visit, void* arg) const noexcept {
    auto each = [&](PyObject* o) { return o ? visit(o, arg) : 0; };
    auto candidates = [&](const auto& pool) {
        for (std::size_t k = 0; k < pool.size(); ++k) {
            if (int r = each(pool[k].extra.text.get())) return r;
            if (int r = each(pool[k].extra.pair.get())) return r;
        }
        return 0;
    };
    if (int r = candidates(cap.numbers)) return r;
    if (int r = candidates(cap.sizes)) return r;
    for (std::size_t k = 0; k < fragments.size(); ++k) {
        if (int r = each(fragments[k].category.get())) return r;
        if (int r = each(fragments[k].text.get())) return r;
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (int r = each(files[k].get())) return r;
    }
    return 0;
}

namespace {

using Item = Candidate<HostCandidate>;

bool same_bits(double a, double b) noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the keys of one of boxcode's own tables were while it was unchanged: kept from call to
// call, since the tables change seldom if ever.
struct Keys {
    std::uint64_t stamp = 0;
    Text text;
};
Keys g_lengths;
Keys g_heights;

// The candidate's text as a str: the caller's own when the reading left it as it was.
Ref candidate_text(const Item& c) noexcept {
    return c.extra.text ? c.extra.text : text_object(c.text);
}

// The (text, log probability) tuple of a candidate, as the reader hands it on to fusion.
Ref candidate_pair(const Item& c) noexcept {
    const bool lp_as_given = c.extra.lp && same_bits(PyFloat_AS_DOUBLE(c.extra.lp.get()), c.lp);
    if (c.extra.pair && lp_as_given) return c.extra.pair;
    return binding::tuple_of(candidate_text(c),
                             lp_as_given ? c.extra.lp : Ref::steal(PyFloat_FromDouble(c.lp)));
}

// The eleven ASCII characters of a plain text of a number's length, for boxcode's rules on
// bytes.
void to_bytes(const Text& t, unsigned char* out) noexcept {
    const char32_t* p = t.data();
    for (std::size_t i = 0; i < kNumberLength; ++i) out[i] = static_cast<unsigned char>(p[i]);
}

// Whether the Levenshtein distance of `a` and `b` is 1: of one length, they differ at one
// place; of lengths one apart, the longer is the shorter with one code point put in.
bool one_edit_apart(std::u32string_view a, std::u32string_view b) noexcept {
    if (a.size() < b.size()) std::swap(a, b);
    if (a.size() == b.size()) {
        std::size_t differ = 0;
        for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        return differ == 1;
    }
    if (a.size() != b.size() + 1) return false;
    std::size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    return a.substr(i + 1) == b.substr(i);
}

// `x > n` for a host value and a small int: exact ints directly, anything else by the host.
int greater_than(PyObject* x, PyObject* n) noexcept {
    if (PyLong_CheckExact(x) && PyLong_CheckExact(n)) {
        int overflow = 0;
        const long long a = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (!(a == -1 && PyErr_Occurred())) {
            if (overflow) return overflow > 0;
            return a > PyLong_AsLongLong(n);
        }
        return -1;
    }
    return PyObject_RichCompareBool(x, n, Py_GT);
}

// The reader's calls of the other modules (the interface of decision.hpp).
class HostCalls {
  public:
    HostCalls(const Parsed& capture, PyObject* registry, SignalCheck& signals) noexcept
        : p_(capture), registry_(registry), signals_(signals) {}

    bool poll() noexcept { return signals_.step(); }
    bool deterministic() const noexcept { return pure_; }
    // Without an error: a failed look-up is made again, and raises, by the call that follows.
    bool own_is_valid() const noexcept {
        Ref f = g_state.is_valid.find();
        if (!f) PyErr_Clear();
        return f && f.get() == g_state.is_valid.original();
    }

    bool own_distance() const noexcept {
        Ref f = g_state.edit_distance.find();
        if (!f) PyErr_Clear();
        return f && f.get() == g_state.edit_distance.original();
    }

    bool index_error() noexcept {
        PyErr_SetString(PyExc_IndexError, "string index out of range");
        return false;
    }

    // `boxcode.is_valid(text)`.
    [[gnu::noinline]] int is_valid(const Text& text) noexcept {
        Ref f = g_state.is_valid.find();
        if (!f) return -1;
        if (f.get() == g_state.is_valid.original() && is_plain(text)) {
            // A plain text is its own normal form.
            if (text.size() != kNumberLength) return 0;
            unsigned char bytes[kNumberLength];
            to_bytes(text, bytes);
            return boxcode::is_valid_ascii_number(bytes);
        }
        pure_ = false;
        if (f.get() != g_state.is_valid.original()) own_valid_ = false;
        Ref s = text_object(text);
        if (!s) return -1;
        return is_valid_object(f.get(), s.get());
    }

    //     repaired, swaps = boxcode.repair(text)
    //     if repaired is not None and swaps > 0: <repaired>
    int repaired(const Text& text, Text& out) {
        Ref f = g_state.repair.find();
        if (!f) return -1;
        if (f.get() == g_state.repair.original() && text.size() == kNumberLength &&
            is_plain(text)) {
            unsigned char bytes[kNumberLength], number[kNumberLength];
            to_bytes(text, bytes);
            const int swaps = g_state.boxcode->repair_plain(bytes, number);
            if (swaps == boxcode::kRepairFailed) return -1;
            if (swaps != boxcode::kRepairDeclined) {
                const bool found = swaps > 0;
                if (found) {
                    char32_t* w = out.prepare(kNumberLength);
                    for (std::size_t i = 0; i < kNumberLength; ++i) w[i] = number[i];
                    out.set_size(kNumberLength);
                }
                return found;
            }
        }
        pure_ = false;
        Ref s = text_object(text);
        if (!s) return -1;
        Ref answer = f.get() == g_state.repair.original() ? g_state.boxcode->repair(s.get())
                                                          : binding::call(f.get(), {s.get()});
        Ref number, swaps;
        if (!answer || !binding::unpack_pair(answer.get(), number, swaps)) return -1;
        if (number.get() == Py_None) return 0;
        const int more = greater_than(swaps.get(), g_state.zero.get());
        if (more <= 0) return more;
        return text_of(number.get(), "boxcode.repair", out) ? 1 : -1;
    }

    //     try: digit = boxcode.compute_check_digit(prefix)
    //     except ValueError: return None
    //     number = prefix + str(digit)
    //     return number if boxcode.is_valid(number) else None
    int completed(const Text& prefix, Text& out) {
        Ref f = g_state.compute_check_digit.find();
        if (!f) return -1;
        if (f.get() == g_state.compute_check_digit.original() && is_plain(prefix)) {
            const boxcode::CheckDigit cd =
                boxcode::check_digit_of<binding::HostUnicode>(prefix.view());
            if (cd.status != boxcode::CheckDigit::Status::ok) return 0;
            out = prefix;
            out.push_back(U'0' + static_cast<char32_t>(cd.digit));
            return is_valid(out);
        }
        pure_ = false;
        Ref s = text_object(prefix);
        if (!s) return -1;
        Ref digit = f.get() == g_state.compute_check_digit.original()
                        ? g_state.boxcode->compute_check_digit(s.get())
                        : binding::call(f.get(), {s.get()});
        if (!digit) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
            PyErr_Clear();
            return 0;
        }
        Ref digit_text = Ref::steal(PyObject_Str(digit.get()));
        Ref number = digit_text ? Ref::steal(PyUnicode_Concat(s.get(), digit_text.get())) : Ref();
        if (!number) return -1;
        Ref valid_fn = g_state.is_valid.find();
        const int valid = valid_fn ? is_valid_object(valid_fn.get(), number.get()) : -1;
        if (valid <= 0) return valid;
        return text_of(number.get(), "the completed number", out) ? 1 : -1;
    }

    //     for owner, serial in merge.pair_fragments(<the image's first kPairedFragments
    //                                                 fragments of each category>):
    //         result = merge.merge_owner_serial(owner.text, serial.text)
    //         <eleven>: len(owner.text) + len(serial.text) == 11
    //         <usable>: result.ok and result.number is not None
    //         <kind>: computed if result.how == "computed_check_digit", joined if
    //                 result.number == result.owner + result.serial, else repaired
    bool merged(std::size_t image, Merges& out) {
        const State& g = g_state;
        const ImageSpan& span = p_.cap.images[image];
        Ref pair_fragments = g.pair_fragments.find();
        if (!pair_fragments) return false;
        // Pairs of no fragments are none, and no code of the caller's would see the call.
        if (span.fragments_begin == span.fragments_end &&
            pair_fragments.get() == g.pair_fragments.original())
            return true;
        pure_ = false;
        // The first kPairedFragments of each category, in their order: pairing looks at every
        // owner code with every serial.
        std::size_t taken[2] = {0, 0};
        std::size_t n = 0;
        for (std::size_t k = span.fragments_begin; k < span.fragments_end; ++k)
            n += taken[p_.cap.fragments[k].serial]++ < kPairedFragments;
        Ref fragments = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!fragments) return false;
        taken[0] = taken[1] = 0;
        std::size_t at = 0;
        for (std::size_t k = span.fragments_begin; k < span.fragments_end; ++k) {
            if (taken[p_.cap.fragments[k].serial]++ >= kPairedFragments) continue;
            const HostFragment& h = p_.fragments[k];
            Ref text = h.text ? h.text : text_object(p_.cap.fragments[k].text);
            Ref box = binding::tuple_of(
                Ref::steal(PyFloat_FromDouble(h.box[0])), Ref::steal(PyFloat_FromDouble(h.box[1])),
                Ref::steal(PyFloat_FromDouble(h.box[2])), Ref::steal(PyFloat_FromDouble(h.box[3])));
            if (!text || !box) return false;
            Ref fragment = g.fragment.make({h.category.get(), text.get(), box.get()});
            if (!fragment) return false;
            PyList_SET_ITEM(fragments.get(), static_cast<Py_ssize_t>(at++), fragment.release());
        }
        Ref pairs = binding::call(pair_fragments.get(), {fragments.get()});
        if (!pairs) return false;
        binding::Walk walk(pairs.get());
        for (Ref pair;;) {
            const int more = walk.next(pair);
            if (more < 0) return false;
            if (more == 0) return true;
            if (!poll()) return false;
            Ref owner, serial;
            if (!binding::unpack_pair(pair.get(), owner, serial)) return false;
            Merge m{false, false, kJoined, Text()};
            if (!merge_pair(owner.get(), serial.get(), m)) return false;
            append(out, std::move(m));
        }
    }

    //     fused, _conf, ok, _mode = fusion.fuse_candidates(views, "container_no", registry, False)
    //     <rebuilt>: ok and boxcode.is_valid(fused)
    //
    // While the name finds fusion's own function and the registry is None or of boxcode's own
    // class, its stages run here on the reader's texts, with the calls that function makes
    // through its own globals made alike, in its order.
    int fused(std::span<const std::size_t> images, std::span<const std::uint32_t> ids,
              std::span<const signed char> validity, bool with_registry, Text& out) {
        const State& g = g_state;
        Ref fuse = g.fuse_candidates.find();
        if (!fuse) return -1;
        PyObject* registry = with_registry ? registry_ : Py_None;
        if (fuse.get() == g.fuse_candidates.original() &&
            (registry == Py_None ||
             reinterpret_cast<PyObject*>(Py_TYPE(registry)) == g.registry_class.original())) {
            const int found = fuse_here(images, ids, validity, registry, out);
            if (found != kDeclined) return found;
        }
        pure_ = false;
        Ref views = Ref::steal(PyList_New(static_cast<Py_ssize_t>(images.size())));
        if (!views) return -1;
        for (std::size_t v = 0; v < images.size(); ++v) {
            const ImageSpan& span = p_.cap.images[images[v]];
            Ref view = Ref::steal(
                PyList_New(static_cast<Py_ssize_t>(span.numbers_end - span.numbers_begin)));
            if (!view) return -1;
            for (std::size_t k = span.numbers_begin; k < span.numbers_end; ++k) {
                Ref pair = candidate_pair(p_.cap.numbers[k]);
                if (!pair) return -1;
                PyList_SET_ITEM(view.get(), static_cast<Py_ssize_t>(k - span.numbers_begin),
                                pair.release());
            }
            PyList_SET_ITEM(views.get(), static_cast<Py_ssize_t>(v), view.release());
        }
        Ref result = binding::call(fuse.get(),
                                   {views.get(), g.field_container_no.get(), registry, Py_False});
        Ref parts[4];
        if (!result || !binding::unpack(result.get(), parts, 4)) return -1;
        const int ok = PyObject_IsTrue(parts[2].get());
        if (ok <= 0) return ok;
        Ref valid_fn = g.is_valid.find();
        const int valid = valid_fn ? is_valid_object(valid_fn.get(), parts[0].get()) : -1;
        if (valid <= 0) return valid;
        return text_of(parts[0].get(), "fusion.fuse_candidates", out) ? 1 : -1;
    }

    // `registry.is_registered(number[:4])`.
    int registered(const Text& number) {
        pure_ = false;
        Ref code = text_object(number.slice(0, 4));
        if (!code) return -1;
        return binding::truth_of(g_state.boxcode->registry_answer(registry_, code.get()));
    }

    // `fusion.edit_distance(a, b) != n` or `<= n`. While the name finds fusion's own function,
    // its distance of the code points is computed here: the reader asks it of a first choice
    // against every number, which a call through the host would make the dearest of its steps.
    int distance(const Text& a, const Text& b, Compare op, long long n) {
        Ref f = g_state.edit_distance.find();
        if (!f) return -1;
        if (f.get() == g_state.edit_distance.original()) {
            // Whether one edit apart is a question of the texts' shapes (one substitution, or
            // one code point more), and no more edits than their lengths differ by are too few.
            if (op == Compare::not_equal && n == 1) return !one_edit_apart(a.view(), b.view());
            const std::size_t longer = std::max(a.size(), b.size());
            const std::size_t shorter = std::min(a.size(), b.size());
            if (op == Compare::at_most && n >= 0 && longer - shorter > static_cast<std::size_t>(n))
                return 0;
            const auto d = static_cast<long long>(fusion::edit_distance(a.view(), b.view()));
            return op == Compare::not_equal ? d != n : d <= n;
        }
        pure_ = false;
        Ref sa = text_object(a);
        Ref sb = sa ? text_object(b) : Ref();
        if (!sb) return -1;
        Ref d = binding::call(f.get(), {sa.get(), sb.get()});
        Ref bound = d ? Ref::steal(PyLong_FromLongLong(n)) : Ref();
        if (!bound) return -1;
        return PyObject_RichCompareBool(d.get(), bound.get(),
                                        op == Compare::not_equal ? Py_NE : Py_LE);
    }

    // `boxcode.is_valid_size_type(code, True)`.
    int is_size_type(const Text& code) noexcept {
        Ref f = g_state.is_valid_size_type.find();
        if (!f) return -1;
        const bool own = f.get() == g_state.is_valid_size_type.original();
        if (own && is_plain(code)) {
            const boxcode::SizeType t = boxcode::check_size_type<binding::HostUnicode>(code.view());
            return t.valid && boxcode::subtype_listed(t);
        }
        pure_ = false;
        Ref s = text_object(code);
        if (!s) return -1;
        if (own) return g_state.boxcode->is_valid_size_type(s.get(), Py_True);
        return binding::truth_of(binding::call(f.get(), {s.get(), Py_True}));
    }

    //     "".join(sorted(boxcode.LENGTH_CODES)), "".join(sorted(boxcode.HEIGHT_CODES))
    bool size_places(SizePlaces& out) {
        const State& g = g_state;
        return keys(g.length_codes, g.length_codes_stamp, g_lengths, out.lengths) &&
               keys(g.height_codes, g.height_codes_stamp, g_heights, out.heights);
    }

  private:
    // What fuse_here answers when its keys leave the plain sort: the host call decides.
    static constexpr int kDeclined = 2;

    // fuse_candidates of two or more views, each an image with candidates, without consensus
    // gate (fusion's candidate_sum_host.cpp and positional_vote_host.cpp on the host's
    // objects): stage 1, each distinct text's log probabilities relative to its view's first
    // choice summed and ranked, the best that passes `_spec_ok` the answer; else stage 2, the
    // vote of the first choices of the most common length. Then the reader's own test.
    int fuse_here(std::span<const std::size_t> images, std::span<const std::uint32_t> ids,
                  std::span<const signed char> validity, PyObject* registry, Text& out) {
        const auto& pool = p_.cap.numbers;
        struct Entry {
            std::size_t candidate;  // where the text was met first
            double s;
            std::ptrdiff_t seen;
        };
        SmallVector<Entry, 32> entries;
        SmallVector<std::uint32_t, 32> entry_of;  // per text: its entry + 1, or 0
        if (!entry_of.resize(validity.size())) throw std::bad_alloc();
        for (const std::size_t i : images) {
            const ImageSpan& span = p_.cap.images[i];
            const double best = pool[span.numbers_begin].lp;
            for (std::size_t k = span.numbers_begin; k < span.numbers_end; ++k) {
                std::uint32_t& e = entry_of[ids[k]];
                if (e == 0) {
                    append(entries, Entry{k, 0.0, 0});
                    e = static_cast<std::uint32_t>(entries.size());
                }
                Entry& entry = entries[e - 1];
                entry.s = entry.s + (pool[k].lp - best);
                entry.seen += 1;
            }
        }
        const std::size_t n = entries.size();
        const auto n_views = static_cast<std::ptrdiff_t>(images.size());
        SmallVector<double, 32> keys;
        SmallVector<std::size_t, 32> order;
        if (!keys.resize(n) || !order.resize(n)) throw std::bad_alloc();
        for (std::size_t e = 0; e < n; ++e)
            keys[e] = fusion::ranking_key(entries[e].s,
                                          fusion::missing_penalty(n_views, entries[e].seen));
        if (!fusion::orderable(keys.begin(), n)) return kDeclined;
        fusion::stable_order(keys.begin(), n, order.begin());
        bool own = false;
        for (std::size_t r = 0; r < n; ++r) {
            const Entry& e = entries[order[r]];
            const Item& c = pool[e.candidate];
            // What boxcode's own is_valid answered the reader of the text holds for fusion.
            const signed char known = own_valid_ ? validity[ids[e.candidate]] : -1;
            const int ok =
                own && known >= 0 && is_plain(c.text) ? known : spec_ok(c.text, &c, registry, own);
            if (ok < 0) return -1;
            if (!ok) continue;
            // The confidence, unused here, may still overflow.
            double confidence;
            if (!binding::exp_of(fusion::mean_relative_lp(e.s, e.seen), confidence)) return -1;
            return rebuilt(c.text, out);
        }

        //     length = the most common length of the first choices, ties to the one met first
        fusion::CommonLength lengths;
        for (const std::size_t i : images)
            if (!lengths.add(pool[p_.cap.images[i].numbers_begin].text.size()))
                throw std::bad_alloc();
        const std::size_t length = lengths.empty() ? 0 : lengths.most_common();
        SmallVector<const Text*, 8> voters;
        SmallVector<double, 8> weights;
        for (const std::size_t i : images) {
            const Item& first = pool[p_.cap.images[i].numbers_begin];
            if (first.text.size() != length) continue;
            double w;
            if (!binding::exp_of(0.0 < first.lp ? 0.0 : first.lp, w)) return -1;
            append(voters, &first.text);
            append(weights, w);
        }
        SmallVector<fusion::VoteSlot, 8> slots;
        Text voted;
        if (!slots.resize(voters.size())) throw std::bad_alloc();
        char32_t* winners = voted.prepare(length);
        double confidence;
        if (!fusion::vote_positions(
                length, voters.size(), weights.begin(),
                [&voters](std::size_t v, std::size_t i) { return (*voters[v])[i]; }, slots.begin(),
                winners, confidence, [this] { return poll(); }))
            return -1;
        voted.set_size(length);
        const int ok = spec_ok(voted, nullptr, registry, own);
        if (ok <= 0) return ok;
        return rebuilt(voted, out);
    }

    // `_spec_ok("container_no", text, registry)` as fusion calls it, through its global, and
    // that one's `boxcode.is_valid` and the registry's `is_registered`. `c`: the candidate
    // whose text it is (fusion is handed its str), or null.
    //
    // `own`: the names were found to be fusion's and boxcode's own, with no registry to consult,
    // at the test of a plain text. Testing such a text runs none of the caller's code, so that
    // the names find the same until another kind of text is tested.
    int spec_ok(const Text& text, const Item* c, PyObject* registry, bool& own) {
        const State& g = g_state;
        if (own && is_plain(text)) return plain_valid(text);
        own = false;
        Ref f = g.fusion_spec_ok.find();
        if (!f) return -1;
        if (f.get() != g.fusion_spec_ok.original()) {
            pure_ = false;
            Ref s = c ? candidate_text(*c) : text_object(text);
            if (!s) return -1;
            return binding::truth_of(
                binding::call(f.get(), {g.field_container_no.get(), s.get(), registry}));
        }
        Ref valid_fn = g.fusion_is_valid.find();
        if (!valid_fn) return -1;
        int valid;
        if (valid_fn.get() == g.fusion_is_valid.original() && is_plain(text)) {
            valid = plain_valid(text);
            if (registry == Py_None) {
                Ref holder = g.fusion_boxcode.find();
                if (!holder) PyErr_Clear();
                own = holder && holder.get() == g.fusion_boxcode.original();
            }
        } else {
            Ref s = c ? candidate_text(*c) : text_object(text);
            if (!s) return -1;
            if (valid_fn.get() == g.fusion_is_valid.original()) {
                valid = g.boxcode->is_valid(s.get());
            } else {
                pure_ = false;
                valid = binding::truth_of(binding::call(valid_fn.get(), {s.get()}));
            }
        }
        if (valid <= 0 || registry == Py_None) return valid;
        pure_ = false;
        const int consult = g.boxcode->registry_truth(registry);
        if (consult <= 0) return consult < 0 ? -1 : 1;
        Ref head = text_object(text.slice(0, 4));
        if (!head) return -1;
        return binding::truth_of(g.boxcode->registry_answer(registry, head.get()));
    }

    // boxcode's own is_valid of a plain text: its own normal form.
    static int plain_valid(const Text& text) noexcept {
        if (text.size() != kNumberLength) return 0;
        unsigned char bytes[kNumberLength];
        to_bytes(text, bytes);
        return boxcode::is_valid_ascii_number(bytes);
    }

    // The reader's own test of what fusion rebuilt: `boxcode.is_valid(fused)`.
    int rebuilt(const Text& fused, Text& out) {
        const int valid = is_valid(fused);
        if (valid <= 0) return valid;
        out = fused;
        return 1;
    }

    static bool keys(const binding::LateBound& name, const binding::DictStamp& stamp, Keys& kept,
                     Text& out) {
        Ref table = name.find();
        if (!table) return false;
        const bool own = table.get() == name.original();
        const std::uint64_t now = own ? stamp.now() : 0;
        if (now != 0 && kept.stamp == now) {
            out = kept.text;
            return true;
        }
        Ref sorted = Ref::steal(PySequence_List(table.get()));
        if (!sorted || PyList_Sort(sorted.get()) < 0) return false;
        Ref joined = Ref::steal(PyUnicode_Join(g_state.empty.get(), sorted.get()));
        if (!joined || !text_of(joined.get(), "the keys", out)) return false;
        if (now != 0) {
            kept.stamp = now;
            kept.text = out;
        }
        return true;
    }

    // `bool(f(value))` for boxcode's is_valid found under its name as `f`.
    static int is_valid_object(PyObject* f, PyObject* value) noexcept {
        if (f == g_state.is_valid.original()) return g_state.boxcode->is_valid(value);
        return binding::truth_of(binding::call(f, {value}));
    }

    bool merge_pair(PyObject* owner, PyObject* serial, Merge& m) {
        const State& g = g_state;
        Ref merge_fn = g.merge_owner_serial.find();
        if (!merge_fn) return false;
        Ref owner_text = Ref::steal(PyObject_GetAttr(owner, g.text_name.get()));
        Ref serial_text =
            owner_text ? Ref::steal(PyObject_GetAttr(serial, g.text_name.get())) : Ref();
        if (!serial_text) return false;
        Ref result = binding::call(merge_fn.get(), {owner_text.get(), serial_text.get()});
        if (!result) return false;
        // The texts' lengths as the fragments now give them.
        owner_text = Ref::steal(PyObject_GetAttr(owner, g.text_name.get()));
        const Py_ssize_t owner_length = owner_text ? PyObject_Length(owner_text.get()) : -1;
        if (owner_length < 0) return false;
        serial_text = Ref::steal(PyObject_GetAttr(serial, g.text_name.get()));
        const Py_ssize_t serial_length = serial_text ? PyObject_Length(serial_text.get()) : -1;
        if (serial_length < 0) return false;
        m.eleven = owner_length + serial_length == static_cast<Py_ssize_t>(kNumberLength);

        Ref ok = Ref::steal(PyObject_GetAttr(result.get(), g.ok_name.get()));
        const int usable = binding::truth_of(ok);
        if (usable <= 0) return usable == 0;
        Ref number = Ref::steal(PyObject_GetAttr(result.get(), g.number_name.get()));
        if (!number) return false;
        if (number.get() == Py_None) return true;
        Ref how = Ref::steal(PyObject_GetAttr(result.get(), g.how_name.get()));
        const int computed =
            how ? PyObject_RichCompareBool(how.get(), g.computed_check_digit.get(), Py_EQ) : -1;
        if (computed < 0) return false;
        if (computed) {
            m.kind = kComputed;
        } else {
            Ref result_owner = Ref::steal(PyObject_GetAttr(result.get(), g.owner_name.get()));
            Ref result_serial =
                result_owner ? Ref::steal(PyObject_GetAttr(result.get(), g.serial_name.get()))
                             : Ref();
            Ref joined = result_serial
                             ? Ref::steal(PyNumber_Add(result_owner.get(), result_serial.get()))
                             : Ref();
            const int same =
                joined ? PyObject_RichCompareBool(number.get(), joined.get(), Py_EQ) : -1;
            if (same < 0) return false;
            m.kind = same ? kJoined : kRepaired;
        }
        if (!text_of(number.get(), "merge.merge_owner_serial", m.number)) return false;
        m.usable = true;
        return true;
    }

    const Parsed& p_;
    PyObject* registry_;
    SignalCheck& signals_;
    // Whether every call so far ran the siblings' own rules, so that no code of the caller's
    // has run during the decision.
    bool pure_ = true;
    // Whether every answer of `is_valid` so far was boxcode's own.
    bool own_valid_ = true;
};

// Whether the capture holds more than the settings allow: images, the items of a candidate
// list, or of a fragment list.
bool too_large(const Parsed& capture, const Settings& settings) noexcept {
    return capture.too_large || capture.size() > static_cast<std::size_t>(settings.max_images) ||
           capture.most_candidates > static_cast<std::size_t>(settings.max_candidates) ||
           capture.most_fragments > static_cast<std::size_t>(settings.max_fragments);
}

Ref evidence_object(const Evidence& e, const Parsed& p, const Reading& r, bool numbers) noexcept {
    switch (e.from) {
        case Evidence::From::candidate:
            return candidate_text(numbers ? p.cap.numbers[e.index] : p.cap.sizes[e.index]);
        case Evidence::From::number:
            return text_object(r.merged[e.index]);
        case Evidence::From::nothing:
        default:
            return binding::none();
    }
}

}  // namespace

Ref decide(Parsed& capture, PyObject* registry, PyObject* policy, SignalCheck& signals) {
    Settings settings;
    if (!read_settings(policy, settings)) return {};
    return decide(capture, registry, settings, signals);
}

Ref decide(Parsed& capture, PyObject* registry, const Settings& settings, SignalCheck& signals) {
    const State& g = g_state;
    if (too_large(capture, settings)) {
        // The images read, by their file names alone: none was weighed.
        Ref evidence = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(capture.size())));
        if (!evidence) return {};
        for (std::size_t i = 0; i < capture.size(); ++i) {
            PyObject* file = capture.files[i] ? capture.files[i].get() : Py_None;
            Ref one = g.evidence.make({file, Py_None, Py_None});
            if (!one) return {};
            PyTuple_SET_ITEM(evidence.get(), static_cast<Py_ssize_t>(i), one.release());
        }
        Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
        if (!zero) return {};
        return g.reading.make(
            {Py_None, Py_False, g.reasons[static_cast<std::size_t>(Reason::too_large)].get(),
             zero.get(), g.zero.get(), g.zero.get(), Py_None, Py_False, Py_None, evidence.get()});
    }
    bool use_register = false;
    if (registry != Py_None) {
        const Py_ssize_t n = PyObject_Length(registry);
        if (n < 0) return {};
        use_register = n > 0;
    }
    HostCalls calls(capture, registry, signals);
    Reading r;
    if (!decide(capture.cap, settings, use_register, calls, r)) return {};

    Ref number;
    if (!r.has_number) {
        number = binding::none();
    } else if (r.number_source >= 0) {
        number = candidate_text(capture.cap.numbers[static_cast<std::size_t>(r.number_source)]);
    } else {
        number = text_object(r.number);
    }
    Ref size_type =
        r.has_size_type ? candidate_text(capture.cap.sizes[r.size_type]) : binding::none();
    if (!number || !size_type) return {};
    Ref description = binding::none();
    if (r.size_type_accepted && r.has_size_type) {
        Ref describe = g.describe_size_type.find();
        if (!describe) return {};
        description = binding::call(describe.get(), {size_type.get()});
        if (!description) return {};
    }
    Ref evidence = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(capture.size())));
    if (!evidence) return {};
    for (std::size_t i = 0; i < capture.size(); ++i) {
        Ref read_number = evidence_object(r.numbers[i], capture, r, true);
        Ref read_size = evidence_object(r.sizes[i], capture, r, false);
        if (!read_number || !read_size) return {};
        PyObject* file = capture.files[i] ? capture.files[i].get() : Py_None;
        Ref one = g.evidence.make({file, read_number.get(), read_size.get()});
        if (!one) return {};
        PyTuple_SET_ITEM(evidence.get(), static_cast<Py_ssize_t>(i), one.release());
    }
    Ref confidence = Ref::steal(PyFloat_FromDouble(r.confidence));
    Ref support = Ref::steal(PyLong_FromLongLong(r.support));
    Ref views = Ref::steal(PyLong_FromLongLong(r.views));
    if (!confidence || !support || !views) return {};
    return g.reading.make({number.get(), r.accepted ? Py_True : Py_False,
                           g.reasons[static_cast<std::size_t>(r.reason)].get(), confidence.get(),
                           support.get(), views.get(), size_type.get(),
                           r.size_type_accepted ? Py_True : Py_False, description.get(),
                           evidence.get()});
}

}  // namespace quaymark::gate::host
