// Root domains and scheduling domains.  A root domain groups the run queues of one exclusive
// partition with their real-time overload marks, CPU priority map, deadline heap and deadline
// bandwidth; the static default root domain holds every CPU outside a partition and is never
// freed, a built one is freed a grace period after its last run queue leaves it.  Scheduling
// domains describe the topology levels that load balancing walks: each CPU gets one domain
// per level of the topology table (here the one level "PKG"), degenerate ones are removed as
// the chain is attached, and a replaced chain is freed after a grace period.  Partitions
// are rebuilt under the domain mutex, only where they changed.  Also the online state of a
// run queue and the common affinity step.
#include "sched.h"

#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jump_label.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Zero-initialised at build time and unusable until init_defrootdomain() has run. rq_attach_root()
// compares against its address so that it is never passed to kfree().
constinit root_domain def_root_domain = {};

// ---- root domains ---------------------------------------------------------------------------

int init_rootdomain(root_domain *rd)
{
    // The reference count is not set here. A domain from alloc_rootdomain() starts at zero because
    // its memory is zeroed, and each run queue that attaches adds one.
    cpumask_clear(&rd->span);
    cpumask_clear(&rd->online);
    rd->overutilized = 0;
    cpumask_clear(&rd->rto_mask);
    rd->visit_cookie = 0;
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl) != 0)
        return -ENOMEM;
    // The deadline heap was set up just above, so it must be undone here. After a failure the
    // caller frees only the root_domain itself and would otherwise leak the heap's memory.
    if (cpupri_init(&rd->cpupri) != 0) {
        cpudl_cleanup(&rd->cpudl);
        return -ENOMEM;
    }
    return 0;
}

void init_defrootdomain()
{
    // A failure here is fatal because run queues outside a partition would have no root domain to
    // attach to.
    BUG_ON(init_rootdomain(&def_root_domain));
    // This reference belongs to no run queue, so the count stays above zero even after the last
    // queue has moved to a partition.
    atomic_set(&def_root_domain.refcount, 1);
}

// Runs as an RCU callback for a published domain. __free_domain_allocs() also calls it directly
// for a domain that no run queue ever joined.
static void free_rootdomain(rcu_head *rcu)
{
    root_domain *rd = container_of(rcu, root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    cpudl_cleanup(&rd->cpudl);
    kfree(rd);
}

// Returns a domain with no references, or null. The caller must attach a run queue to it or free
// it, since nothing else tracks it yet.
static root_domain *alloc_rootdomain()
{
    auto *rd = static_cast<root_domain *>(kzalloc(sizeof(root_domain), GFP_KERNEL));
    if (!rd)
        return nullptr;
    if (init_rootdomain(rd)) {
        kfree(rd);
        return nullptr;
    }
    return rd;
}

void sched_get_rd(root_domain *rd) { atomic_inc(&rd->refcount); }

// Dropping the last reference only queues the free, so readers that found the domain under RCU may
// go on using it until their read section ends.
void sched_put_rd(root_domain *rd)
{
    if (!atomic_dec_and_test(&rd->refcount))
        return;
    call_rcu(&rd->rcu, free_rootdomain);
}

void set_rq_online(rq *rq)
{
    if (rq->online)
        return;
    // The online bit and flag are set before the class hooks run, so a hook already sees the queue
    // as online. set_rq_offline() mirrors this by clearing both after its hooks.
    cpumask_set_cpu(unsigned(cpu_of(rq)), &rq->rd->online);
    rq->online = 1;
    for (const sched_class *c = &stop_sched_class; c != sched_class_end; c = next_active_class(c))
        if (c->rq_online)
            c->rq_online(rq);
}

void set_rq_offline(rq *rq)
{
    // Makes repeated calls harmless: the class hooks run once per change of state, not once per
    // call.
    if (!rq->online)
        return;
    // The clock is brought up to date first so that the class hooks work with current time.
    update_rq_clock(rq);
    for (const sched_class *c = &stop_sched_class; c != sched_class_end; c = next_active_class(c))
        if (c->rq_offline)
            c->rq_offline(rq);
    cpumask_clear_cpu(unsigned(cpu_of(rq)), &rq->rd->online);
    rq->online = 0;
}

// Moves a run queue between root domains under its lock: offline in the old domain, out of its
// span, pointer switched, into the new span, then online again. The offline and online helpers act
// on rq->rd, so the first must run before the switch and the second after it.
void rq_attach_root(rq *rq, root_domain *rd)
{
    root_domain *old_rd = nullptr;
    {
        rq_lock_irqsave_guard g(rq);
        if (rq->rd) {
            old_rd = rq->rd;
            // The test reads the old domain's mask. A queue that was not online there has no class
            // state to withdraw.
            if (cpumask_test_cpu(unsigned(cpu_of(rq)), &old_rd->online))
                set_rq_offline(rq);
            cpumask_clear_cpu(unsigned(cpu_of(rq)), &old_rd->span);
            // The old domain is freed below, outside the lock, if this was its last queue;
            // the default one is static and never freed.
            if (!atomic_dec_and_test(&old_rd->refcount) || old_rd == &def_root_domain)
                old_rd = nullptr;
        }
        // The reference is taken before the pointer is stored, so the count covers every run queue
        // whose rd points here. It is also what tells __free_domain_allocs() that the build
        // succeeded.
        atomic_inc(&rd->refcount);
        rq->rd = rd;
        cpumask_set_cpu(unsigned(cpu_of(rq)), &rd->span);
        // An inactive CPU joins the span but stays offline in the new domain.
        if (cpumask_test_cpu(unsigned(cpu_of(rq)), cpu_active_mask))
            set_rq_online(rq);
        if (dl_server(&rq->fair_server))
            __dl_server_attach_root(&rq->fair_server, rq);
    }
    // old_rd is non-null only when this queue held the last reference to a built domain. The free
    // waits for a grace period because lockless readers may still hold the old pointer.
    if (old_rd)
        call_rcu(&old_rd->rcu, free_rootdomain);
}

void set_cpus_allowed_common(task_struct *p, affinity_context *ctx)
{
    // Migrate-disable and migrate-enable only redirect cpus_ptr. cpus_mask and nr_cpus_allowed
    // keep the task's real affinity, so it is still there when the pointer is switched back.
    if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
        p->cpus_ptr = ctx->new_mask;
        return;
    }
    cpumask_copy(&p->cpus_mask, ctx->new_mask);
    // Kept equal to the number of bits in cpus_mask, so both must change together.
    p->nr_cpus_allowed = cpumask_weight(ctx->new_mask);
    // The masks are exchanged, not copied: the task takes over the caller's user mask, and the
    // previous one goes back through ctx->user_mask, so neither pointer is lost.
    if (ctx->flags & SCA_USER) {
        cpumask *old = p->user_cpus_ptr;
        p->user_cpus_ptr = ctx->user_mask;
        ctx->user_mask = old;
    }
}

// ---- scheduling domains ---------------------------------------------------------------------

static DEFINE_MUTEX(sched_domains_mutex);
void sched_domains_mutex_lock() { mutex_lock(&sched_domains_mutex); }
void sched_domains_mutex_unlock() { mutex_unlock(&sched_domains_mutex); }

constinit bool sched_debug_verbose = false;
// A negative value means no request, in which case set_domain_attribute() leaves the flags alone
// unless a partition brings its own level.
constinit int default_relax_domain_level = -1;
static constinit int sched_domain_level_max = 0;
static constinit bool sched_smp_initialized = false;

static int setup_sched_verbose(char *)
{
    sched_debug_verbose = true;
    return 0;
}
early_param("sched_verbose", setup_sched_verbose);

static int setup_relax_domain_level(char *str)
{
    int val;
    if (kstrtoint(str, 0, &val))
        pr_warn("Unable to set relax_domain_level\n");
    else
        default_relax_domain_level = val;
    return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

// Every CPU takes part in domain balancing: none is isolated from it.
static const cpumask *housekeeping_domain_mask() { return cpu_possible_mask; }

// The topology of this one-processor machine never changes after boot.
static int arch_update_cpu_topology() { return 0; }
// Every CPU reports the same capacity, so the capacity list gets a single entry and
// asym_cpu_capacity_classify() returns 0 for every span.
static unsigned long arch_scale_cpu_capacity(int) { return SCHED_CAPACITY_SCALE; }

static const cpumask *tl_pkg_mask(int) { return cpu_online_mask; }

// An entry with a null mask ends the table; each walk over the levels stops there. Levels are
// ordered from the lowest up, and each entry's data holds the build storage for its level.
static constinit sched_domain_topology_level default_topology[] = {
    {tl_pkg_mask, nullptr, {}, "PKG"},
    {nullptr, nullptr, {}, nullptr},
};
constinit sched_domain_topology_level *sched_domain_topology = default_topology;

void set_sched_topology(sched_domain_topology_level *tl)
{
    // Once the domains are marked initialised the table can no longer be swapped. Later rebuilds
    // allocate and free through the per-level storage inside this table.
    if (WARN_ON_ONCE(sched_smp_initialized))
        return;
    sched_domain_topology = tl;
}

static DEFINE_STATIC_KEY_FALSE(sched_asym_cpucapacity);
static DEFINE_STATIC_KEY_FALSE(sched_cluster_active);

// The distinct CPU capacities and the CPUs of each.
struct asym_cap_data {
    list_head link;
    unsigned long capacity;
    cpumask cpus;
};
static constinit list_head asym_cap_list = LIST_HEAD_INIT(asym_cap_list);

// Files the CPU under its capacity, creating the entry on first sight. If that allocation fails,
// the CPU is left out of the list and takes no part in the asymmetry classification.
static void asym_cpu_capacity_update_data(int cpu)
{
    unsigned long capacity = arch_scale_cpu_capacity(cpu);
    asym_cap_data *entry = nullptr;
    for (auto *e : list_entries(&asym_cap_list, &asym_cap_data::link))
        if (e->capacity == capacity) {
            entry = e;
            break;
        }
    if (!entry) {
        entry = static_cast<asym_cap_data *>(kzalloc(sizeof(*entry), GFP_KERNEL));
        if (WARN_ONCE(!entry, "Failed to allocate memory for asymmetry data\n"))
            return;
        entry->capacity = capacity;
        list_add(&entry->link, &asym_cap_list);
    }
    cpumask_set_cpu(unsigned(cpu), &entry->cpus);
}

// Rebuilds the list in three passes: empty every mask, file each possible CPU again, then drop the
// entries no CPU uses any more. Entries that are still needed are reused. Returns the number of
// distinct capacities.
int asym_cpu_capacity_scan()
{
    for (auto *e : list_entries(&asym_cap_list, &asym_cap_data::link))
        cpumask_clear(&e->cpus);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpumask_test_cpu(cpu, cpu_possible_mask) && cpumask_test_cpu(cpu, housekeeping_domain_mask()))
            asym_cpu_capacity_update_data(int(cpu));
    int n = 0;
    list_head *pos = asym_cap_list.next;
    while (pos != &asym_cap_list) {
        auto *e = container_of(pos, asym_cap_data, link);
        // The next link is read before the entry may be freed, because the link lives inside the
        // entry.
        pos = pos->next;
        if (cpumask_empty(&e->cpus)) {
            list_del(&e->link);
            kfree(e);
        } else {
            n++;
        }
    }
    return n;
}

// Asymmetry flags of a span: none when it holds one capacity; SD_ASYM_CPUCAPACITY when it
// holds several, with SD_ASYM_CPUCAPACITY_FULL when those are every capacity of the map.
static int asym_cpu_capacity_classify(const cpumask *sd_span, const cpumask *cpu_map)
{
    // With capacities 512, 768 and 1024 in the map, a span holding only the first two gives count
    // 2 and miss 1, hence SD_ASYM_CPUCAPACITY alone. A span holding all three gives miss 0 and
    // both flags. A capacity found in neither span nor map counts for nothing.
    int count = 0, miss = 0;
    for (auto *e : list_entries(&asym_cap_list, &asym_cap_data::link)) {
        if (cpumask_intersects(sd_span, &e->cpus))
            count++;
        else if (cpumask_intersects(cpu_map, &e->cpus))
            miss++;
    }
    if (count < 2)
        return 0;
    if (miss)
        return SD_ASYM_CPUCAPACITY;
    return SD_ASYM_CPUCAPACITY | SD_ASYM_CPUCAPACITY_FULL;
}

// The first CPU of the balance mask stands for the whole group. init_sched_groups_capacity()
// relies on this to let exactly one CPU fill in the shared capacity record.
int group_balance_cpu(sched_group *sg) { return int(cpumask_first(group_balance_mask(sg))); }

// Walks CPU 0's chain from the lowest level up. If several bits are passed, the first level with
// at least one of them matches.
sched_domain *lowest_flag_domain(int flag)
{
    for (sched_domain *sd = cpu_rq(0)->sd; sd; sd = sd->parent)
        if (sd->flags & flag)
            return sd;
    return nullptr;
}

// The architecture ranks CPUs for asymmetric packing: the lower the number, the more preferred.
int arch_asym_cpu_priority(int cpu) { return -cpu; }

// The two priorities serve only to skip the work when nothing changed; the choice itself asks
// arch_asym_cpu_priority() again for every CPU of the group.
void sched_update_asym_prefer_cpu(int cpu, int old_prio, int new_prio)
{
    if (old_prio == new_prio)
        return;
    for (sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent) {
        if (!(sd->flags & SD_ASYM_PACKING))
            continue;
        sched_group *sg = sd->groups;
        do {
            if (cpumask_test_cpu(unsigned(cpu), sched_group_span(sg))) {
                // The search starts from the current choice and replaces it only on a strictly
                // higher priority, so a tie keeps the present CPU. For a group of CPUs 2 and 3 the
                // priorities are -2 and -3, so CPU 2 wins.
                int best = sg->asym_prefer_cpu;
                for (unsigned i = 0; i < nr_cpu_ids; i++)
                    if (cpumask_test_cpu(i, sched_group_span(sg)) &&
                        arch_asym_cpu_priority(int(i)) > arch_asym_cpu_priority(best))
                        best = int(i);
                // Readers look at this field without a lock, so it is stored in one piece.
                WRITE_ONCE(sg->asym_prefer_cpu, best);
            }
            sg = sg->next;
        } while (sg != sd->groups);
    }
}

// The domain sysctl directory would be rebuilt for dirty CPUs; there is no debug file system
// to hold it, so only the marks are kept.
constinit cpumask sd_sysctl_cpus = {};
void dirty_sched_domain_sysctl(int cpu) { cpumask_set_cpu(unsigned(cpu), &sd_sysctl_cpus); }
void update_sched_domain_debugfs()
{
    if (!sched_debug_verbose)
        return;
    // No debug file system holds the "cpu%d" and "domain%d" entries: a changed CPU's domains
    // have nothing to rename, so it is only marked clean.
    cpumask_clear(&sd_sysctl_cpus);
}

// Drops one reference on each group of the ring, matching the one get_group() took for this
// domain. Groups are shared by the domains of several CPUs, so the memory goes only with the last
// user.
static void free_sched_groups(sched_group *sg, bool free)
{
    if (!sg)
        return;
    sched_group *first = sg;
    do {
        // The next pointer is saved before the group may be freed. The capacity record is released
        // first because it is reached through the group. The loop end compares only the address of
        // the first group and does not read it.
        sched_group *tmp = sg->next;
        if (free && atomic_dec_and_test(&sg->sgc->ref))
            kfree(sg->sgc);
        if (atomic_dec_and_test(&sg->ref))
            kfree(sg);
        sg = tmp;
    } while (sg != first);
}

// Frees a single domain at once, with no grace period. Callers must either hold one that was never
// published or already be past the grace period.
void destroy_sched_domain(sched_domain *sd)
{
    free_sched_groups(sd->groups, true);
    if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
        kfree(sd->shared);
    kfree(sd);
}

static void destroy_sched_domains_rcu(rcu_head *rcu)
{
    sched_domain *sd = container_of(rcu, sched_domain, rcu);
    while (sd) {
        sched_domain *parent = sd->parent;
        destroy_sched_domain(sd);
        sd = parent;
    }
}

// Queues one callback on the lowest domain, which then frees the whole chain upwards. Null is
// accepted, as for a CPU that had no domains.
void destroy_sched_domains(sched_domain *sd)
{
    if (sd)
        call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

// A domain is worth keeping only if it has more than one CPU and either balances between several
// groups or carries SD_WAKE_AFFINE, which needs no second group.
bool sd_degenerate(sched_domain *sd)
{
    if (cpumask_weight(sched_domain_span(sd)) == 1)
        return true;
    // Flags that balance between groups mean something only with several groups.
    if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
        return false;
    if (sd->flags & SD_WAKE_AFFINE)
        return false;
    return true;
}

// Decides whether the parent can go without losing anything: it is degenerate itself, or it has
// the same span and no flag that the child lacks.
bool sd_parent_degenerate(sched_domain *sd, sched_domain *parent)
{
    if (sd_degenerate(parent))
        return true;
    if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return false;
    // A parent with one group has nothing to balance between, so its group flags are ignored
    // before the comparison.
    int pflags = parent->flags;
    if (parent->groups == parent->groups->next)
        pflags &= ~SD_DEGENERATE_GROUPS_MASK;
    // True when the parent's remaining flags are a subset of the child's. With child flags 0110,
    // parent flags 0010 leave nothing over and the parent is redundant; parent flags 1010 leave
    // 1000, so it stays.
    return !(~sd->flags & pflags);
}

// ---- verbose listing ------------------------------------------------------------------------

// Flags that, set on a level, must also be set on the level below (sharing nests upwards),
// or on the level above (NUMA and asymmetric capacity widen upwards).
constexpr int SDF_SHARED_CHILD_FLAGS = SD_SHARE_CPUCAPACITY | SD_CLUSTER | SD_SHARE_LLC | SD_ASYM_PACKING;
constexpr int SDF_SHARED_PARENT_FLAGS = SD_NUMA | SD_ASYM_CPUCAPACITY;
// The position in this array is the bit number of the flag, because the listing pairs entry n with
// 1 << n. The order must follow the SD_ values.
static constexpr const char *sd_flag_names[] = {
    "SD_BALANCE_NEWIDLE", "SD_BALANCE_EXEC", "SD_BALANCE_FORK", "SD_BALANCE_WAKE", "SD_WAKE_AFFINE",
    "SD_ASYM_CPUCAPACITY", "SD_ASYM_CPUCAPACITY_FULL", "SD_SHARE_CPUCAPACITY", "SD_CLUSTER", "SD_SHARE_LLC",
    "SD_SERIALIZE", "SD_ASYM_PACKING", "SD_PREFER_SIBLING", "SD_OVERLAP", "SD_NUMA",
};

// Prints one level and checks its consistency as it goes. groupmask is scratch space from the
// caller that collects the CPUs of the groups seen so far. Problems are only reported, never
// repaired.
static int sched_domain_debug_one(sched_domain *sd, int cpu, int level, cpumask *groupmask)
{
    sched_group *group = sd->groups;
    const int nbits = int(8 * sizeof(cpumask::bits)); // every bit a mask can hold
    cpumask_clear(groupmask);
    printk(KERN_DEBUG "%*s domain-%d: ", level, "", level);
    printk(KERN_CONT "span=%*pbl level=%s\n", nbits, &sched_domain_span(sd)->bits, sd->name);
    if (!cpumask_test_cpu(unsigned(cpu), sched_domain_span(sd)))
        printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
    if (group && !cpumask_test_cpu(unsigned(cpu), sched_group_span(group)))
        printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);
    for (unsigned bit = 0; bit < sizeof(sd_flag_names) / sizeof(sd_flag_names[0]); bit++) {
        int flag = 1 << bit;
        if (!(sd->flags & flag))
            continue;
        if ((flag & SDF_SHARED_CHILD_FLAGS) && sd->child && !(sd->child->flags & flag))
            printk(KERN_ERR "ERROR: flag %s set here but not in child\n", sd_flag_names[bit]);
        if ((flag & SDF_SHARED_PARENT_FLAGS) && sd->parent && !(sd->parent->flags & flag))
            printk(KERN_ERR "ERROR: flag %s set here but not in parent\n", sd_flag_names[bit]);
    }
    printk(KERN_DEBUG "%*s groups:", level + 1, "");
    do {
        if (!group) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: group is NULL\n");
            break;
        }
        if (cpumask_empty(sched_group_span(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: empty group\n");
            break;
        }
        // Without SD_OVERLAP the groups must be disjoint. Groups {0,1} and {1,2} would stop the
        // walk at the second, since CPU 1 is already in groupmask.
        if (!(sd->flags & SD_OVERLAP) && cpumask_intersects(groupmask, sched_group_span(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: repeated CPUs\n");
            break;
        }
        cpumask_or(groupmask, groupmask, sched_group_span(group));
        printk(KERN_CONT " %d:{ span=%*pbl", group_balance_cpu(group), nbits, &sched_group_span(group)->bits);
        if ((sd->flags & SD_OVERLAP) && !cpumask_equal(group_balance_mask(group), sched_group_span(group)))
            printk(KERN_CONT " mask=%*pbl", nbits, &group_balance_mask(group)->bits);
        if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
            printk(KERN_CONT " cap=%lu", group->sgc->capacity);
        // The first group in the ring is the one that holds this CPU, so it must cover exactly
        // what the child domain covers.
        if (group == sd->groups && sd->child && !cpumask_equal(sched_domain_span(sd->child), sched_group_span(group))) {
            printk(KERN_CONT "\n");
            printk(KERN_ERR "ERROR: domain->groups does not match domain->child\n");
        }
        printk(KERN_CONT " }");
        group = group->next;
    } while (group != sd->groups);
    printk(KERN_CONT "\n");
    // Taken together the groups must make up the whole span. This also fires when the walk above
    // stopped early and left CPUs uncollected.
    if (!cpumask_equal(sched_domain_span(sd), groupmask))
        printk(KERN_ERR "ERROR: groups don't span domain->span\n");
    if (sd->parent && !cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)))
        printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
    return 0;
}

static void sched_domain_debug(sched_domain *sd, int cpu)
{
    if (!sched_debug_verbose)
        return;
    if (!sd) {
        printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
        return;
    }
    printk(KERN_DEBUG "CPU%d attaching sched-domain(s):\n", cpu);
    cpumask groupmask;
    for (int level = 0; sd; level++, sd = sd->parent)
        if (sched_domain_debug_one(sd, cpu, level, &groupmask))
            break;
}

// ---- attaching ------------------------------------------------------------------------------

static void set_group_flags(sched_group *groups, int flags)
{
    sched_group *sg = groups;
    do {
        sg->flags = flags;
        sg = sg->next;
    } while (sg != groups);
}

// Trims the new chain, moves the run queue to its root domain, publishes the chain and retires the
// old one. A null sd takes the CPU out of load balancing. For a one-CPU partition the only level
// has weight 1, is dropped as degenerate, and rq->sd becomes null.
void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu)
{
    rq *rq = cpu_rq(cpu);
    // Remove the parents that add nothing.
    for (sched_domain *tmp = sd; tmp;) {
        sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (!sd_parent_degenerate(tmp, parent)) {
            tmp = parent;
            continue;
        }
        // Unlinks the parent and leaves tmp in place, so the next round compares tmp with its new
        // parent. Several redundant levels in a row are removed this way.
        tmp->parent = parent->parent;
        if (parent->parent) {
            parent->parent->child = tmp;
            // A group's flags describe the child level it was built from. With that level gone,
            // the groups above must carry the flags of the level that now sits below them.
            set_group_flags(parent->parent->groups, tmp->flags);
        }
        // The prefer-sibling hint of a removed level holds for the level below.
        if (parent->flags & SD_PREFER_SIBLING)
            tmp->flags |= SD_PREFER_SIBLING;
        if (parent->shared) {
            if (!WARN_ON_ONCE(tmp->shared)) {
                tmp->shared = parent->shared;
                // The pointer is cleared so that destroying the parent does not drop the reference
                // that now belongs to tmp.
                parent->shared = nullptr;
            }
        }
        // No grace period is needed: this chain has not been published to any reader yet.
        destroy_sched_domain(parent);
    }
    // The lowest level is tested last, after the loop has pruned everything above it. Its parent,
    // if any, becomes the new bottom, with no child and no child flags in its groups.
    if (sd && sd_degenerate(sd)) {
        sched_domain *tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp);
        if (sd) {
            sd->child = nullptr;
            set_group_flags(sd->groups, 0);
        }
    }
    sched_domain_debug(sd, cpu);
    rq_attach_root(rq, rd);
    sched_domain *old = rq->sd;
    // Published only when the chain is complete and trimmed, since readers may follow it straight
    // away. The old chain was read just before and is freed after a grace period.
    rcu_assign_pointer(rq->sd, sd);
    dirty_sched_domain_sysctl(cpu);
    destroy_sched_domains(old);
}

// ---- building -------------------------------------------------------------------------------

struct s_data {
    sched_domain **sd; // each CPU's lowest domain
    root_domain *rd;
};

// Frees whatever is still in the build storage: everything after a failed build, or just the
// unclaimed records after a good one. It copes with a half-finished __sdt_alloc(), since missing
// arrays and empty slots are null.
static void __sdt_free(const cpumask *cpu_map)
{
    for (sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++) {
        sd_data *sdd = &tl->data;
        for (unsigned j = 0; j < nr_cpu_ids; j++) {
            if (!cpumask_test_cpu(j, cpu_map))
                continue;
            if (sdd->sd && sdd->sd[j])
                kfree(sdd->sd[j]);
            if (sdd->sds)
                kfree(sdd->sds[j]);
            if (sdd->sg)
                kfree(sdd->sg[j]);
            if (sdd->sgc)
                kfree(sdd->sgc[j]);
        }
        kfree(sdd->sd);
        kfree(sdd->sds);
        kfree(sdd->sg);
        kfree(sdd->sgc);
        *sdd = {};
    }
}

// Allocates for each level and each CPU of the map one domain, shared record, group and capacity
// record. On failure it returns at once and leaves the partial result for __sdt_free().
static int __sdt_alloc(const cpumask *cpu_map)
{
    for (sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++) {
        sd_data *sdd = &tl->data;
        sdd->sd = static_cast<sched_domain **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
        sdd->sds = static_cast<sched_domain_shared **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
        sdd->sg = static_cast<sched_group **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
        sdd->sgc = static_cast<sched_group_capacity **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
        if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
            return -ENOMEM;
        for (unsigned j = 0; j < nr_cpu_ids; j++) {
            if (!cpumask_test_cpu(j, cpu_map))
                continue;
            sdd->sd[j] = static_cast<sched_domain *>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
            sdd->sds[j] = static_cast<sched_domain_shared *>(kzalloc(sizeof(sched_domain_shared), GFP_KERNEL));
            sdd->sg[j] = static_cast<sched_group *>(kzalloc(sizeof(sched_group), GFP_KERNEL));
            sdd->sgc[j] = static_cast<sched_group_capacity *>(kzalloc(sizeof(sched_group_capacity), GFP_KERNEL));
            if (!sdd->sd[j] || !sdd->sds[j] || !sdd->sg[j] || !sdd->sgc[j])
                return -ENOMEM;
            // A group begins as a ring of one, so a walk over the ring ends even before it is
            // linked to others.
            sdd->sg[j]->next = sdd->sg[j];
        }
    }
    return 0;
}

static void __free_domain_allocs(s_data *d, const cpumask *cpu_map)
{
    kfree(d->sd);
    // A zero count means no run queue was attached, so no reader can have seen the domain and it
    // is freed directly. After a successful build each attached CPU holds a reference and the
    // domain is left alone.
    if (d->rd && !atomic_read(&d->rd->refcount))
        free_rootdomain(&d->rd->rcu);
    __sdt_free(cpu_map);
}

// Clears the descriptor first so that the caller can pass it to __free_domain_allocs() no matter
// which allocation failed. Nothing is undone here.
static int __visit_domain_allocation_hell(s_data *d, const cpumask *cpu_map)
{
    *d = {};
    if (__sdt_alloc(cpu_map))
        return -ENOMEM;
    d->sd = static_cast<sched_domain **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
    if (!d->sd)
        return -ENOMEM;
    d->rd = alloc_rootdomain();
    if (!d->rd)
        return -ENOMEM;
    return 0;
}

// A domain that was linked into the chain keeps its records: they leave the build storage.
static void claim_allocations(int cpu, sched_domain_topology_level *tl, sched_domain *sd)
{
    sd_data *sdd = &tl->data;
    WARN_ON_ONCE(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    // A zero count means no domain refers to this record, so it stays behind for __sdt_free().
    // With a child span of CPUs 2 and 3, both use the group of CPU 2, and the group of CPU 3 is
    // left over.
    if (atomic_read(&sdd->sds[cpu]->ref))
        sdd->sds[cpu] = nullptr;
    if (atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgc[cpu]->ref))
        sdd->sgc[cpu] = nullptr;
}

static sched_domain *sd_init(sched_domain_topology_level *tl, const cpumask *cpu_map, sched_domain *child, int cpu)
{
    sd_data *sdd = &tl->data;
    sched_domain *sd = sdd->sd[cpu];
    int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
    if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
        sd_flags &= TOPOLOGY_SD_FLAGS;
    cpumask span;
    // The span is limited to the partition, so a domain never reaches a CPU outside cpu_map even
    // when the topology level does.
    cpumask_and(&span, cpu_map, tl->mask(cpu));
    unsigned sd_weight = cpumask_weight(&span);
    *sd = {};
    // The balance intervals scale with the span: 8 CPUs give a minimum of 8 and a maximum of 16.
    sd->min_interval = sd_weight;
    sd->max_interval = 2 * sd_weight;
    sd->busy_factor = 16;
    sd->imbalance_pct = 117;
    sd->cache_nice_tries = 1;
    sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | SD_PREFER_SIBLING | sd_flags;
    sd->last_balance = jiffies;
    sd->balance_interval = sd_weight;
    sd->newidle_call = 512;
    sd->newidle_success = 256;
    sd->newidle_ratio = 512;
    sd->newidle_stamp = sched_clock_cpu(cpu);
    sd->max_newidle_lb_cost = 0;
    sd->last_decay_max_lb_cost = jiffies;
    sd->child = child;
    sd->name = tl->name;
    cpumask_copy(&sd->span, &span);
    sd->span_weight = sd_weight;
    // Needs the span just copied and the capacity list filled by asym_cpu_capacity_scan()
    // beforehand; with an empty list no asymmetry would be seen.
    sd->flags |= asym_cpu_capacity_classify(&sd->span, cpu_map);
    WARN_ONCE((sd->flags & (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY)) == (SD_SHARE_CPUCAPACITY | SD_ASYM_CPUCAPACITY),
              "CPU capacity asymmetry not supported on SMT\n");
    if (sd->flags & SD_SHARE_CPUCAPACITY) {
        sd->imbalance_pct = 110;
        sd->cache_nice_tries = 0;
    }
    return sd;
}

static void set_domain_attribute(sched_domain *sd, sched_domain_attr *attr)
{
    // The partition's own level wins when it is zero or more; otherwise the boot default applies.
    // With a request of 1, level 0 keeps its flags, while level 1 and above lose wake and new-idle
    // balancing.
    int request = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level : default_relax_domain_level;
    if (request < 0)
        return;
    if (sd->level >= request)
        sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

static sched_domain *build_sched_domain(sched_domain_topology_level *tl, const cpumask *cpu_map,
                                        sched_domain_attr *attr, sched_domain *child, int cpu)
{
    sched_domain *sd = sd_init(tl, cpu_map, child, cpu);
    if (child) {
        // The lowest domain keeps level 0 from the clearing in sd_init().
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
            pr_err("BUG: arch topology borken\n");
            pr_err("     the %s domain not a subset of the %s domain\n", child->name, sd->name);
            // Widens the span to include the child, so that the rule that a parent covers its
            // child holds even with an inconsistent topology table.
            cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
        }
    }
    // Comes after the level is set, because the request is compared with it.
    set_domain_attribute(sd, attr);
    return sd;
}

// The group of a domain that starts at a CPU: the CPU's child domain's span, or the CPU alone
// at the lowest level; its record and capacity are the first CPU's.
static sched_group *get_group(int cpu, sd_data *sdd)
{
    sched_domain *sd = sdd->sd[cpu];
    sched_domain *child = sd->child;
    // Each CPU of a child span is mapped to the first one, so they all end up with the same group.
    // For a child span of 2 and 3, asking for CPU 3 returns the record of CPU 2.
    if (child)
        cpu = int(cpumask_first(sched_domain_span(child)));
    sched_group *sg = sdd->sg[cpu];
    sg->sgc = sdd->sgc[cpu];
    bool already_visited = atomic_inc_return(&sg->ref) > 1;
    // The increment inside the check is the reference on the capacity record, so it must stay even
    // if the warning goes. Both counts rise together, and a mismatch means a group was paired with
    // the wrong record.
    WARN_ON(already_visited != (atomic_inc_return(&sg->sgc->ref) > 1));
    if (already_visited)
        return sg;
    // Only the first visitor fills the group in; later ones just add a reference. Without a child
    // the group is the single CPU.
    if (child) {
        cpumask_copy(sched_group_span(sg), sched_domain_span(child));
        cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
        sg->flags = child->flags;
    } else {
        cpumask_clear(sched_group_span(sg));
        cpumask_set_cpu(unsigned(cpu), sched_group_span(sg));
        cpumask_set_cpu(unsigned(cpu), group_balance_mask(sg));
    }
    // A provisional value that assumes full capacity for each CPU. init_sched_groups_capacity()
    // replaces it with the sum of the real ones.
    sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
    sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
    sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
    return sg;
}

// One group per child span, linked in a ring that starts at the group holding the CPU.
static void build_sched_groups(sched_domain *sd, int cpu, sd_data *sdd)
{
    sched_group *first = nullptr, *last = nullptr;
    cpumask covered;
    cpumask_clear(&covered);
    // Starts at the CPU itself and wraps around, which puts its own group first. The cyclic order
    // is the same for every CPU: with four single-CPU groups CPU 0 links 0,1,2,3 and CPU 2 links
    // 2,3,0,1. That matters because the group records are shared and relinked each time.
    for (unsigned i = unsigned(cpu), n = 0; n < nr_cpu_ids; n++, i = (i + 1) % nr_cpu_ids) {
        if (!cpumask_test_cpu(i, sched_domain_span(sd)) || cpumask_test_cpu(i, &covered))
            continue;
        sched_group *sg = get_group(int(i), sdd);
        cpumask_or(&covered, &covered, sched_group_span(sg));
        sched_group_ring_add(first, last, sg);
    }
    sd->groups = first;
}

static void init_sched_groups_capacity(int cpu, sched_domain *sd)
{
    sched_group *sg = sd->groups;
    do {
        sg->group_weight = cpumask_weight(sched_group_span(sg));
        sg->cores = sg->group_weight;
        sg->asym_prefer_cpu = int(cpumask_first(sched_group_span(sg)));
        // The capacity record is shared by all CPUs of the group, so only its balance CPU writes
        // it. Members of 1024 and 512 give capacity 1536, minimum 512 and maximum 1024.
        if (cpu == group_balance_cpu(sg)) {
            // The balance CPU refreshes the group's capacity from its members' capacities.
            sg->sgc->capacity = 0;
            sg->sgc->min_capacity = ~0ul;
            sg->sgc->max_capacity = 0;
            for (unsigned i = 0; i < nr_cpu_ids; i++) {
                if (!cpumask_test_cpu(i, sched_group_span(sg)))
                    continue;
                unsigned long c = cpu_rq(int(i))->cpu_capacity;
                sg->sgc->capacity += c;
                if (c < sg->sgc->min_capacity)
                    sg->sgc->min_capacity = c;
                if (c > sg->sgc->max_capacity)
                    sg->sgc->max_capacity = c;
            }
        }
        sg = sg->next;
    } while (sg != sd->groups);
}

// Builds the domains for one partition in separate passes over its CPUs: domains, groups,
// capacities, then attachment. Each pass needs the previous one finished for all CPUs. The build
// storage is shared through the topology table, so two builds must not overlap. The map must
// contain CPU 0.
int build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr)
{
    if (WARN_ON(!cpumask_test_cpu(0, cpu_map)))
        return -ENOMEM;
    s_data d;
    int ret = -ENOMEM;
    bool has_asym = false, has_cluster = false;
    if (__visit_domain_allocation_hell(&d, cpu_map))
        goto error;

    for (unsigned i = 0; i < nr_cpu_ids; i++) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        sched_domain *sd = nullptr;
        // Goes from the lowest level up, each domain becoming the child of the next. It stops once
        // a span covers the whole partition, as a higher level could not add a CPU.
        for (sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++) {
            sd = build_sched_domain(tl, cpu_map, attr, sd, int(i));
            has_asym |= (sd->flags & SD_ASYM_CPUCAPACITY) != 0;
            if (tl == sched_domain_topology)
                d.sd[i] = sd;
            if (cpumask_equal(cpu_map, sched_domain_span(sd)))
                break;
        }
    }

    // Groups, and the shared data of the highest level sharing a cache.
    for (unsigned i = 0; i < nr_cpu_ids; i++) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        sched_domain_topology_level *tl = sched_domain_topology;
        sched_domain *llc = nullptr;
        // The chain and the topology table are walked in step, since every chain starts at the
        // first level and skips none. Groups are formed only now because get_group() looks at the
        // domains of other CPUs in the span.
        for (sched_domain *sd = d.sd[i]; sd; sd = sd->parent, tl++) {
            build_sched_groups(sd, int(i), &tl->data);
            if (sd->flags & SD_SHARE_LLC)
                llc = sd;
        }
        if (llc) {
            // The level's shared record belongs to the first CPU of its span.
            tl = sched_domain_topology;
            for (sched_domain *sd = d.sd[i]; sd != llc; sd = sd->parent)
                tl++;
            // All CPUs under the same cache take the record of the first one and add a reference
            // each, so it is freed with the last of their domains. The busy count starts as if
            // every CPU were busy.
            llc->shared = tl->data.sds[cpumask_first(sched_domain_span(llc))];
            atomic_inc(&llc->shared->ref);
            atomic_set(&llc->shared->nr_busy_cpus, int(llc->span_weight));
        }
    }

    // Capacities, and the build records the domains took.
    for (unsigned i = 0; i < nr_cpu_ids; i++) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        sched_domain_topology_level *tl = sched_domain_topology;
        for (sched_domain *sd = d.sd[i]; sd; sd = sd->parent, tl++) {
            init_sched_groups_capacity(int(i), sd);
            has_cluster |= (sd->flags & SD_CLUSTER) != 0;
            // Must wait until all groups are built: the reference counts decide what is claimed,
            // and a CPU later in the map may still refer to this one's records.
            claim_allocations(int(i), tl, sd);
        }
    }

    {
        rcu_read_guard g;
        for (unsigned i = 0; i < nr_cpu_ids; i++)
            if (cpumask_test_cpu(i, cpu_map))
                cpu_attach_domain(d.sd[i], d.rd, int(i));
    }
    // The key counts partitions with mixed capacities, so it is raised once per build and not once
    // per CPU.
    if (has_asym)
        static_branch_inc(&sched_asym_cpucapacity);
    if (has_cluster)
        static_branch_inc(&sched_cluster_active);
    if (sched_debug_verbose)
        pr_info("root domain span: %*pbl\n", int(nr_cpu_ids), &cpu_map->bits);
    ret = 0;
error:
    // Success comes through here too. By then the records in use have been claimed and the root
    // domain has references, so only leftovers are freed.
    __free_domain_allocs(&d, cpu_map);
    return ret;
}

// ---- partitions -----------------------------------------------------------------------------

constinit cpumask *doms_cur = nullptr;
constinit int ndoms_cur = 0;
constinit sched_domain_attr *dattr_cur = nullptr;
// The partition used when no array can be allocated.
static constinit cpumask fallback_doms = {};

cpumask *alloc_sched_domains(unsigned int ndoms)
{
    if (ndoms >= (1u << 30))
        return nullptr;
    return static_cast<cpumask *>(kmalloc_array(ndoms, sizeof(cpumask), GFP_KERNEL));
}

void free_sched_domains(cpumask *doms, unsigned int) { kfree(doms); }

// A missing array stands for level -1 in each partition, so null compares equal to an entry that
// holds -1 and no needless rebuild follows.
bool dattrs_equal(sched_domain_attr *cur, int idx_cur, sched_domain_attr *newa, int idx_new)
{
    if (!newa && !cur)
        return true;
    constexpr sched_domain_attr none = {-1};
    const sched_domain_attr *a = cur ? cur + idx_cur : &none;
    const sched_domain_attr *b = newa ? newa + idx_new : &none;
    return a->relax_domain_level == b->relax_domain_level;
}

int sched_init_domains(const cpumask *cpu_map)
{
    cpumask_clear(&fallback_doms);
    arch_update_cpu_topology();
    // Has to come before the build, which reads the capacity list to set the asymmetry flags.
    asym_cpu_capacity_scan();
    ndoms_cur = 1;
    doms_cur = alloc_sched_domains(1);
    // The static mask keeps the boot going without memory. partition_sched_domains_locked()
    // recognises it by address and does not free it.
    if (!doms_cur)
        doms_cur = &fallback_doms;
    cpumask_and(doms_cur, cpu_map, housekeeping_domain_mask());
    dattr_cur = nullptr;
    return build_sched_domains(doms_cur, nullptr);
}

// Replaces the current partitions, leaving those with equal span and attributes untouched. The
// mutex must be held. The function takes over doms_new and dattr_new, which must come from the
// allocator because the next call frees them. A null doms_new asks for one partition of all active
// CPUs.
void partition_sched_domains_locked(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new)
{
    bool new_topology = arch_update_cpu_topology() != 0;
    if (new_topology)
        asym_cpu_capacity_scan();

    int n;
    if (!doms_new) {
        WARN_ON_ONCE(dattr_new);
        n = 0;
        doms_new = alloc_sched_domains(1);
        if (doms_new) {
            n = 1;
            cpumask_and(doms_new, cpu_active_mask, housekeeping_domain_mask());
        }
        ndoms_new = n;
    } else {
        n = ndoms_new;
    }

    // Tear down the partitions that are not kept.
    for (int i = 0; i < ndoms_cur; i++) {
        bool kept = false;
        // Going from {0-3} to {0-1}, nothing matches, so all four CPUs are detached first and then
        // {0-1} is built; CPUs 2 and 3 stay in the default root domain without domains. A changed
        // topology skips the comparison and rebuilds everything.
        for (int j = 0; j < n && !new_topology && !kept; j++)
            kept = cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j);
        if (kept)
            continue;
        if (static_key_enabled(&sched_asym_cpucapacity))
            static_branch_dec(&sched_asym_cpucapacity);
        rcu_read_guard g;
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (cpumask_test_cpu(cpu, &doms_cur[i]))
                cpu_attach_domain(nullptr, &def_root_domain, int(cpu));
    }

    n = ndoms_cur;
    if (!doms_new) {
        // Every old partition was already torn down, because n was 0 above. It must be 0 here as
        // well: doms_cur may be this same fallback mask, which would then match itself and never
        // be built.
        n = 0;
        doms_new = &fallback_doms;
        cpumask_and(doms_new, cpu_active_mask, housekeeping_domain_mask());
        ndoms_new = 1;
    }

    // Build the partitions that are new.
    for (int i = 0; i < ndoms_new; i++) {
        bool have = false;
        for (int j = 0; j < n && !new_topology && !have; j++)
            have = cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
        if (!have)
            build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
    }

    // The old masks are freed only now because both comparisons above read them.
    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, unsigned(ndoms_cur));
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    update_sched_domain_debugfs();
}

void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new)
{
    sched_domains_mutex_lock();
    partition_sched_domains_locked(ndoms_new, doms_new, dattr_new);
    sched_domains_mutex_unlock();
}

// From here on set_sched_topology() refuses a new table.
void sched_domains_mark_smp_initialized() { sched_smp_initialized = true; }
bool sched_domains_smp_initialized() { return sched_smp_initialized; }

} // namespace vorel
