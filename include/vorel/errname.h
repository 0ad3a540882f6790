// Names of error numbers ("-EINVAL"), from the same table that numbers them.
#pragma once

namespace vorel {

// The name of err by its magnitude ("-ENOENT" for -2; "ENOENT" for 2), or NULL for a number
// without a name.
const char *errname(int err);

} // namespace vorel
