// Greedy pairing of owner-code fragments with serial fragments by squared centre distance.
#pragma once

#include <cstddef>

namespace quaymark::merge {

// Pairs each owner, in input order, with the nearest serial not yet taken:
//
//     for owner in owners:
//         centre = owner_centre(owner)
//         best, best_d = None, inf
//         for i, serial in enumerate(serials):
//             if i in used: continue
//             d = distance(centre, serial)         # squared, no root
//             if d < best_d: best, best_d = i, d   # strict: the earlier of equals wins
//         if best is not None: used.add(best); emit(owner, best)
//
// Greedy in owner order, not a globally optimal assignment; a distance that does not compare
// below infinity (a NaN) never pairs. The owner's centre is taken even when every serial is
// already used, and a serial's centre is taken again for each owner that considers it, so that
// the steps (and their errors) are those of the loop above.
//
// `Steps` supplies the steps on its own distance type `D`:
//   bool owner_centre(std::size_t owner)
//   bool distance(std::size_t serial, D& out)       distance of that serial to the owner's centre
//   int less(const D& d, const D& best)              1, 0, or -1 on error
//   D infinity()
//   bool emit(std::size_t owner, std::size_t serial)
//   bool go_on()                                     asked after every distance: false stops
// Any step returning false (or -1) stops the pairing with false. `used` holds `serials` flags,
// all zero on entry.
template <class D, class Steps>
bool pair_greedy(std::size_t owners, std::size_t serials, unsigned char* used, Steps& steps) {
    for (std::size_t o = 0; o < owners; ++o) {
        if (!steps.owner_centre(o)) return false;
        bool found = false;
        std::size_t best = 0;
        D best_d = steps.infinity();
        for (std::size_t i = 0; i < serials; ++i) {
            if (used[i]) continue;
            D d;
            if (!steps.distance(i, d)) return false;
            const int closer = steps.less(d, best_d);
            if (closer < 0 || !steps.go_on()) return false;
            if (closer) {
                found = true;
                best = i;
                best_d = static_cast<D&&>(d);
            }
        }
        if (found) {
            used[best] = 1;
            if (!steps.emit(o, best)) return false;
        }
    }
    return true;
}

}  // namespace quaymark::merge
