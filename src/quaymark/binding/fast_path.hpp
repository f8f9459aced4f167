// The one idiom for fast paths: a direct answer, a refusal to answer without the host, or a
// failure.
#pragma once

namespace quaymark::binding {

// What a fast path did. `declined` means it could not answer without running code of the
// caller's (a subclass, a patched method, an odd kind of value); no error is set, and the caller
// takes the general path through the host. `failed` means the host's error is set.
enum class Fast : unsigned char { answered, declined, failed };

}  // namespace quaymark::binding
