// Registering algorithms, templates and instances.  Every change happens under the registry's
// write lock.  Registering an algorithm replaces the same-named ones it beats: the instances
// built on them (found through their spawns, instance by instance up the dependency tree) die
// and are rebuilt on demand.  A dead instance is freed by its template's work item once its
// last reference is gone; references collected during a change are dropped after the lock.
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/memblock.h>
#include <vorel/module.h>
#include <vorel/notifier.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "internal.h"

namespace vorel {

namespace {

// Keeps the list of templates and edits the algorithm list under crypto_alg_sem, with
// __crypto_register_alg as the common path for plain algorithms and instances. An instance takes
// its building blocks with crypto_grab_spawn and is listed by crypto_register_instance; from then
// on crypto_remove_spawns can climb from a block to it through cra_users. Removed instances gather
// on a local list that goes to crypto_remove_final after the lock is released. Templates also get
// helpers for attributes, names, a request queue with a backlog and a big-endian counter.
constinit LIST_HEAD(crypto_template_list);

void crypto_free_instance(crypto_instance *inst) { inst->alg.cra_type->free(inst); }

void crypto_destroy_instance_workfn(work_item *w)
{
    auto *tmpl = container_of(w, crypto_template, free_work);
    HLIST_HEAD(list);
    down_write(&crypto_alg_sem);
    for (hlist_node *n = tmpl->dead.first, *next; n; n = next) {
        next = n->next;
        auto *inst = container_of(n, crypto_instance, list);
        // Only instances marked by crypto_destroy_instance are taken. The others on the dead list
        // are still referenced and wait for the work their own last put schedules.
        if (refcount_read(&inst->alg.cra_refcnt) != unsigned(-1))
            continue;
        hlist_del(&inst->list);
        hlist_add_head(&inst->list, &list);
    }
    up_write(&crypto_alg_sem);
    for (hlist_node *n = list.first, *next; n; n = next) {
        // Read before the call, because freeing the instance releases the node too.
        next = n->next;
        crypto_free_instance(container_of(n, crypto_instance, list));
    }
}

// The destroy callback of instances: marks the record free to go and lets the template's work
// item free it (the kind's free operation may sleep and must not run under the lock).
void crypto_destroy_instance(crypto_alg *alg)
{
    auto *inst = container_of(alg, crypto_instance, alg);
    crypto_template *tmpl = inst->tmpl;
    refcount_set(&alg->cra_refcnt, -1);
    schedule_work(&tmpl->free_work);
}

// Takes the next list to walk when the current one is exhausted: pops the stack's top onto
// secondary; when it was still alive, the spawn below it (whose instance it belongs to) is
// alive too.  The rest of that spawn's instance's users come next; with the stack empty, the
// top list; null when everything is walked.
list_head *crypto_more_spawns(list_head *stack, list_head *top, list_head *secondary)
{
    if (list_empty(stack))
        return nullptr;
    // The top of the stack is its front, as list_move inserts at the head.
    auto *spawn = list_first_entry(stack, &crypto_spawn::list);
    list_move(&spawn->list, secondary);
    if (list_empty(stack))
        return top;
    auto *n = list_first_entry(stack, &crypto_spawn::list);
    if (!spawn->dead)
        n->dead = false;
    return &n->inst->alg.cra_users;
}

void crypto_remove_instance(crypto_instance *inst, list_head *list)
{
    crypto_template *tmpl = inst->tmpl;
    // Several dead spawns can lead to the same instance; the flag turns every later call into a
    // no-op.
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    // tmpl is set only once registration has succeeded, so an instance without it is on no
    // template list and has nothing to unlink.
    if (!tmpl)
        return;
    // The instance's list reference is collected and dropped after the lock.
    list_move(&inst->alg.cra_list, list);
    hlist_del(&inst->list);
    hlist_add_head(&inst->list, &tmpl->dead);
    BUG_ON(!list_empty(&inst->alg.cra_users));
}

// Unlinks a listed algorithm and tears down its dependents (-ENOENT when it is not listed).
int crypto_remove_alg(crypto_alg *alg, list_head *list)
{
    if (unlikely(!crypto_alg_listed(alg)))
        return -ENOENT;
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    list_del_init(&alg->cra_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

// The destroy callback of a registered copy (flag 0x200): frees the kind's whole record.
void crypto_free_alg_copy(crypto_alg *alg)
{
    // alg points at the base inside a larger record, and algsize is the number of bytes in front
    // of it. Subtracting it gives back the pointer that kmemdup returned in crypto_alg_copy.
    unsigned int algsize = alg->cra_type ? alg->cra_type->algsize : 0;
    kfree(reinterpret_cast<u8 *>(alg) - algsize);
}

crypto_alg *crypto_alg_copy(crypto_alg *alg)
{
    unsigned int algsize = alg->cra_type ? alg->cra_type->algsize : 0;
    auto *mem = static_cast<u8 *>(kmemdup(reinterpret_cast<u8 *>(alg) - algsize, algsize + sizeof(crypto_alg), GFP_KERNEL));
    if (!mem)
        return nullptr;
    auto *copy = reinterpret_cast<crypto_alg *>(mem + algsize);
    copy->cra_destroy = crypto_free_alg_copy;
    return copy;
}

// The algorithm of a spawn, for a transform: -EAGAIN when the spawn died or its module is going
// away (the algorithm is then marked dying).
crypto_alg *crypto_spawn_alg(crypto_spawn *spawn)
{
    crypto_alg *alg = ERR_PTR<crypto_alg>(-EAGAIN);
    crypto_alg *target = nullptr;
    down_read(&crypto_alg_sem);
    if (!spawn->dead) {
        alg = spawn->alg;
        if (!crypto_mod_get(alg)) {
            // Taken under the read lock, so target stays valid between up_read and
            // crypto_shoot_alg.
            target = crypto_alg_get(alg);
            alg = ERR_PTR<crypto_alg>(-EAGAIN);
        }
    }
    up_read(&crypto_alg_sem);
    if (target) {
        crypto_shoot_alg(target);
        crypto_alg_put(target);
    }
    return alg;
}

} // namespace

// ---- Algorithms -----------------------------------------------------------------------------

int crypto_check_alg(crypto_alg *alg)
{
    if (!alg->cra_name[0] || !alg->cra_driver_name[0])
        return -EINVAL;
    // Accepts only masks of the form 2^n - 1: 7 & 8 is 0 and passes, while 5 & 6 is 4 and fails.
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_alignmask > MAX_ALGAPI_ALIGNMASK)
        return -EINVAL;
    if (alg->cra_blocksize > MAX_ALGAPI_BLOCKSIZE)
        return -EINVAL;
    if (!alg->cra_type && (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        if (alg->cra_alignmask > MAX_CIPHER_ALIGNMASK)
            return -EINVAL;
        if (alg->cra_blocksize > MAX_CIPHER_BLOCKSIZE)
            return -EINVAL;
    }
    if (alg->cra_priority < 0)
        return -EINVAL;
    // This first reference is the registry's own, dropped when the algorithm is unregistered.
    refcount_set(&alg->cra_refcnt, 1);
    return 0;
}

int __crypto_register_alg(crypto_alg *alg, list_head *algs_to_put)
{
    if (crypto_is_dead(alg))
        return -EAGAIN;
    INIT_LIST_HEAD(&alg->cra_users);
    for (crypto_alg *q : list_entries(&crypto_alg_list, &crypto_alg::cra_list)) {
        if (q == alg)
            return -EEXIST;
        if (crypto_is_moribund(q))
            continue;
        // A larval entry clashes by driver name alone; sharing its cra_name is allowed.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                return -EEXIST;
            continue;
        }
        // A driver name may not equal either name of another entry, so looking it up is
        // unambiguous. Two entries may share a cra_name, which is how several implementations of
        // one algorithm coexist.
        if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return -EEXIST;
    }
    list_add(&alg->cra_list, &crypto_alg_list);
    // There are no self-tests: an algorithm is usable from its registration on.
    alg->cra_flags |= CRYPTO_ALG_TESTED;
    // Tearing down q's dependents never unlinks q itself, so the walk goes on from it.
    for (crypto_alg *q : list_entries(&crypto_alg_list, &crypto_alg::cra_list)) {
        if (q == alg || crypto_is_moribund(q) || crypto_is_larval(q))
            continue;
        if (strcmp(q->cra_name, alg->cra_name))
            continue;
        // Only an entry of higher priority keeps its dependents. With the new algorithm at 200,
        // one at 300 is skipped, while those at 200 and 100 lose theirs.
        if (strcmp(q->cra_driver_name, alg->cra_driver_name) && q->cra_priority > alg->cra_priority)
            continue;
        crypto_remove_spawns(q, algs_to_put, alg);
    }
    crypto_notify(CRYPTO_MSG_ALG_LOADED, alg);
    return 0;
}

int crypto_register_alg(crypto_alg *alg)
{
    // A record registered a second time keeps its place and its reference count.
    down_read(&crypto_alg_sem);
    bool listed = crypto_alg_listed(alg);
    up_read(&crypto_alg_sem);
    if (listed)
        return -EEXIST;
    // crypto_remove_alg leaves the dead flag set, and __crypto_register_alg would answer it with
    // -EAGAIN; clearing it lets a record be registered again after it was unregistered.
    alg->cra_flags &= ~CRYPTO_ALG_DEAD;
    int err = crypto_check_alg(alg);
    if (err)
        return err;
    if (alg->cra_flags & CRYPTO_ALG_DUP_FIRST) {
        if (WARN_ON_ONCE(alg->cra_destroy)) {
            // A record with its own destroy callback is registered as it is.
        } else {
            crypto_alg *copy = crypto_alg_copy(alg);
            if (!copy)
                return -ENOMEM;
            alg = copy;
        }
    }
    LIST_HEAD(algs_to_put);
    down_write(&crypto_alg_sem);
    err = __crypto_register_alg(alg, &algs_to_put);
    up_write(&crypto_alg_sem);
    if (err) {
        // Drops the reference set by crypto_check_alg, which also frees a copy made above.
        crypto_alg_put(alg);
        return err;
    }
    crypto_remove_final(&algs_to_put);
    return 0;
}

void crypto_unregister_alg(crypto_alg *alg)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (WARN(ret, "Algorithm %s is not registered", alg->cra_driver_name))
        return;
    // Without a destroy callback the put frees nothing and the memory stays the caller's, so
    // references still held at this point are reported.
    if (!alg->cra_destroy)
        WARN_ON(refcount_read(&alg->cra_refcnt) != 1);
    crypto_alg_put(alg);
    crypto_remove_final(&list);
}

int crypto_register_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            // Entry i itself failed and is left out: a failure at 2 unregisters 1 and then 0.
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(crypto_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_alg(&algs[i]);
}

// ---- Tearing down dependents --------------------------------------------------------------

void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg)
{
    u32 new_type = (nalg ? nalg : alg)->cra_flags;
    LIST_HEAD(secondary);
    LIST_HEAD(top);
    LIST_HEAD(stack);

    for (crypto_spawn *spawn : list_entries_safe(&alg->cra_users, &crypto_spawn::list)) {
        // A spawn stays on the old algorithm when the new one differs in a bit its mask covers:
        // flags 0x80 against 0 under mask 0x80 leave 0x80, so it is skipped. Without nalg the
        // flags are compared with themselves, and every spawn is taken.
        if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    // Depth first over the instances built on alg, with the walked spawns on an explicit stack.
    list_head *spawns = &top;
    do {
        while (!list_empty(spawns)) {
            auto *spawn = list_first_entry(spawns, &crypto_spawn::list);
            list_move(&spawn->list, &stack);
            // inst is set only at registration, so an unregistered spawn is a leaf here. It is
            // just marked dead, and crypto_register_instance later finds the mark and returns
            // -EAGAIN.
            crypto_instance *inst = spawn->registered ? spawn->inst : nullptr;
            spawn->dead = !inst || &inst->alg != nalg;
            if (!inst)
                break;
            BUG_ON(&inst->alg == alg);
            // The new algorithm is itself built on alg. This spawn stays alive, and
            // crypto_more_spawns passes that down the stack, so the whole chain between alg and
            // nalg survives.
            if (&inst->alg == nalg)
                break;
            spawns = &inst->alg.cra_users;
            // An instance that failed its registration has no users list yet.
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(&stack, &top, &secondary)));

    // Runs after the walk, when every dead mark is final. Live spawns return to their algorithm's
    // users. Dead ones remain linked to this local list, whose head is gone after the return, so
    // crypto_drop_spawn unlinks only live spawns.
    for (crypto_spawn *spawn : list_entries_safe(&secondary, &crypto_spawn::list)) {
        if (!spawn->dead)
            list_move(&spawn->list, &spawn->alg->cra_users);
        else if (spawn->registered)
            crypto_remove_instance(spawn->inst, list);
    }
}

void crypto_remove_final(list_head *list)
{
    for (crypto_alg *alg : list_entries_safe(list, &crypto_alg::cra_list)) {
        // Unlinked first, because the put may be the last one and start the record's destruction.
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}

// ---- Templates ----------------------------------------------------------------------------

int crypto_register_template(crypto_template *tmpl)
{
    // Set up before the template is listed, since destroying any of its instances schedules this
    // work.
    INIT_WORK(&tmpl->free_work, crypto_destroy_instance_workfn);
    int err = 0;
    down_write(&crypto_alg_sem);
    for (crypto_template *q : list_entries(&crypto_template_list, &crypto_template::list))
        if (q == tmpl) {
            err = -EEXIST;
            break;
        }
    if (!err)
        list_add(&tmpl->list, &crypto_template_list);
    up_write(&crypto_alg_sem);
    return err;
}

int crypto_register_templates(crypto_template *tmpls, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_template(crypto_template *tmpl)
{
    LIST_HEAD(users);
    down_write(&crypto_alg_sem);
    bool listed = false;
    for (crypto_template *q : list_entries(&crypto_template_list, &crypto_template::list))
        listed |= q == tmpl;
    BUG_ON(!listed);
    list_del_init(&tmpl->list);
    for (hlist_node *n = tmpl->instances.first; n; n = n->next) {
        auto *inst = container_of(n, crypto_instance, list);
        // Marks the instance dead and takes it off the algorithm list but leaves it on
        // tmpl->instances, where the loop after the lock finds it.
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }
    up_write(&crypto_alg_sem);

    for (hlist_node *n = tmpl->instances.first, *next; n; n = next) {
        next = n->next;
        auto *inst = container_of(n, crypto_instance, list);
        // The one reference left must be the registry's. The instance is freed directly, without
        // passing through crypto_destroy_instance.
        BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
        crypto_free_instance(inst);
    }
    crypto_remove_final(&users);
    // Has to come last: the puts just above may have scheduled this work, and the work item is
    // embedded in tmpl.
    flush_work(&tmpl->free_work);
}

void crypto_unregister_templates(crypto_template *tmpls, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_template(&tmpls[i]);
}

namespace {

crypto_template *__crypto_lookup_template(const char *name)
{
    crypto_template *tmpl = nullptr;
    down_read(&crypto_alg_sem);
    for (crypto_template *q : list_entries(&crypto_template_list, &crypto_template::list)) {
        if (strcmp(q->name, name))
            continue;
        // A template is returned with a reference on its module held, which the caller has to
        // drop. One whose module is going away is passed over.
        if (unlikely(!try_module_get(q->owner)))
            continue;
        tmpl = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return tmpl;
}

} // namespace

crypto_template *crypto_lookup_template(const char *name)
{
    crypto_template *tmpl = __crypto_lookup_template(name);
    if (!tmpl) {
        // The result is ignored; the second lookup shows whether loading a module helped.
        request_module("crypto-%s", name);
        tmpl = __crypto_lookup_template(name);
    }
    return tmpl;
}

// ---- Instances and spawns -------------------------------------------------------------------

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst)
{
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;
    inst->alg.cra_module = tmpl->owner;
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;
    inst->alg.cra_destroy = crypto_destroy_instance;

    LIST_HEAD(algs_to_put);
    down_write(&crypto_alg_sem);
    u32 restricted = 0;
    err = -EAGAIN;
    crypto_spawn *spawn = inst->spawns;
    for (; spawn; ) {
        // A block died after it was grabbed, so err stays -EAGAIN. Spawns already handled are
        // marked registered and the rest are not, which tells crypto_drop_spawn which references
        // remain.
        if (spawn->dead)
            break;
        crypto_spawn *next = spawn->next;
        spawn->inst = inst;
        spawn->registered = true;
        restricted |= spawn->alg->cra_flags;
        // Gives back the reference from crypto_grab_spawn. From here on the instance does not pin
        // its blocks; their removal reaches it through cra_users instead.
        crypto_mod_put(spawn->alg);
        spawn = next;
    }
    if (!spawn) {
        inst->alg.cra_flags |= restricted & CRYPTO_ALG_RESTRICTED;
        err = __crypto_register_alg(&inst->alg, &algs_to_put);
        if (!err) {
            hlist_add_head(&inst->list, &tmpl->instances);
            inst->tmpl = tmpl;
        }
    }
    up_write(&crypto_alg_sem);
    if (err)
        return err;
    crypto_remove_final(&algs_to_put);
    return 0;
}

void crypto_unregister_instance(crypto_alg *alg)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    // Dependents go first, because crypto_remove_instance insists on an empty users list.
    crypto_remove_spawns(alg, &list, nullptr);
    crypto_remove_instance(container_of(alg, crypto_instance, alg), &list);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    if (WARN_ON_ONCE(!inst))
        return -EINVAL;
    // An error pointer from crypto_attr_alg_name can be passed in as name and comes back as its
    // code.
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type | CRYPTO_ALG_RESTRICTED, mask);
    if (IS_ERR(alg))
        return int(PTR_ERR(alg));
    int err = -EAGAIN;
    down_write(&crypto_alg_sem);
    // The algorithm may have died between the lookup and the lock. Testing and linking under the
    // same write lock ensures that a later removal sees this spawn.
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        spawn->mask = mask;
        spawn->next = inst->spawns;
        inst->spawns = spawn;
        inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_INHERITED_FLAGS;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    if (err)
        crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(crypto_spawn *spawn)
{
    // A spawn that was never grabbed has no algorithm, so dropping it does nothing.
    if (!spawn->alg)
        return;
    down_write(&crypto_alg_sem);
    if (!spawn->dead)
        list_del(&spawn->list);
    up_write(&crypto_alg_sem);
    if (!spawn->registered)
        crypto_mod_put(spawn->alg);
}

crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return ERR_CAST<crypto_tfm>(alg);
    crypto_tfm *tfm = ERR_PTR<crypto_tfm>(-EINVAL);
    if (!((alg->cra_flags ^ type) & mask)) {
        tfm = __crypto_alloc_tfm(alg, type, mask);
        // On success the transform takes over the reference from crypto_spawn_alg; a type mismatch
        // or failed allocation gives it back below.
        if (!IS_ERR(tfm))
            return tfm;
    }
    crypto_mod_put(alg);
    return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn)
{
    crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm_node(alg, spawn->frontend, NUMA_NO_NODE);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

// ---- Attributes and names ---------------------------------------------------------------------

crypto_attr_type *crypto_get_attr_type(crypto_attr **tb)
{
    crypto_attr *rta = tb[0];
    if (!rta)
        return ERR_PTR<crypto_attr_type>(-ENOENT);
    if (crypto_attr_payload_len(rta) < sizeof(crypto_attr_type))
        return ERR_PTR<crypto_attr_type>(-EINVAL);
    if (rta->rta_type != CRYPTOA_TYPE)
        return ERR_PTR<crypto_attr_type>(-EINVAL);
    return static_cast<crypto_attr_type *>(crypto_attr_data(rta));
}

int crypto_check_attr_type(crypto_attr **tb, u32 type, u32 *mask_ret)
{
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return int(PTR_ERR(algt));
    // Only bits set in the request's mask must agree: type 0x5 against 0x7 passes under mask 0x5,
    // since the differing bit 0x2 is not covered.
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    // The inherited bits the request wants clear: the template asks the same of what it grabs.
    *mask_ret = ((algt->type ^ CRYPTO_ALG_INHERITED_FLAGS) & algt->mask) & CRYPTO_ALG_INHERITED_FLAGS;
    return 0;
}

const char *crypto_attr_alg_name(crypto_attr *rta)
{
    if (!rta)
        return ERR_PTR<const char>(-ENOENT);
    if (crypto_attr_payload_len(rta) < sizeof(crypto_attr_alg))
        return ERR_PTR<const char>(-EINVAL);
    if (rta->rta_type != CRYPTOA_ALG)
        return ERR_PTR<const char>(-EINVAL);
    auto *alga = static_cast<crypto_attr_alg *>(crypto_attr_data(rta));
    // Terminates the name in place, in the attribute's own payload, so it can be used as a string
    // whatever the sender filled in.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

int __crypto_inst_setname(crypto_instance *inst, const char *name, const char *driver, crypto_alg *alg)
{
    // snprintf returns the length the full text needs without its terminator, so a value equal to
    // the size already means truncation. For example, "hmac" over "sha256" gives "hmac(sha256)",
    // which needs 12.
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= int(CRYPTO_MAX_ALG_NAME))
        return -ENAMETOOLONG;
    if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", driver, alg->cra_driver_name) >=
        int(CRYPTO_MAX_ALG_NAME))
        return -ENAMETOOLONG;
    return 0;
}

// ---- Notifier, queue, counter -----------------------------------------------------------------

int crypto_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }

int crypto_unregister_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    // Pointing at the list head means that no request is backlogged; otherwise backlog is the
    // first one beyond max_qlen.
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request)
{
    int err = -EINPROGRESS;
    if (unlikely(queue->qlen >= queue->max_qlen)) {
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return -ENOSPC;
        err = -EBUSY;
        // Only the first request over the limit sets the mark. With max_qlen 2, a third request
        // becomes the backlog and a fourth just queues behind it; both get -EBUSY.
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}

void crypto_enqueue_request_head(crypto_queue *queue, crypto_async_request *request)
{
    // Inserting at the front pushes one request over the limit, so the mark moves back by one.
    // With max_qlen 2 and A, B queued, adding C leaves C, A within it and B backlogged.
    if (unlikely(queue->qlen >= queue->max_qlen))
        queue->backlog = queue->backlog->prev;
    queue->qlen++;
    list_add(&request->list, &queue->list);
}

crypto_async_request *crypto_dequeue_request(crypto_queue *queue)
{
    if (unlikely(!queue->qlen))
        return nullptr;
    queue->qlen--;
    // One place becomes free, so the first backlogged request moves inside the limit. With A, B, C
    // and the mark on C, taking A moves the mark to the list head.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    list_head *request = queue->list.next;
    list_del(request);
    return container_of(request, crypto_async_request, list);
}

void crypto_inc(u8 *a, unsigned int size)
{
    u8 *p = a + size;
    // Adds one to a big-endian number from its end, four bytes at a time, and carries on only when
    // a group wraps to zero: 00000001 ffffffff becomes 00000002 00000000. A number of all ff bytes
    // wraps to zero.
    for (; size >= 4; size -= 4) {
        p -= 4;
        u32 c = get_unaligned_be32(p) + 1;
        put_unaligned_be32(c, p);
        if (c)
            return;
    }
    // The fewer than four leading bytes take the remaining carry: 01 ffffffff has its word wrapped
    // to zero above, and a[0] becomes 02 here.
    while (size) {
        u8 c = u8(a[--size] + 1);
        a[size] = c;
        if (c)
            break;
    }
}

} // namespace vorel
