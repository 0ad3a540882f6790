// The file reference's get and put and one turn of a descriptor lookup, in line, for the few
// hottest callers (fget's and fput's own bodies, and the submission and completion of a ring):
// the steps are written here once, and the rare cases stay out of line.
#pragma once

#include <vorel/compiler.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/preempt.h>
#include <asm/barrier.h>

namespace vorel {

// file_ref_get in line: a negative result means released, dead or saturated, so no reference.
__always_inline bool file_ref_get_inline(file_ref_t *ref) { return atomic_inc_return(&ref->refcnt) >= 0; }

// fput in line: the decrement under disabled preemption; a negative count (the last reference,
// or one of the special values) goes on in fput_dec_slow.
__always_inline void fput_inline(struct file *file)
{
    preempt_disable();
    int cnt = atomic_dec_return(&file->f_ref.refcnt);
    if (unlikely(cnt < 0)) {
        fput_dec_slow(file, cnt);
        return;
    }
    preempt_enable();
}

// One turn of a lookup of fd in the table of files, inside an RCU read-side section, that takes
// a reference on what it finds. True when the turn settles it: *res is the file, or NULL for a
// descriptor past the table, an empty slot or a file with a mode bit in mask. False when the
// file was caught in its release, or its slot or the table changed meanwhile: no reference is
// held then, and the caller looks again. Every path returns a constant, so that a caller's test
// of the result folds into the branches of the turn.
__always_inline bool fget_files_rcu_once(files_struct *files, unsigned int fd, fmode_t mask, struct file **res)
{
    *res = nullptr;
    fdtable *fdt = rcu_dereference(files->fdt);
    if (unlikely(fd >= fdt->max_fds))
        return true;
    struct file **fdentry = fdt->fd + fd_index_nospec(fd, fdt->max_fds);
    struct file *file = rcu_dereference(*fdentry);
    if (unlikely(!file))
        return true;
    if (unlikely(!file_ref_get_inline(&file->f_ref)))
        return false;
    // The slot or the table may have changed meanwhile; the record may even have been reused
    // ("filp" is type-safe under RCU).
    smp_rmb();
    if (unlikely(file != rcu_dereference(*fdentry)) || unlikely(fdt != rcu_dereference(files->fdt))) {
        fput(file);
        return false;
    }
    if (unlikely(file->f_mode & mask)) {
        fput(file);
        return true;
    }
    *res = file;
    return true;
}

} // namespace vorel
