// The small types of files that records outside the file-system layer carry: the open mode
// and the inode mode.
#pragma once

#include <vorel/types.h>

namespace vorel {

using fmode_t = unsigned int;
using umode_t = u16;

} // namespace vorel
