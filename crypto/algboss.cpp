// The crypto manager: it builds algorithms that a lookup asked for but nobody registered.  On
// the registry's "algorithm requested" event it parses the larval's name as a template applied
// to arguments ("tpl(arg,arg)", arguments nesting to any depth) and starts a "cryptomgr_probe"
// thread that has the template create the instance; the thread hands the outcome to the larval
// and wakes the lookups waiting on it.  Algorithms are not self-tested: registration marks them
// tested, and the test entry accepts everything.
#include <vorel/crypto/algapi.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/init.h>
#include <vorel/kthread.h>
#include <vorel/memblock.h>
#include <vorel/module.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/task.h>

#include "internal.h"

namespace vorel {

namespace {

// The manager is built into the image: it has no module of its own.
constexpr module *cryptomgr_module = nullptr;

// Accepted and kept for compatibility; there are no self-tests to skip.
constinit bool notests = false;
module_param_named("cryptomgr.", notests, notests, bool, 0644);

struct cryptomgr_param {
    crypto_attr *tb[CRYPTOA_MAX_ALGS + 2];
    struct {
        crypto_attr attr;
        crypto_attr_type data;
    } type;
    struct {
        crypto_attr attr;
        crypto_attr_alg data;
    } attrs[CRYPTOA_MAX_ALGS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval *larval;
    u32 otype;
    u32 omask;
};
static_assert(sizeof(cryptomgr_param) == 4512);

inline bool cryptomgr_word_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

int cryptomgr_probe(void *data)
{
    auto *param = static_cast<cryptomgr_param *>(data);
    int err = -ENOENT;
    crypto_template *tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        do {
            err = tmpl->create(tmpl, param->tb);
        } while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->owner);
    }
    crypto_larval *larval = param->larval;
    // Success leaves no adult: the waiting lookup searches the name again.
    larval->adult = err ? ERR_PTR<crypto_alg>(err) : nullptr;
    larval->alg.cra_flags |= CRYPTO_ALG_DEAD;
    complete_all(&larval->completion);
    crypto_alg_put(&larval->alg);
    kfree(param);
    __module_put_and_kthread_exit(cryptomgr_module, 0);
}

// Splits the name into template and arguments: false when it is not of the template form.
bool cryptomgr_parse(cryptomgr_param *param, const char *name)
{
    const char *p = name;
    while (cryptomgr_word_char(*p))
        p++;
    size_t len = size_t(p - name);
    if (!len || *p != '(')
        return false;
    memcpy(param->template_name, name, len);

    int i = 0;
    for (;;) {
        name = ++p;
        while (cryptomgr_word_char(*p))
            p++;
        if (*p == '(') {
            int depth = 0;
            for (;;) {
                if (!*++p)
                    return false;
                if (*p == '(')
                    depth++;
                else if (*p == ')' && !depth--)
                    break;
            }
            p++;
        }
        len = size_t(p - name);
        if (!len)
            return false;
        param->attrs[i].attr.rta_len = sizeof(param->attrs[i]);
        param->attrs[i].attr.rta_type = CRYPTOA_ALG;
        memcpy(param->attrs[i].data.name, name, len);
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;
        if (i >= CRYPTOA_MAX_ALGS)
            return false;
        if (*p == ')')
            break;
        if (*p != ',')
            return false;
    }
    // Nothing may follow the list: "tpl(a)x" is not the name tpl(a) would register.
    if (p[1])
        return false;
    param->tb[i + 1] = nullptr;
    return true;
}

int cryptomgr_schedule_probe(crypto_larval *larval)
{
    if (!try_module_get(cryptomgr_module))
        return notifier_ok;
    auto *param = static_cast<cryptomgr_param *>(kzalloc(sizeof(cryptomgr_param), GFP_KERNEL));
    if (!param)
        goto err_put_module;
    if (!cryptomgr_parse(param, larval->alg.cra_name))
        goto err_free_param;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;
    crypto_alg_get(&larval->alg);
    param->larval = larval;
    {
        task_struct *thread = kthread_create_on_node(cryptomgr_probe, param, NUMA_NO_NODE, "cryptomgr_probe");
        if (IS_ERR(thread))
            goto err_put_larval;
        wake_up_process(thread);
    }
    return notifier_stop;

err_put_larval:
    crypto_alg_put(&larval->alg);
err_free_param:
    kfree(param);
err_put_module:
    module_put(cryptomgr_module);
    return notifier_ok;
}

int cryptomgr_notify(notifier_block *, unsigned long msg, void *data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe(static_cast<crypto_larval *>(data));
    }
    return notifier_done;
}

constinit notifier_block cryptomgr_notifier = {cryptomgr_notify, nullptr, 0};

} // namespace

int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }

int cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }
device_initcall(cryptomgr_init);

} // namespace vorel
