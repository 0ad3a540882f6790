// The hosted processor layer's cache-level hooks: like the console's processor they report
// nothing (-ENOENT) unless a test installs levels of its own here.
#pragma once

namespace vorel {

struct hosted_cache_level_ops {
    int (*init_cache_level)(unsigned cpu);
    int (*early_cache_level)(unsigned cpu);
    int (*populate_cache_leaves)(unsigned cpu);
};
extern const hosted_cache_level_ops *hosted_cache_levels;

} // namespace vorel
