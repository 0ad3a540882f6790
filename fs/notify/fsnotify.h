// What the parts of the notification core share among themselves.
#pragma once

#include <vorel/fsnotify_backend.h>

namespace vorel {

// The connector caches (start-up).
void fsnotify_mark_init();

// What of a mark's ignore mask applies to an event on a directory or not, seen from the mark's
// dispatch slot.
u32 fsnotify_effective_ignore_mask(const fsnotify_mark *mark, bool is_dir, int type);

} // namespace vorel
