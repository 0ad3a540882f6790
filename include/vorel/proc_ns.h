// Namespace files as other subsystems see them (fs/nsfs.cpp).
#pragma once

namespace vorel {

struct file;
struct namespace_common;

// The namespace behind a file of the namespace file system, or null for any other file.
namespace_common *proc_ns_file(const file *file);

} // namespace vorel
