// The decision for one capture, on C++ values: which number the images support, whether it may
// be used, and why not; the same for the size-type code. The rules are those the module's
// documentation states, applied in its order.
//
// The other modules' functions come in through `Calls`, so that the rules never see a host
// object. Each answers 1 or 0, or -1 (false) with the host's error set, which ends the decision:
//
//     int  is_valid(const Text& text)                  boxcode.is_valid
//     int  repaired(const Text& text, Text& out)       boxcode.repair gave a number by swaps
//     int  completed(const Text& prefix, Text& out)    the prefix with its computed check digit,
//                                                      valid
//     bool merged(std::size_t image, Merges& out)      the image's fragment pairs, merged
//     int  fused(std::span<const std::size_t> images, std::span<const std::uint32_t> ids,
//                std::span<const signed char> validity, bool with_registry, Text& out)
//                                                      fusion.fuse_candidates of those images'
//                                                      candidates rebuilt a valid number (`ids`:
//                                                      per candidate of the pool, its text's
//                                                      number; `validity`: per text, what is_valid
//                                                      answered of it, or -1 when not asked)
//     int  registered(const Text& number)              its owner code is in the registry
//     int  distance(const Text& a, const Text& b, Compare op, long long n)
//                                                      fusion.edit_distance(a, b) op n
//     int  is_size_type(const Text& code)              boxcode.is_valid_size_type(code, True)
//     bool size_places(SizePlaces& out)                the length and height keys as they stand
//     bool poll()                                      no signal stops a long loop
//     bool deterministic()                             every call so far ran the siblings' own
//                                                      rules (and nothing else ran meanwhile)
//     bool own_is_valid()                              boxcode.is_valid is boxcode's own
//     bool own_distance()                              fusion.edit_distance is fusion's own
//     bool index_error()                               raises the host's IndexError of a str
//                                                      index past the end (false)
#pragma once

#include "capture.hpp"
#include "shapes.hpp"
#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>

namespace quaymark::gate {

enum class Reason : unsigned char {
    agreed,
    repaired,
    merged,
    single_view,
    computed_check_digit,
    no_reading,
    no_valid_number,
    unregistered,
    disagreement,
    unverified_check_digit,
    only_one_view,
    insufficient_support,
    too_large,
};
inline constexpr std::size_t kReasons = 13;

constexpr bool accepts(Reason r) noexcept {
    return r == Reason::agreed || r == Reason::repaired || r == Reason::merged ||
           r == Reason::single_view || r == Reason::computed_check_digit;
}

// Kinds of reading, strongest first; the order is the one the accepting reason is chosen by.
enum Kind : int { kRead = 0, kJoined = 1, kRepaired = 2, kComputed = 3, kPartial = 4 };

// The serial digits of a number, the places where a second container's number differs.
inline constexpr std::size_t kSerialStart = 4;
inline constexpr std::size_t kCheckPlace = 10;
// Edits past which a reading is of another number, as the consensus gate counts them (30 %).
inline constexpr long long kFar = 3;
// Edits in its serial and check digit past which a far reading is another container's, not this
// one's with the owner code garbled.
inline constexpr long long kFarSerial = 2;
// Views a lone rival view is outvoted by (one fewer when the rival is not that view's first
// choice), and the margin a valid number a few characters off the answer needs to be outvoted.
inline constexpr long long kOutvoting = 3;
inline constexpr long long kCloseMargin = 2;

// The fragments of each category an image's fragments are paired from: its first ones, in
// their order (pairing weighs every owner code against every serial).
inline constexpr std::size_t kPairedFragments = 32;

// The comparisons the rules make of an edit distance.
enum class Compare : unsigned char { not_equal, at_most };

// What one capture may hold by default: images, candidates per field of an image, fragments of
// an image. A gate sends a few camera views of a beam of 5 to 20 candidates and a few fragments
// each; a capture past a limit is refused as too large, never read and weighed at length.
inline constexpr long long kDefaultMaxImages = 100;
inline constexpr long long kDefaultMaxCandidates = 100;
inline constexpr long long kDefaultMaxFragments = 100;
// The largest value a policy's min_support and limits may take.
inline constexpr long long kLargestSetting = 1'000'000'000;

struct Settings {
    long long min_support = 2;
    bool accept_single_view = false;
    bool accept_computed_check_digit = false;
    bool require_registered = true;
    long long max_images = kDefaultMaxImages;
    long long max_candidates = kDefaultMaxCandidates;
    long long max_fragments = kDefaultMaxFragments;
};

// One fragment pair of an image, as merge joined it.
struct Merge {
    bool eleven;  // the pair's texts add up to 11 characters
    bool usable;  // the merge gave a number it vouches for
    int kind;     // kJoined, kRepaired or kComputed, when usable
    Text number;  // when usable
};
using Merges = SmallVector<Merge, 4>;

// Per image: what it contributed to a field, as the evidence shows it.
struct Evidence {
    enum class From : unsigned char { nothing, candidate, number } from = From::nothing;
    // The candidate's index in the field's pool, or the merged number's in Reading::merged.
    std::size_t index = 0;
};

struct Reading {
    bool has_number = false;
    Text number;
    std::ptrdiff_t number_source = -1;  // a pool candidate whose text is the number, or -1
    bool accepted = false;
    Reason reason = Reason::no_reading;
    double confidence = 0.0;
    long long support = 0;
    long long views = 0;
    bool has_size_type = false;
    std::size_t size_type = 0;  // index in the sizes pool of the code's text
    bool size_type_accepted = false;
    SmallVector<Evidence, 8> numbers;  // per image
    SmallVector<Evidence, 8> sizes;    // per image
    SmallVector<Text, 2> merged;       // numbers the evidence gives from fragments
};

namespace detail {

struct Support {
    long long view;
    int kind;
    double weight;
    std::ptrdiff_t next;  // the tally's next support, in the order added
};

// A view (or a text) in a tally's list of them, in the order added.
template <class T>
struct Link {
    T value;
    std::ptrdiff_t next;
};

// What the views say about one number (or size-type code): the views that support it, each
// with the strongest kind and the largest weight it gave.
struct Tally {
    Text number;
    std::size_t order;
    std::ptrdiff_t source;  // a pool candidate whose text is the number, or -1
    std::ptrdiff_t head = -1, tail = -1;
    long long count = 0;      // supporting views
    long long first = 0;      // views whose first valid reading, in rank order, is this number
    long long top = 0;        // views whose first choice itself reads as this number
    long long plain_top = 0;  // views whose first choice is this number as it stands
    long long latest = -1;    // the latest view among the supports
    std::ptrdiff_t tails = -1, tails_end = -1;      // views that read its serial and check digit
    std::ptrdiff_t swapped = -1, swapped_end = -1;  // 11-character readings swaps turned into it
};

class Tallies {
  public:
    std::size_t size() const noexcept { return tallies_.size(); }
    Tally& operator[](std::size_t i) noexcept { return tallies_[i]; }
    const Tally& operator[](std::size_t i) const noexcept { return tallies_[i]; }

    std::ptrdiff_t find(const Text& number) const {
        if (index_) {
            auto [it, end] = index_->equal_range(hash_of(number));
            for (; it != end; ++it)
                if (tallies_[it->second].number == number)
                    return static_cast<std::ptrdiff_t>(it->second);
            return -1;
        }
        for (std::size_t i = 0; i < tallies_.size(); ++i)
            if (tallies_[i].number == number) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    // The tally of `number`, made when new. May throw std::bad_alloc.
    std::size_t of(const Text& number, std::ptrdiff_t source = -1) {
        const std::ptrdiff_t found = find(number);
        if (found >= 0) return static_cast<std::size_t>(found);
        const std::size_t i = tallies_.size();
        append(tallies_, Tally{number, i, source});
        if (index_) {
            index_->emplace(hash_of(number), i);
        } else if (tallies_.size() > kLinear) {
            index_.emplace();
            for (std::size_t j = 0; j < tallies_.size(); ++j)
                index_->emplace(hash_of(tallies_[j].number), j);
        }
        return i;
    }

    [[gnu::always_inline]] void add(std::size_t t, long long view, int kind, double weight) {
        Tally& tally = tallies_[t];
        // A view past the tally's latest is new to it; the latest is its last support.
        if (view <= tally.latest) {
            const std::ptrdiff_t found =
                supports_[tally.tail].view == view ? tally.tail : support_of(tally, view);
            if (found >= 0) {
                Support& support = supports_[found];
                if (kind < support.kind) support.kind = kind;
                if (weight > support.weight) support.weight = weight;
                return;
            }
        }
        const auto s = static_cast<std::ptrdiff_t>(supports_.size());
        append(supports_, Support{view, kind, weight, -1});
        if (tally.tail >= 0) {
            supports_[tally.tail].next = s;
        } else {
            tally.head = s;
        }
        tally.tail = s;
        if (view > tally.latest) tally.latest = view;
        ++tally.count;
        if (tally.count > static_cast<long long>(kLinear)) [[unlikely]]
            index_support(tally, view, s);
    }
    // A view that read the number's serial and check digit as they stand.
    [[gnu::always_inline]] void add_tail(std::size_t t, long long view) {
        link(tails_, tallies_[t].tails, tallies_[t].tails_end, view);
    }
    // An 11-character reading that swaps turned into the number.
    void add_swapped(std::size_t t, const Text* text) {
        link(swapped_, tallies_[t].swapped, tallies_[t].swapped_end, text);
    }

    bool supports(const Tally& t, long long view) const noexcept {
        if (t.count > static_cast<long long>(kLinear)) [[unlikely]]
            return indexed_support(t, view) >= 0;
        for (std::ptrdiff_t s = t.head; s >= 0; s = supports_[s].next)
            if (supports_[s].view == view) return true;
        return false;
    }
    // The sum of the weights, in the order the views were added.
    double weight(const Tally& t) const noexcept {
        double total = 0.0;
        for (std::ptrdiff_t s = t.head; s >= 0; s = supports_[s].next) total += supports_[s].weight;
        return total;
    }
    // Views that read the number as it stands, or joined it from fragments.
    long long direct(const Tally& t) const noexcept {
        long long n = 0;
        for (std::ptrdiff_t s = t.head; s >= 0; s = supports_[s].next)
            n += supports_[s].kind == kRead || supports_[s].kind == kJoined;
        return n;
    }
    // Views that read its check digit with the rest (read, joined or repaired), or 1 when one
    // view's first ten characters, completed, give the check digit another view read with the
    // serial.
    long long verified(const Tally& t) const noexcept {
        long long n = 0;
        for (std::ptrdiff_t s = t.head; s >= 0; s = supports_[s].next)
            n += supports_[s].kind != kComputed && supports_[s].kind != kPartial;
        if (n > 0) return n;
        // A computed view and a view of the tail that is another: each view supports a number
        // once, so a second computed view differs from the first, which every tail may be.
        long long computed = 0, first_computed = 0;
        for (std::ptrdiff_t s = t.head; s >= 0 && computed < 2; s = supports_[s].next) {
            if (supports_[s].kind != kComputed) continue;
            if (computed++ == 0) first_computed = supports_[s].view;
        }
        if (computed == 0 || t.tails < 0) return 0;
        if (computed >= 2) return 1;
        for (std::ptrdiff_t v = t.tails; v >= 0; v = tails_[v].next)
            if (tails_[v].value != first_computed) return 1;
        return 0;
    }
    // `sorted(kinds)[i]` with Python's indexing: false when it is out of range.
    bool sorted_kind(const Tally& t, long long i, int& kind) const {
        SmallVector<int, 8> kinds;
        for (std::ptrdiff_t s = t.head; s >= 0; s = supports_[s].next)
            append(kinds, supports_[s].kind);
        const auto n = static_cast<long long>(kinds.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) return false;
        std::sort(kinds.begin(), kinds.end());
        kind = kinds[static_cast<std::size_t>(i)];
        return true;
    }
    // Calls `f(text)` for each reading swaps turned into the number, in order.
    template <class F>
    void each_swapped(const Tally& t, F&& f) const {
        for (std::ptrdiff_t v = t.swapped; v >= 0; v = swapped_[v].next) f(*swapped_[v].value);
    }

  private:
    static constexpr std::size_t kLinear = 32;

    struct ViewKey {
        std::size_t tally;
        long long view;
        bool operator==(const ViewKey&) const = default;
    };
    struct ViewHash {
        std::size_t operator()(const ViewKey& k) const noexcept {
            std::uint64_t h = (static_cast<std::uint64_t>(k.tally) * 0x9E3779B97F4A7C15ull) ^
                              static_cast<std::uint64_t>(k.view);
            h *= 0xBF58476D1CE4E5B9ull;
            return static_cast<std::size_t>(h ^ (h >> 31));
        }
    };

    // The support of `view` for the tally, or -1: by the table beyond kLinear supports.
    [[gnu::always_inline]] std::ptrdiff_t support_of(const Tally& tally,
                                                     long long view) const noexcept {
        if (tally.count > static_cast<long long>(kLinear)) [[unlikely]]
            return indexed_support(tally, view);
        for (std::ptrdiff_t s = tally.head; s >= 0; s = supports_[s].next)
            if (supports_[s].view == view) return s;
        return -1;
    }
    [[gnu::noinline]] std::ptrdiff_t indexed_support(const Tally& tally,
                                                     long long view) const noexcept {
        const auto it = by_view_->find(ViewKey{tally.order, view});
        return it == by_view_->end() ? -1 : it->second;
    }
    // Support `s` (of `view`) into the table, with the tally's others when it has just passed
    // kLinear. May throw std::bad_alloc.
    [[gnu::noinline]] void index_support(const Tally& tally, long long view, std::ptrdiff_t s) {
        if (!by_view_) by_view_.emplace();
        if (tally.count == static_cast<long long>(kLinear) + 1) {
            for (std::ptrdiff_t v = tally.head; v >= 0; v = supports_[v].next)
                by_view_->emplace(ViewKey{tally.order, supports_[v].view}, v);
        } else {
            by_view_->emplace(ViewKey{tally.order, view}, s);
        }
    }

    template <class Pool, class T>
    [[gnu::always_inline]] static void link(Pool& pool, std::ptrdiff_t& head, std::ptrdiff_t& end,
                                            T value) {
        const auto v = static_cast<std::ptrdiff_t>(pool.size());
        append(pool, Link<T>{value, -1});
        if (end >= 0) {
            pool[static_cast<std::size_t>(end)].next = v;
        } else {
            head = v;
        }
        end = v;
    }

    SmallVector<Tally, 16> tallies_;
    SmallVector<Support, 64> supports_;
    SmallVector<Link<long long>, 16> tails_;
    SmallVector<Link<const Text*>, 16> swapped_;
    std::optional<std::unordered_multimap<std::size_t, std::size_t>> index_;
    // (tally, view) to its support, for the tallies of more than kLinear supports.
    std::optional<std::unordered_map<ViewKey, std::ptrdiff_t, ViewHash>> by_view_;
};

// The indices of `tallies` (a subset, as given) in the rules' ranking: a verified number before
// one that is not, then the most support, the most first readings, the most weight, the one
// met first.
inline void rank_numbers(const Tallies& all, SmallVector<std::size_t, 16>& order) {
    // The keys, reckoned once per number rather than at every comparison.
    struct Key {
        bool unverified;
        long long count, first;
        double weight;
        std::size_t order;
    };
    SmallVector<Key, 16> keys;
    for (std::size_t t = 0; t < all.size(); ++t) {
        const Tally& tally = all[t];
        append(keys, Key{all.verified(tally) == 0, tally.count, tally.first, all.weight(tally),
                         tally.order});
    }
    auto key_before = [&keys](std::size_t x, std::size_t y) {
        const Key& a = keys[x];
        const Key& b = keys[y];
        if (a.unverified != b.unverified) return !a.unverified;
        if (a.count != b.count) return a.count > b.count;
        if (a.first != b.first) return a.first > b.first;
        if (a.weight != b.weight) return a.weight > b.weight;
        return a.order < b.order;
    };
    std::sort(order.begin(), order.end(), key_before);
}

// Whether at one of the places (bit i for place i) the first choices agree on a character that
// is neither the number's nor its confusable partner, two or more and more than agree with it.
// False with `out_of_range` set when the number is too short for a place a first choice has
// (the caller raises the host's IndexError).
inline bool contradicted(const Text& number, std::span<const Text* const> tops, unsigned places,
                         bool& out_of_range) noexcept {
    out_of_range = false;
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        if (!(places & (1u << i))) continue;
        long long agree = 0, differ = 0;
        for (const Text* top : tops) {
            if (i >= top->size()) continue;
            if (i >= number.size()) {
                out_of_range = true;
                return false;
            }
            const char32_t read = (*top)[i], wanted = number[i];
            if (read == wanted || partner(read) == wanted) {
                ++agree;
            } else {
                ++differ;
            }
        }
        if (differ >= 2 && differ > agree) return true;
    }
    return false;
}

// Whether a number ends, behind its owner code, in the serial and check digit at `tail` (seven
// code points): a fixed comparison, as most numbers are of one length.
inline bool ends_in(const Text& number, const char32_t* tail) noexcept {
    return number.size() == kSerialStart + kSerialAndCheck &&
           std::memcmp(number.data() + kSerialStart, tail, kSerialAndCheck * sizeof(char32_t)) == 0;
}

// The serial places, 4 to 9.
inline constexpr unsigned kSerialPlaces = ((1u << kCheckPlace) - 1) & ~((1u << kSerialStart) - 1);

// Beyond this many numbers, the readings that are part of one are found through a NumberIndex
// rather than by comparing each with every number.
inline constexpr std::size_t kIndexedNumbers = 16;

// The numbers of a capture by their serial and check digit, by the whole text and by each of
// the eleven texts that one deletion leaves of them (with the place deleted): what a reading
// ends in, or what is one substitution, insertion or deletion from it, is found by a few
// look-ups. Numbers of another length than eleven are listed apart, for a plain comparison.
class NumberIndex {
  public:
    // The tails now; the rest when a reading is first looked for near the numbers. The tallies
    // must stay as they are while the index is used. May throw std::bad_alloc.
    void build(const Tallies& tallies) {
        tallies_ = &tallies;
        tails_.reserve(tallies.size());
        for (std::size_t t = 0; t < tallies.size(); ++t) {
            const Text& n = tallies[t].number;
            if (n.size() != kNumberLength) {
                append(other_length_, t);
                continue;
            }
            tails_.emplace(hash(n.data() + kSerialStart, kSerialAndCheck, kNumberLength, 0), t);
        }
    }

    // Appends to `out` the numbers that may end in the seven code points at `tail`, some of
    // them more than once (the caller compares).
    template <class Out>
    void ending_in(const char32_t* tail, Out& out) const {
        auto [it, end] = tails_.equal_range(hash(tail, kSerialAndCheck, kNumberLength, 0));
        for (; it != end; ++it) append(out, it->second);
    }

    // Appends to `out` the numbers that may be one edit from `text`, some of them more than
    // once (the caller compares), and every number of another length than eleven.
    template <class Out>
    void near(const Text& text, Out& out) {
        if (!near_built_) build_near();
        const char32_t* p = text.data();
        auto each = [&out](const auto& range) {
            for (auto it = range.first; it != range.second; ++it) append(out, it->second);
        };
        if (text.size() == kNumberLength) {
            for (std::size_t d = 0; d < kNumberLength; ++d)
                each(deleted_.equal_range(hash(p, kNumberLength, d, d + 1)));
        } else if (text.size() == kNumberLength - 1) {
            for (std::size_t d = 0; d < kNumberLength; ++d)
                each(deleted_.equal_range(hash(p, kNumberLength - 1, kNumberLength, d + 1)));
        } else if (text.size() == kNumberLength + 1) {
            for (std::size_t d = 0; d <= kNumberLength; ++d)
                each(whole_.equal_range(hash(p, kNumberLength + 1, d, 0)));
        }
        for (std::size_t i = 0; i < other_length_.size(); ++i) append(out, other_length_[i]);
    }

  private:
    // A hash of the `n` code points at `p` but the one at `skip` (none when past the end),
    // seeded with `seed`.
    static std::size_t hash(const char32_t* p, std::size_t n, std::size_t skip,
                            std::size_t seed) noexcept {
        std::uint64_t h = 0xCBF29CE484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
        for (std::size_t i = 0; i < n; ++i) {
            if (i == skip) continue;
            h = (h ^ p[i]) * 0x100000001B3ull;
        }
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    // May throw std::bad_alloc.
    void build_near() {
        const Tallies& tallies = *tallies_;
        whole_.reserve(tallies.size());
        deleted_.reserve(kNumberLength * tallies.size());
        for (std::size_t t = 0; t < tallies.size(); ++t) {
            const Text& n = tallies[t].number;
            if (n.size() != kNumberLength) continue;
            whole_.emplace(hash(n.data(), kNumberLength, kNumberLength, 0), t);
            for (std::size_t p = 0; p < kNumberLength; ++p)
                deleted_.emplace(hash(n.data(), kNumberLength, p, p + 1), t);
        }
        near_built_ = true;
    }

    const Tallies* tallies_ = nullptr;
    bool near_built_ = false;
    std::unordered_multimap<std::size_t, std::size_t> tails_, whole_, deleted_;
    SmallVector<std::size_t, 4> other_length_;
};

// The parts loop of read_numbers through the index: the numbers that end in one of `parts`
// (an image's serials and check digits), in their order, supported by the image's view (made
// when it has none).
template <class Matches>
[[gnu::noinline]] void indexed_parts(const NumberIndex& index, std::span<const Text* const> parts,
                                     Tallies& tallies, Matches& matches, long long& image_view,
                                     long long& view);

// The readings loop of read_numbers through the index, for one reading that is no valid number
// (`first`: the image's first choice; `relative`: its log probability less the first choice's):
// the numbers it ends in, and for a first choice those one edit from it, in their order. False
// with the host's error set.
template <class Matches, class Calls>
[[gnu::noinline]] bool indexed_near(NumberIndex& index, const Text& text, bool first,
                                    double relative, Tallies& tallies, Matches& matches,
                                    long long& image_view, long long& view, Calls& calls);

// Sorts `v` and moves its distinct values to its front: how many there are.
template <class V>
std::size_t sort_unique(V& v) {
    std::sort(v.begin(), v.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (kept == 0 || v[i] != v[kept - 1]) v[kept++] = v[i];
    return kept;
}

template <class Matches>
void indexed_parts(const NumberIndex& index, std::span<const Text* const> parts, Tallies& tallies,
                   Matches& matches, long long& image_view, long long& view) {
    matches.clear();
    for (const Text* part : parts) index.ending_in(part->data(), matches);
    const std::size_t n_matches = sort_unique(matches);
    for (std::size_t m = 0; m < n_matches; ++m) {
        const std::size_t t = matches[m];
        bool ends = false;
        for (std::size_t p = 0; p < parts.size() && !ends; ++p)
            ends = ends_in(tallies[t].number, parts[p]->data());
        if (!ends) continue;
        if (image_view < 0) image_view = view++;
        tallies.add(t, image_view, kPartial, 0.5);
        tallies.add_tail(t, image_view);
    }
}

template <class Matches, class Calls>
bool indexed_near(NumberIndex& index, const Text& text, bool first, double relative,
                  Tallies& tallies, Matches& matches, long long& image_view, long long& view,
                  Calls& calls) {
    const char32_t* tail = text.data() + (text.size() - kSerialAndCheck);
    matches.clear();
    index.ending_in(tail, matches);
    if (first) index.near(text, matches);
    const std::size_t n_matches = sort_unique(matches);
    double weight = -1.0;
    for (std::size_t m = 0; m < n_matches; ++m) {
        const std::size_t t = matches[m];
        const bool ends = ends_in(tallies[t].number, tail);
        if (!ends) {
            if (!first) continue;
            const int off = calls.distance(text, tallies[t].number, Compare::not_equal, 1);
            if (off < 0) return false;
            if (off) continue;
        }
        if (image_view < 0) image_view = view++;
        if (weight < 0.0) weight = 0.5 * std::exp(relative);
        tallies.add(t, image_view, kPartial, weight);
        if (ends) tallies.add_tail(t, image_view);
    }
    return true;
}

}  // namespace detail

// What `read_numbers` leaves beside the reading for the size type: per image, the number it
// read first (a tally), or -1.
struct NumberState {
    detail::Tallies tallies;
    SmallVector<std::ptrdiff_t, 8> firsts;
};

// The number of the capture. False with the host's error set (from a call, or an IndexError
// raised here). May throw std::bad_alloc.
template <class Capture, class Calls>
bool read_numbers(const Capture& cap, const Settings& policy, bool use_register, Calls& calls,
                  Reading& out, NumberState& state) {
    using detail::Tally;
    detail::Tallies& tallies = state.tallies;
    const std::size_t n_images = cap.size();
    SmallVector<std::size_t, 8> parts_begin;
    SmallVector<const Text*, 8> parts;      // per image: its readings of a serial and check digit
    SmallVector<long long, 8> image_views;  // per image: its view, or -1
    SmallVector<std::size_t, 8> fusion_images;
    SmallVector<const Text*, 8> tops;  // the recognisers' first choices of a number's shape
    struct Shaped {
        std::size_t image;
        const Text* text;
    };
    SmallVector<Shaped, 8> shaped_readings;  // (image, its first number-shaped reading)
    Merges merges;
    Text other;  // a number a candidate gave by repair or completion
    long long view = 0;

    // The views repeat one another's readings, misreads included: what a text gave is kept for
    // its next reading, while the calls are the siblings' own rules (so that asking again would
    // give the same answer, and no code of the caller's would see the difference).
    struct Known {
        signed char valid = -1;     // boxcode.is_valid of the text, or -1 when not asked
        bool asked = false;         // what it gives as a number, below, is known
        std::ptrdiff_t tally = -1;  // the number the text gave, or -1
        int kind = kRead;
        double factor = 1.0;  // of the weight
    };
    TextIds ids;
    SmallVector<std::uint32_t, 32> text_id;  // per candidate of the pool
    for (std::size_t k = 0; k < cap.numbers.size(); ++k)
        append(text_id, ids.of(cap.numbers[k].text));
    SmallVector<Known, 32> known;
    if (!known.resize(ids.size())) throw std::bad_alloc();
    // boxcode's own is_valid answers a text alike every time it is asked.
    auto valid = [&](std::size_t k) -> int {
        Known& was = known[text_id[k]];
        if (was.valid >= 0 && calls.own_is_valid()) return was.valid;
        const int answer = calls.is_valid(cap.numbers[k].text);
        if (answer >= 0) was.valid = static_cast<signed char>(answer);
        return answer;
    };

    for (std::size_t i = 0; i < n_images; ++i) {
        if (!calls.poll()) return false;
        const ImageSpan& image = cap.images[i];
        append(parts_begin, parts.size());
        for (std::size_t k = image.numbers_begin; k < image.numbers_end; ++k)
            if (cap.numbers[k].text.size() == kSerialAndCheck) append(parts, &cap.numbers[k].text);
        for (std::size_t k = image.fragments_begin; k < image.fragments_end; ++k) {
            const Fragment& f = cap.fragments[k];
            if (f.serial && f.text.size() == kSerialAndCheck) append(parts, &f.text);
        }
        append(image_views, -1);

        std::ptrdiff_t best = -1;
        for (std::size_t k = image.numbers_begin; k < image.numbers_end; ++k) {
            const Text& text = cap.numbers[k].text;
            if (can_be_number(text) &&
                (best < 0 ||
                 text.size() > cap.numbers[static_cast<std::size_t>(best)].text.size())) {
                best = static_cast<std::ptrdiff_t>(k);
                if (text.size() == kNumberLength) break;
            }
        }
        Evidence evidence;
        if (best >= 0) evidence = {Evidence::From::candidate, static_cast<std::size_t>(best)};
        const Text* shaped = nullptr;
        for (std::size_t k = image.numbers_begin; k < image.numbers_end; ++k) {
            if (number_shaped(cap.numbers[k].text, kNumberLength - 1, kNumberLength + 1)) {
                shaped = &cap.numbers[k].text;
                break;
            }
        }

        std::ptrdiff_t first = -1;  // a tally
        if (best >= 0) {
            const double top = cap.numbers[image.numbers_begin].lp;
            if (image.first_choice >= 0) {
                const Text& shown = cap.numbers[static_cast<std::size_t>(image.first_choice)].text;
                if (shown.size() == kNumberLength && can_be_number(shown)) append(tops, &shown);
            }
            bool have_first = false;
            for (std::size_t k = image.numbers_begin; k < image.numbers_end; ++k) {
                if (!calls.poll()) return false;
                const auto& candidate = cap.numbers[k];
                const Text& text = candidate.text;
                Known& was = known[text_id[k]];
                if (!was.asked || !calls.deterministic()) {
                    const int is_valid = valid(k);
                    if (is_valid < 0) return false;
                    was.asked = true;
                    was.tally = -1;
                    if (is_valid) {
                        was.tally = static_cast<std::ptrdiff_t>(
                            tallies.of(text, static_cast<std::ptrdiff_t>(k)));
                        was.kind = kRead;
                        was.factor = 1.0;
                    } else if (text.size() == kNumberLength) {
                        const int found = calls.repaired(text, other);
                        if (found < 0) return false;
                        if (found) {
                            was.tally = static_cast<std::ptrdiff_t>(tallies.of(other));
                            was.kind = kRepaired;
                            was.factor = 0.5;
                        }
                    } else if (text.size() == kNumberLength - 1) {
                        const int found = calls.completed(text, other);
                        if (found < 0) return false;
                        if (found) {
                            was.tally = static_cast<std::ptrdiff_t>(tallies.of(other));
                            was.kind = kComputed;
                            was.factor = 0.5;
                        }
                    }
                }
                const std::ptrdiff_t number = was.tally;
                if (number >= 0) {
                    const auto t = static_cast<std::size_t>(number);
                    // The candidate's probability relative to the view's first choice (the
                    // first choice's own is exp(0.0), 1.0).
                    const double relative =
                        k == image.numbers_begin ? 1.0 : std::exp(candidate.lp - top);
                    tallies.add(t, view, was.kind, was.factor * relative);
                    if (was.kind == kRepaired) tallies.add_swapped(t, &text);
                }
                if (!have_first) {
                    first = number;
                    have_first = number >= 0;
                    if (number >= 0 && text_id[k] == text_id[image.numbers_begin]) {
                        Tally& tally = tallies[static_cast<std::size_t>(number)];
                        tally.top += 1;
                        // Read as it stands: the number is the text itself.
                        if (was.kind == kRead) tally.plain_top += 1;
                    }
                }
            }
            append(fusion_images, i);
        }
        if (first < 0) {
            // Fragments only where the image read no whole number.
            bool joined_any = false;
            merges.clear();
            if (!calls.merged(i, merges)) return false;
            for (Merge& m : merges) {
                if (m.eleven) joined_any = true;
                if (!m.usable) continue;
                joined_any = true;
                const double weight = m.kind == kJoined ? 1.0 : 0.5;
                const std::size_t t = tallies.of(m.number);
                tallies.add(t, view, m.kind, weight);
                if (first < 0) {
                    first = static_cast<std::ptrdiff_t>(t);
                    if (best < 0) {
                        evidence = {Evidence::From::number, out.merged.size()};
                        append(out.merged, tallies[t].number);
                    }
                    tallies[t].top += 1;
                }
            }
            if (best < 0 && !joined_any) {
                append(state.firsts, -1);
                append(out.numbers, evidence);
                if (shaped) append(shaped_readings, Shaped{i, shaped});
                continue;
            }
        }
        append(out.numbers, evidence);
        append(state.firsts, first);
        image_views[i] = view;
        if (shaped) append(shaped_readings, Shaped{i, shaped});
        if (first >= 0) tallies[static_cast<std::size_t>(first)].first += 1;
        view += 1;
    }
    append(parts_begin, parts.size());
    out.views = view;
    if (view == 0) {
        out.reason = Reason::no_reading;
        return true;
    }

    if (fusion_images.size() > 1) {
        Text fused;
        SmallVector<signed char, 32> valid_of;
        for (const Known& was : known) append(valid_of, was.valid);
        const int found =
            calls.fused(std::span<const std::size_t>(fusion_images.begin(), fusion_images.size()),
                        std::span<const std::uint32_t>(text_id.begin(), text_id.size()),
                        std::span<const signed char>(valid_of.begin(), valid_of.size()),
                        use_register && policy.require_registered, fused);
        if (found < 0) return false;
        // Rebuilt from pieces that no view read or repaired into it: a proposal for the person
        // who settles the capture, with no view to support it.
        if (found && tallies.find(fused) < 0) tallies.of(fused);
    }

    // An image that read a serial and check digit alone (the owner code cut off, or a block of
    // its own) agrees with every number that ends in them, as far as it read.
    std::optional<detail::NumberIndex> index;
    if (tallies.size() > detail::kIndexedNumbers) index.emplace().build(tallies);
    SmallVector<std::size_t, 16> matches;
    for (std::size_t i = 0; i < n_images; ++i) {
        if (parts_begin[i] == parts_begin[i + 1]) continue;
        if (!calls.poll()) return false;
        if (index) {
            detail::indexed_parts(*index,
                                  std::span<const Text* const>(parts.begin() + parts_begin[i],
                                                               parts_begin[i + 1] - parts_begin[i]),
                                  tallies, matches, image_views[i], view);
            continue;
        }
        const std::size_t n_tallies = tallies.size();
        for (std::size_t t = 0; t < n_tallies; ++t) {
            // The parts are of a serial and check digit's length.
            bool ends_in = false;
            for (std::size_t p = parts_begin[i]; p < parts_begin[i + 1] && !ends_in; ++p)
                ends_in = detail::ends_in(tallies[t].number, parts[p]->data());
            if (!ends_in) continue;
            if (image_views[i] < 0) image_views[i] = view++;
            tallies.add(t, image_views[i], kPartial, 0.5);
            tallies.add_tail(t, image_views[i]);
        }
    }
    // A reading that is no valid number but agrees with one as far as it goes is part of it: one
    // that ends in its serial and check digit behind other letters (the owner code misread,
    // doubled or cut short), or a first choice one character off it (a boxed check digit read
    // as another or with a stroke of its box, a character dropped or doubled).
    const std::size_t n_numbers = tallies.size();
    for (std::size_t i = 0; i < n_images; ++i) {
        if (!calls.poll()) return false;
        const ImageSpan& image = cap.images[i];
        for (std::size_t k = image.numbers_begin; k < image.numbers_end; ++k) {
            const Text& text = cap.numbers[k].text;
            if (text.size() < kNumberLength - 1 || text.size() > kNumberLength + 1) continue;
            const int is_valid = valid(k);
            if (is_valid < 0) return false;
            if (is_valid) continue;
            // Reckoned at the first number the reading is part of: most are part of none.
            double weight = -1.0;
            const char32_t* tail = text.data() + (text.size() - kSerialAndCheck);
            if (index && calls.own_distance()) {
                if (!detail::indexed_near(*index, text, k == image.numbers_begin,
                                          cap.numbers[k].lp - cap.numbers[image.numbers_begin].lp,
                                          tallies, matches, image_views[i], view, calls))
                    return false;
                continue;
            }
            for (std::size_t t = 0; t < n_numbers; ++t) {
                const bool ends_in = detail::ends_in(tallies[t].number, tail);
                if (!ends_in) {
                    if (k != image.numbers_begin) continue;
                    const int off = calls.distance(text, tallies[t].number, Compare::not_equal, 1);
                    if (off < 0) return false;
                    if (off) continue;
                }
                if (image_views[i] < 0) image_views[i] = view++;
                if (weight < 0.0)
                    weight =
                        0.5 * std::exp(cap.numbers[k].lp - cap.numbers[image.numbers_begin].lp);
                tallies.add(t, image_views[i], kPartial, weight);
                if (ends_in) tallies.add_tail(t, image_views[i]);
            }
        }
    }
    out.views = view;

    const double denominator =
        static_cast<double>(view > policy.min_support ? view : policy.min_support);
    if (tallies.size() == 0) {
        out.reason = Reason::no_valid_number;
        return true;
    }
    SmallVector<std::size_t, 16> ranked;
    if (use_register) {
        SmallVector<std::size_t, 16> others;
        for (std::size_t t = 0; t < tallies.size(); ++t) {
            const int registered = calls.registered(tallies[t].number);
            if (registered < 0) return false;
            if (registered) append(ranked, t);
        }
        if (policy.require_registered) {
            if (ranked.empty()) {
                SmallVector<std::size_t, 16> all;
                for (std::size_t t = 0; t < tallies.size(); ++t) append(all, t);
                detail::rank_numbers(tallies, all);
                const Tally& unregistered = tallies[all[0]];
                out.has_number = true;
                out.number = unregistered.number;
                out.number_source = unregistered.source;
                out.reason = Reason::unregistered;
                out.confidence = tallies.weight(unregistered) / denominator;
                out.support = unregistered.count;
                return true;
            }
            detail::rank_numbers(tallies, ranked);
        } else {
            for (std::size_t t = 0; t < tallies.size(); ++t) {
                const int registered = calls.registered(tallies[t].number);
                if (registered < 0) return false;
                if (!registered) append(others, t);
            }
            detail::rank_numbers(tallies, ranked);
            detail::rank_numbers(tallies, others);
            for (std::size_t t : others) append(ranked, t);
        }
    } else {
        for (std::size_t t = 0; t < tallies.size(); ++t) append(ranked, t);
        detail::rank_numbers(tallies, ranked);
    }
    const std::size_t answer_index = ranked[0];
    const Tally& answer = tallies[answer_index];
    double confidence = tallies.weight(answer) / denominator;
    if (confidence > 1.0) confidence = 1.0;
    const long long support = answer.count;
    out.has_number = true;
    out.number = answer.number;
    out.number_source = answer.source;
    out.confidence = confidence;
    out.support = support;
    auto refuse = [&out](Reason reason) {
        out.reason = reason;
        return true;
    };
    auto supports_answer = [&](long long v) { return v >= 0 && tallies.supports(answer, v); };
    SmallVector<long long, 16> own_firsts;

    for (std::size_t t = 0; t < tallies.size(); ++t) {
        if (t == answer_index) continue;
        const Tally& rival = tallies[t];
        if (use_register && policy.require_registered) {
            const int registered = calls.registered(rival.number);
            if (registered < 0) return false;
            if (!registered && rival.number.same_slice(answer.number, kSerialStart, kCheckPlace))
                continue;
        }
        // A verified rival supported as widely is as good an answer.
        if (tallies.verified(rival) > 0 && rival.count >= support)
            return refuse(Reason::disagreement);
        if (tallies.direct(rival) == 0) {
            // A rival that no view read as it stands, only completed with a computed digit (a
            // dropped character gives ten characters too) or repaired, counts only when it is
            // what two views read first that do not support the answer: ten characters that are
            // the answer with one dropped are the answer's.
            if (own_firsts.empty()) {
                // Per number, the views that read it first and do not support the answer.
                if (!own_firsts.resize(tallies.size())) throw std::bad_alloc();
                for (std::size_t i = 0; i < n_images; ++i)
                    if (state.firsts[i] >= 0 && !supports_answer(image_views[i]))
                        own_firsts[static_cast<std::size_t>(state.firsts[i])] += 1;
            }
            if (own_firsts[t] >= 2) return refuse(Reason::disagreement);
            continue;
        }
        // Read first by two views, or by as many as the answer, unless it is a lone view
        // against three, or against two when that view itself put another reading first.
        if (rival.first >= 2) return refuse(Reason::disagreement);
        const bool lone = rival.count == 1 &&
                          (support >= kOutvoting || (rival.top == 0 && support >= kOutvoting - 1));
        if (rival.first > 0 && rival.first >= answer.first && !lone)
            return refuse(Reason::disagreement);
        // Two valid numbers a few characters apart, one a view's first choice as it stands: a
        // misread that happened to validate in one of them, which only a clear majority settles.
        if (rival.plain_top > 0 && support < rival.count + kCloseMargin) {
            const int close = calls.distance(rival.number, answer.number, Compare::at_most, kFar);
            if (close < 0) return false;
            if (close) return refuse(Reason::disagreement);
        }
    }
    // Images that read a number far from the answer, valid or not, saw something else: a second
    // container whose own number none of them read right. Far in its serial and check digit
    // too, or it is this container with the owner code garbled.
    long long dissent = 0;
    for (const Shaped& reading : shaped_readings) {
        if (supports_answer(image_views[reading.image])) continue;
        const int near = calls.distance(*reading.text, answer.number, Compare::at_most, kFar);
        if (near < 0) return false;
        if (near) continue;
        const int near_serial =
            calls.distance(reading.text->slice(kSerialStart), answer.number.slice(kSerialStart),
                           Compare::at_most, kFarSerial);
        if (near_serial < 0) return false;
        if (near_serial) continue;
        dissent += 1;
    }
    if (dissent >= 2 || (dissent > 0 && dissent >= support)) return refuse(Reason::disagreement);
    // A number that only lower-ranked candidates hold, where the first choices agree on another
    // serial digit, is a misread that happened to validate (a serial digit changed to fit a
    // check digit that was read wrong). At the check digit itself the first choices read the
    // boxed digit badly, and the first ten characters they agree on are the number's.
    const std::span<const Text* const> first_choices(tops.begin(), tops.size());
    bool out_of_range;
    if (answer.top == 0) {
        const bool against =
            detail::contradicted(answer.number, first_choices, detail::kSerialPlaces, out_of_range);
        if (out_of_range) return calls.index_error();
        if (against) return refuse(Reason::disagreement);
    }
    // A number that only swaps gave is contradicted where views read, at a serial place a swap
    // changed, another digit than the swap made (a lower-case g read for a 9 is no 6).
    if (tallies.direct(answer) == 0 && answer.swapped >= 0) {
        unsigned places = 0;
        bool short_text = false;
        tallies.each_swapped(answer, [&](const Text& text) {
            for (std::size_t i = kSerialStart; i < kCheckPlace; ++i) {
                if (i >= text.size() || i >= answer.number.size()) {
                    short_text = true;
                    return;
                }
                if (text[i] != answer.number[i]) places |= 1u << i;
            }
        });
        if (short_text) return calls.index_error();
        const bool against =
            detail::contradicted(answer.number, first_choices, places, out_of_range);
        if (out_of_range) return calls.index_error();
        if (against) return refuse(Reason::disagreement);
    }

    if (support == 0) return refuse(Reason::insufficient_support);
    if (tallies.verified(answer) == 0 && !policy.accept_computed_check_digit)
        return refuse(Reason::unverified_check_digit);
    Reason reason;
    if (view == 1) {
        if (!policy.accept_single_view) return refuse(Reason::only_one_view);
        reason = Reason::single_view;
    } else if (support < policy.min_support) {
        return refuse(Reason::insufficient_support);
    } else if (tallies.verified(answer) == 0) {
        reason = Reason::computed_check_digit;
    } else {
        int weakest;
        if (!tallies.sorted_kind(answer, policy.min_support - 1, weakest))
            return calls.index_error();
        reason = weakest == kRead       ? Reason::agreed
                 : weakest == kRepaired ? Reason::repaired
                                        : Reason::merged;
    }
    out.accepted = true;
    out.reason = reason;
    return true;
}

// The size-type code of the capture, from the images not marked as looking elsewhere. False
// with the host's error set. May throw std::bad_alloc.
template <class Capture, class Calls>
bool read_size_types(const Capture& cap, const Settings& policy, std::span<const bool> elsewhere,
                     Calls& calls, Reading& out) {
    detail::Tallies tallies;
    std::optional<SizePlaces> places;
    long long view = 0;
    for (std::size_t i = 0; i < cap.size(); ++i) {
        if (!calls.poll()) return false;
        const ImageSpan& image = cap.images[i];
        std::ptrdiff_t best = -1;
        for (std::size_t k = image.sizes_begin; k < image.sizes_end; ++k) {
            const Text& text = cap.sizes[k].text;
            if (text.size() != kSizeTypeLength) continue;
            // The tables are looked at afresh for every code, as they stand.
            if (!places) places.emplace();
            if (!calls.size_places(*places)) return false;
            if (can_be_size_type(text, *places)) {
                best = static_cast<std::ptrdiff_t>(k);
                break;
            }
        }
        Evidence evidence;
        if (best >= 0) evidence = {Evidence::From::candidate, static_cast<std::size_t>(best)};
        append(out.sizes, evidence);
        if (best < 0 || elsewhere[i]) continue;
        const double top = cap.sizes[image.sizes_begin].lp;
        std::ptrdiff_t first = -1;
        for (std::size_t k = image.sizes_begin; k < image.sizes_end; ++k) {
            const int valid = calls.is_size_type(cap.sizes[k].text);
            if (valid < 0) return false;
            if (!valid) continue;
            const std::size_t t = tallies.of(cap.sizes[k].text, static_cast<std::ptrdiff_t>(k));
            tallies.add(t, view, kRead, std::exp(cap.sizes[k].lp - top));
            if (first < 0) first = static_cast<std::ptrdiff_t>(t);
        }
        if (first >= 0) tallies[static_cast<std::size_t>(first)].first += 1;
        view += 1;
    }
    if (tallies.size() == 0) return true;
    // With no check digit, a code further down a view's list is as valid as the right one (15G1
    // for L5G1), so the vote is among first readings, and the rest only breaks ties.
    SmallVector<std::size_t, 16> ranked;
    SmallVector<double, 16> weights;  // reckoned once per code rather than at every comparison
    for (std::size_t t = 0; t < tallies.size(); ++t) {
        append(ranked, t);
        append(weights, tallies.weight(tallies[t]));
    }
    std::sort(ranked.begin(), ranked.end(), [&tallies, &weights](std::size_t x, std::size_t y) {
        const detail::Tally& a = tallies[x];
        const detail::Tally& b = tallies[y];
        if (a.first != b.first) return a.first > b.first;
        if (a.count != b.count) return a.count > b.count;
        const double wa = weights[x], wb = weights[y];
        if (wa != wb) return wa > wb;
        return a.order < b.order;
    });
    const detail::Tally& answer = tallies[ranked[0]];
    out.has_size_type = true;
    out.size_type = static_cast<std::size_t>(answer.source);
    // No check digit backs a majority, and a recogniser repeats its misreads across views (A2G1
    // for 42G1 in three of four): any image that first reads another code refuses.
    for (std::size_t r = 1; r < ranked.size(); ++r) {
        if (tallies[ranked[r]].first > 0) return true;
    }
    if (view == 1) {
        out.size_type_accepted = policy.accept_single_view && answer.first == 1;
    } else {
        out.size_type_accepted = answer.first >= policy.min_support;
    }
    return true;
}

// The whole decision: the number, then the size type from the images that do not look at
// another container. False with the host's error set. May throw std::bad_alloc.
template <class Capture, class Calls>
bool decide(const Capture& cap, const Settings& policy, bool use_register, Calls& calls,
            Reading& out) {
    NumberState state;
    if (!read_numbers(cap, policy, use_register, calls, out, state)) return false;
    // Beside an accepted number, an image whose first reading is another container's number read
    // that container's size type. Without one, no image can be said to look elsewhere.
    SmallVector<bool, 8> elsewhere;
    for (std::size_t i = 0; i < cap.size(); ++i) {
        const std::ptrdiff_t first = state.firsts[i];
        append(elsewhere, out.accepted && first >= 0 && out.has_number &&
                              !state.tallies[static_cast<std::size_t>(first)].number.same_slice(
                                  out.number, kSerialStart, kCheckPlace));
    }
    if (!read_size_types(cap, policy, std::span<const bool>(elsewhere.begin(), elsewhere.size()),
                         calls, out))
        return false;
    // Two containers in view: which of them a size type belongs to is for a person to say.
    if (out.reason == Reason::disagreement) out.size_type_accepted = false;
    return true;
}

}  // namespace quaymark::gate
