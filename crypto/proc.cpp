// The text of /proc/crypto: for every entry of the algorithm list, newest first, its names,
// module, priority, reference count, test and internal marks, then the lines of its kind (or
// of a larval or a single-block cipher), then an empty line.  The walk holds the registry's
// lock for reading from start to stop.
#include <vorel/crypto/algapi.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

#include "internal.h"

namespace vorel {

namespace {

void *c_start(seq_file *, loff_t *pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file *, void *) { up_read(&crypto_alg_sem); }

int c_show(seq_file *m, void *p)
{
    crypto_alg *alg = container_of(static_cast<list_head *>(p), crypto_alg, cra_list);
    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
    } else if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
    } else if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
    } else {
        seq_printf(m, "type         : unknown\n");
    }
    seq_putc(m, '\n');
    return 0;
}

} // namespace

constinit const seq_operations crypto_seq_ops = {c_start, c_stop, c_next, c_show};

// /proc/crypto, readable by all.
static int crypto_init_proc()
{
    proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops);
    return 0;
}
device_initcall(crypto_init_proc);

} // namespace vorel
