// The sysctl tree and /proc/sys.  Registered tables hang in a tree of directories; every entry
// of a table has a tree node in its directory, ordered by name.  Directories are made on demand
// and go with their last registration.  Sets of other namespaces have trees of their own whose
// entries show in the common tree through links.  /proc/sys looks names up in the tree, shows
// entries as files whose reads and writes go through the entry's handler on a kernel buffer,
// and lets pollers wait for changes.
#include <vorel/completion.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/libfs_dir.h>
#include <vorel/namei.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/uio.h>

#include "internal.h"

namespace vorel {

// Registration walks a path, creating directories as it goes, and insert_header then puts a
// header's entries into the last one; /proc/sys finds them again through find_entry. Three
// counters under sysctl_lock rule a header's life: used counts running readers, nreg the
// registrations that keep it in the tree, and count keeps its memory, one for each inode. When
// nreg reaches zero, drop_sysctl_table waits for the readers, removes the entries and goes on to
// the parent. File operations pin the header with grab_header and end with sysctl_head_finish.
// Registering and unregistering may release the lock midway to allocate or wait.
extern const dentry_ops proc_sys_dentry_operations;
extern const file_ops proc_sys_file_operations;
extern const inode_ops proc_sys_inode_operations;
extern const file_ops proc_sys_dir_file_operations;
extern const inode_ops proc_sys_dir_operations;

// The table of a mount point: registered with no entries.
static const ctl_table sysctl_mount_point[1] = {};

// Protects every tree, the headers' counters and the unregistering markers.
static DEFINE_SPINLOCK(sysctl_lock);

// The top directory of the default set and of sets made by setup_sysctl_set share this row. Its
// empty name is why a printed path begins with a single "/".
static const ctl_table root_table[1] = {{.procname = "", .data = nullptr, .maxlen = 0, .mode = S_IFDIR | 0555}};

// The default set's top directory has no parent and starts with nreg and count at 1. Balanced
// registrations bring nreg back to 1, not 0, so this static object does not reach call_rcu.
static constinit sysctl_root sysctl_table_root = {
    .default_set = {
        .is_seen = nullptr,
        .dir = {
            .header = {.table = root_table, .table_size = 1, .used = 0, .count = 1, .nreg = 1,
                       .unregistering = nullptr, .table_arg = root_table, .root = &sysctl_table_root,
                       .set = &sysctl_table_root.default_set, .parent = nullptr, .node = nullptr,
                       .inodes = {}, .type = SYSCTL_TABLE_TYPE_DEFAULT, .rcu = {}},
            .root = RB_ROOT,
        },
    },
    .lookup = nullptr,
    .set_ownership = nullptr,
    .permissions = nullptr,
};

// The mark sits in the header's type, so it can be tested on a mount point's own header and on the
// directory that took it in.
static bool is_empty_dir(const ctl_table_header *head) { return head->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY; }
static void set_empty_dir(sysctl_dir *dir) { dir->header.type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY; }
static void clear_empty_dir(sysctl_dir *dir) { dir->header.type = SYSCTL_TABLE_TYPE_DEFAULT; }

void proc_sys_poll_notify(ctl_table_poll *poll)
{
    // The counter goes up before the wake-up, so a woken poller that compares it with its saved
    // value already sees the change.
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// ---- Names and paths -------------------------------------------------------------------------

// By bytes over the shorter length, then by length: a prefix sorts first.
static int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
    // For "net" and "netfilter" the first three bytes are equal, so the lengths 3 and 9 decide and
    // "net" sorts first. Insertion and search must share this order or the tree walk misses
    // entries.
    int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
    if (cmp)
        return cmp;
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// The path of a directory from the top, each level's name followed by "/".
static size_t sysctl_dir_path(const sysctl_dir *dir, char *buf, size_t size)
{
    size_t n = 0;
    // The recursion writes the parents first. For net/ipv4 the text grows from "/" to "/net/" to
    // "/net/ipv4/", and n from 1 to 5 to 10.
    if (dir->header.parent)
        n = sysctl_dir_path(dir->header.parent, buf, size);
    // snprintf returns the length it wanted, so n may pass size. From then on it is given a size
    // of zero and writes nothing more.
    int k = snprintf(buf + n, n < size ? size - n : 0, "%s/", dir->header.table[0].procname);
    return n + size_t(k);
}

// This bounds the directory path in error messages; a longer path is cut short there and nothing
// else depends on the text.
constexpr size_t PATH_TEXT = 256;

// ---- The tree, under the sysctl lock ---------------------------------------------------------

static const ctl_table *find_entry(ctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen)
{
    // Finds without pinning: *phead is set on a match and left alone otherwise. The caller must
    // call use_table before it releases the lock if it wants to keep the result.
    rbtree_node *node = dir->root.node;
    while (node) {
        ctl_node *ctl = container_of(node, ctl_node, node);
        ctl_table_header *head = ctl->header;
        // The node array and the table run in parallel, so a node's index in head->node is also
        // its entry's index in head->table. This is why a tree node needs no pointer to its entry.
        const ctl_table *entry = &head->table[ctl - head->node];
        const char *procname = entry->procname;
        int cmp = namecmp(name, namelen, procname, strlen(procname));
        if (cmp < 0) {
            node = node->left;
        } else if (cmp > 0) {
            node = node->right;
        } else {
            *phead = head;
            return entry;
        }
    }
    return nullptr;
}

static int insert_entry(ctl_table_header *head, const ctl_table *entry)
{
    // The entry's own index picks its node, so linking needs no allocation and can fail only on a
    // duplicate name.
    rbtree_node *node = &head->node[entry - head->table].node;
    rbtree_node **p = &head->parent->root.node;
    rbtree_node *parent = nullptr;
    const char *name = entry->procname;
    size_t namelen = strlen(name);
    while (*p) {
        parent = *p;
        ctl_node *parent_node = container_of(parent, ctl_node, node);
        ctl_table_header *parent_head = parent_node->header;
        const ctl_table *parent_entry = &parent_head->table[parent_node - parent_head->node];
        const char *parent_name = parent_entry->procname;
        int cmp = namecmp(name, namelen, parent_name, strlen(parent_name));
        if (cmp < 0) {
            p = &(*p)->left;
        } else if (cmp > 0) {
            p = &(*p)->right;
        } else {
            // Names are unique within a directory across all headers in it. The new node has not
            // been linked yet, so the caller has nothing to erase for this entry.
            char path[PATH_TEXT];
            sysctl_dir_path(head->parent, path, sizeof(path));
            pr_err("sysctl duplicate entry: %s%s\n", path, entry->procname);
            return -EEXIST;
        }
    }
    rb_link_node(node, parent, p);
    rb_insert_color(node, &head->parent->root);
    return 0;
}

static void erase_entry(ctl_table_header *head, const ctl_table *entry)
{
    // The node must be in the parent's tree; insert_header therefore erases just the entries it
    // had already linked when it backs out.
    rbtree_node *node = &head->node[entry - head->table].node;
    rb_erase(node, &head->parent->root);
}

static void init_header(ctl_table_header *head, sysctl_root *root, sysctl_set *set, ctl_node *node,
                        const ctl_table *table, size_t table_size)
{
    // The table is kept by pointer, not copied, so it must stay in place for as long as the header
    // is registered.
    head->table = table;
    head->table_size = int(table_size);
    head->table_arg = table;
    head->used = 0;
    head->count = 1;
    head->nreg = 1;
    head->unregistering = nullptr;
    head->root = root;
    head->set = set;
    head->parent = nullptr;
    head->node = node;
    INIT_HLIST_HEAD(&head->inodes);
    head->type = SYSCTL_TABLE_TYPE_DEFAULT;
    // Every node points back to its header, which is how a tree walk gets from a node to the
    // table. Top directories pass no nodes, since they are not listed in a parent.
    if (node)
        for (size_t i = 0; i < table_size; i++)
            node[i].header = head;
    // The mount-point table is recognised by its address, not by its size, so another table with
    // no entries stays an ordinary one.
    if (table == sysctl_mount_point)
        head->type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static void erase_header(ctl_table_header *head)
{
    for (int i = 0; i < head->table_size; i++)
        erase_entry(head, &head->table[i]);
}

static int insert_links(ctl_table_header *head);
static void put_links(ctl_table_header *header);
static void drop_sysctl_table(ctl_table_header *header);

static int insert_header(sysctl_dir *dir, ctl_table_header *header)
{
    // Nothing can be added under a mount point, not even a subdirectory, because new directories
    // also come through here.
    if (is_empty_dir(&dir->header))
        return -EROFS;
    // A mount point needs a directory with no entries yet. Marking that directory makes later
    // insertions fail with -EROFS.
    if (header->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY) {
        if (!RB_EMPTY_ROOT(&dir->root))
            return -EINVAL;
        set_empty_dir(dir);
    }
    // The child's hold on dir and its parent pointer come first: insert_links reads the parent and
    // may release the lock, and dir must survive that.
    dir->header.nreg++;
    header->parent = dir;
    int err = insert_links(header);
    if (err)
        goto fail_links;
    for (int i = 0; i < header->table_size; i++) {
        err = insert_entry(header, &header->table[i]);
        if (err) {
            // If the third of four entries is a duplicate, i is 2 and entries 0 and 1 are taken
            // out again. The links were made before the loop, so they are given back as well.
            for (int k = 0; k < i; k++)
                erase_entry(header, &header->table[k]);
            put_links(header);
            goto fail_links;
        }
    }
    return 0;
fail_links:
    if (header->type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY)
        clear_empty_dir(dir);
    // With the parent cleared, a later drop of this header just frees it and does not try to take
    // it out of a tree it is not in.
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
}

// ---- Readers and unregistration --------------------------------------------------------------

static int use_table(ctl_table_header *p)
{
    // Once the marker is set no new reader gets in, so used can only fall and the wait in
    // start_unregistering comes to an end.
    if (unlikely(p->unregistering))
        return 0;
    p->used++;
    return 1;
}

static void unuse_table(ctl_table_header *p)
{
    // The last reader out wakes the waiting unregistration. An error pointer as marker means that
    // there were no readers and nobody waits, so it must not be completed.
    if (!--p->used && unlikely(p->unregistering) && !IS_ERR(p->unregistering))
        complete(p->unregistering);
}

static void proc_sys_invalidate_dcache(ctl_table_header *head)
{
    // The lock is passed along, not held, so callers must have released it.
    proc_invalidate_siblings_dcache(&head->inodes, &sysctl_lock);
}

// Called and returns with the sysctl lock held; drops it while waiting for readers and while
// the dentries go.
static void start_unregistering(ctl_table_header *p)
{
    // The completion lives on this stack, which works because the function stays here until the
    // last reader has signalled it. With no readers an error pointer serves as the marker, and
    // only its being non-null matters.
    if (unlikely(p->used)) {
        completion wait;
        init_completion(&wait);
        p->unregistering = &wait;
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
    } else {
        p->unregistering = ERR_PTR<completion>(-EINVAL);
        spin_unlock(&sysctl_lock);
    }
    // New inodes are refused once the marker is set, so the list walked here gets no additions.
    // The entries leave the tree last; until then their names still count as duplicates for other
    // registrants.
    proc_sys_invalidate_dcache(p);
    spin_lock(&sysctl_lock);
    erase_header(p);
}

// One kfree releases everything, because nodes, and for directories and links also the table and
// names, share the header's allocation. This relies on header being at the start of sysctl_dir.
// The RCU delay covers readers such as proc_sys_compare that look at a header without pinning it.
static void free_head(rcu_head *rcu) { kfree(container_of(rcu, ctl_table_header, rcu)); }

static void drop_sysctl_table(ctl_table_header *header)
{
    // Called with the sysctl lock held, and returns with it held, but may release it and sleep in
    // start_unregistering when the last registration goes. Callers must not rely on unpinned
    // lookups made before the call.
    sysctl_dir *parent = header->parent;
    if (--header->nreg)
        return;
    // A header without a parent was not inserted, or was backed out, so there are no links or
    // entries to remove.
    if (parent) {
        put_links(header);
        start_unregistering(header);
    }
    // This drops the header's own count. Inodes still holding it keep the memory until
    // proc_sys_evict_inode drops the last one.
    if (!--header->count)
        call_rcu(&header->rcu, free_head);
    // The child held one registration on its directory. Giving it back may empty that directory
    // too, so a chain of directories made on demand goes away from the bottom up.
    if (parent)
        drop_sysctl_table(&parent->header);
}

static ctl_table_header *sysctl_head_grab(ctl_table_header *head)
{
    // On success the caller owes one sysctl_head_finish. On failure it gets an error pointer,
    // which must not be passed to sysctl_head_finish.
    BUG_ON(!head);
    spin_lock(&sysctl_lock);
    if (!use_table(head))
        head = ERR_PTR<ctl_table_header>(-ENOENT);
    spin_unlock(&sysctl_lock);
    return head;
}

static void sysctl_head_finish(ctl_table_header *head)
{
    if (!head)
        return;
    spin_lock(&sysctl_lock);
    unuse_table(head);
    spin_unlock(&sysctl_lock);
}

static sysctl_set *lookup_header_set(sysctl_root *root)
{
    // A root with a lookup hook chooses the set at the time of the call, so the same link can lead
    // to different sets; without a hook it is the default set.
    sysctl_set *set = &root->default_set;
    if (root->lookup)
        set = root->lookup(root);
    return set;
}

static const ctl_table *lookup_entry(ctl_table_header **phead, sysctl_dir *dir, const char *name, size_t namelen)
{
    ctl_table_header *head = nullptr;
    spin_lock(&sysctl_lock);
    // Search and pin happen under one hold of the lock, so the header cannot start unregistering
    // between them. An entry on its way out is reported as not found.
    const ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (entry && use_table(head))
        *phead = head;
    else
        entry = nullptr;
    spin_unlock(&sysctl_lock);
    return entry;
}

static ctl_node *first_usable_entry(rbtree_node *node)
{
    // Headers being unregistered are skipped, so a listing passes over their entries. The returned
    // node's header is pinned and the caller must release it.
    for (; node; node = rb_next(node)) {
        ctl_node *ctl = container_of(node, ctl_node, node);
        if (use_table(ctl->header))
            return ctl;
    }
    return nullptr;
}

static void first_entry(sysctl_dir *dir, ctl_table_header **phead, const ctl_table **pentry)
{
    ctl_table_header *head = nullptr;
    const ctl_table *entry = nullptr;
    spin_lock(&sysctl_lock);
    ctl_node *ctl = first_usable_entry(rb_first(&dir->root));
    spin_unlock(&sysctl_lock);
    if (ctl) {
        head = ctl->header;
        entry = &head->table[ctl - head->node];
    }
    *phead = head;
    *pentry = entry;
}

static void next_entry(ctl_table_header **phead, const ctl_table **pentry)
{
    ctl_table_header *head = *phead;
    const ctl_table *entry = *pentry;
    ctl_node *ctl = &head->node[entry - head->table];
    spin_lock(&sysctl_lock);
    // The old header may be unpinned before the step because the lock is still held, and entries
    // leave the tree only under that lock.
    unuse_table(head);
    ctl = first_usable_entry(rb_next(&ctl->node));
    spin_unlock(&sysctl_lock);
    head = nullptr;
    entry = nullptr;
    if (ctl) {
        head = ctl->header;
        entry = &head->table[ctl - head->node];
    }
    *phead = head;
    *pentry = entry;
}

// ---- Permissions -----------------------------------------------------------------------------

static int test_perm(int mode, int op)
{
    // Only root's user and group count; everyone else gets the "other" bits. With mode 0644, user
    // root tests 6 and may write, while group root tests 4 and may only read.
    if (current_euid() == GLOBAL_ROOT_UID)
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
        return 0;
    return -EACCES;
}

static int sysctl_perm(ctl_table_header *head, const ctl_table *table, int op)
{
    sysctl_root *root = head->root;
    // A root's permissions hook replaces the table's mode completely, so the answer can depend on
    // who asks.
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

// ---- Directories -----------------------------------------------------------------------------

static sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t namelen)
{
    // One block holds the directory, its single node, its single table row and the name. For
    // "ipv4" the name takes 4 + 1 bytes, and the zeroed allocation supplies the terminator.
    size_t size = sizeof(sysctl_dir) + sizeof(ctl_node) + sizeof(ctl_table) + namelen + 1;
    auto *new_dir = static_cast<sysctl_dir *>(kzalloc(size, GFP_KERNEL));
    if (!new_dir)
        return nullptr;
    auto *node = reinterpret_cast<ctl_node *>(new_dir + 1);
    auto *table = reinterpret_cast<ctl_table *>(node + 1);
    char *new_name = reinterpret_cast<char *>(table + 1);
    memcpy(new_name, name, namelen);
    table[0].procname = new_name;
    table[0].mode = S_IFDIR | 0555;
    init_header(&new_dir->header, set->dir.header.root, set, node, table, 1);
    new_dir->root = RB_ROOT;
    return new_dir;
}

static sysctl_dir *find_subdir(sysctl_dir *dir, const char *name, size_t namelen)
{
    ctl_table_header *head = nullptr;
    const ctl_table *entry = find_entry(&head, dir, name, namelen);
    if (!entry)
        return ERR_PTR<sysctl_dir>(-ENOENT);
    if (!S_ISDIR(entry->mode))
        return ERR_PTR<sysctl_dir>(-ENOTDIR);
    // The cast holds because directory rows come from new_dir: sysctl_check_table refuses
    // file-type bits in registered tables, and links carry S_IFLNK.
    return container_of(head, sysctl_dir, header);
}

// The subdirectory of that name, made when missing, with a registration taken on it and the
// caller's on dir given back.  Called and returns with the sysctl lock held.
static sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t namelen)
{
    sysctl_set *set = dir->header.set;
    sysctl_dir *subdir = find_subdir(dir, name, namelen);
    sysctl_dir *created = nullptr;
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    // The allocation may sleep, so the lock must go. The caller's registration on dir keeps dir
    // alive meanwhile, but the failed lookup above is no longer valid.
    spin_unlock(&sysctl_lock);
    created = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = ERR_PTR<sysctl_dir>(-ENOMEM);
    if (!created)
        goto failed;

    // Another registrant may have made it meanwhile.
    subdir = find_subdir(dir, name, namelen);
    if (!IS_ERR(subdir))
        goto found;
    if (PTR_ERR(subdir) != -ENOENT)
        goto failed;

    {
        int err = insert_header(dir, &created->header);
        subdir = ERR_PTR<sysctl_dir>(err);
        if (err)
            goto failed;
    }
    subdir = created;
found:
    // This is the registration handed to the caller. It comes before the drops below, so the
    // subdirectory cannot vanish when they run.
    subdir->header.nreg++;
failed:
    if (IS_ERR(subdir)) {
        char path[PATH_TEXT];
        sysctl_dir_path(dir, path, sizeof(path));
        pr_err("sysctl could not get directory: %s%*.*s %ld\n", path, int(namelen), int(namelen), name,
               PTR_ERR(subdir));
    }
    // For a new directory nreg goes from 1 to 2 at found and back to 1 here, leaving the caller's.
    // If another registrant won the race, the unused one falls from 1 to 0 and, having no parent,
    // is simply freed.
    drop_sysctl_table(&dir->header);
    if (created)
        drop_sysctl_table(&created->header);
    return subdir;
}

// The same directory path as dir's, in set (with no references taken).
static sysctl_dir *xlate_dir(sysctl_set *set, sysctl_dir *dir)
{
    // Climbs to the top first, then finds each name on the way back down. For net/ipv4 it starts
    // at the set's top directory, finds "net" there and "ipv4" in that; a missing level comes back
    // as an error pointer.
    if (!dir->header.parent)
        return &set->dir;
    sysctl_dir *parent = xlate_dir(set, dir->header.parent);
    if (IS_ERR(parent))
        return parent;
    const char *procname = dir->header.table[0].procname;
    return find_subdir(parent, procname, strlen(procname));
}

// On success the pin moves from the link's header to the target's. On failure *phead still names
// the pinned link header, so in both cases the caller ends with one sysctl_head_finish on *phead.
static int sysctl_follow_link(ctl_table_header **phead, const ctl_table **pentry)
{
    ctl_table_header *head = *phead;
    const ctl_table *entry = *pentry;
    auto *root = static_cast<sysctl_root *>(entry->data);
    int ret = -ENOENT;
    spin_lock(&sysctl_lock);
    // The link stores only a root. The set comes from that root's lookup now, and the target is
    // the same path and name within that set.
    sysctl_set *set = lookup_header_set(root);
    sysctl_dir *dir = xlate_dir(set, head->parent);
    if (IS_ERR(dir)) {
        ret = int(PTR_ERR(dir));
    } else {
        const char *procname = entry->procname;
        head = nullptr;
        entry = find_entry(&head, dir, procname, strlen(procname));
        if (entry && use_table(head)) {
            unuse_table(*phead);
            *phead = head;
            *pentry = entry;
            ret = 0;
        }
    }
    spin_unlock(&sysctl_lock);
    return ret;
}

// ---- Links of other sets ---------------------------------------------------------------------

static ctl_table_header *new_links(sysctl_dir *dir, ctl_table_header *head)
{
    sysctl_root *link_root = head->root;
    size_t nr_entries = size_t(head->table_size);
    size_t name_bytes = 0;
    for (size_t i = 0; i < nr_entries; i++)
        name_bytes += strlen(head->table[i].procname) + 1;
    // Header, nodes, rows and names share one block. Names are copied because other headers with
    // the same entries may lean on these links after the first one is gone; "mtu" and "ttl" need 4
    // + 4 bytes.
    size_t size = sizeof(ctl_table_header) + sizeof(ctl_node) * nr_entries + sizeof(ctl_table) * nr_entries +
                  name_bytes;
    auto *links = static_cast<ctl_table_header *>(kzalloc(size, GFP_KERNEL));
    if (!links)
        return nullptr;
    auto *node = reinterpret_cast<ctl_node *>(links + 1);
    auto *link_table = reinterpret_cast<ctl_table *>(node + nr_entries);
    char *link_name = reinterpret_cast<char *>(link_table + nr_entries);
    for (size_t i = 0; i < nr_entries; i++) {
        const ctl_table *entry = &head->table[i];
        size_t len = strlen(entry->procname) + 1;
        memcpy(link_name, entry->procname, len);
        link_table[i].procname = link_name;
        link_table[i].mode = S_IFLNK | 0777;
        link_table[i].data = link_root;
        link_name += len;
    }
    init_header(links, dir->header.root, dir->header.set, node, link_table, nr_entries);
    // Each entry counts as one registration, because put_links drops them name by name. Links for
    // three entries start at 3, already counting the header they were made for.
    links->nreg = int(nr_entries);
    return links;
}

static bool get_links(sysctl_dir *dir, ctl_table_header *header, sysctl_root *link_root)
{
    // The first pass only checks and the second only counts, so a false result leaves the counters
    // untouched. A directory matches a directory; any other entry needs a link to the same root.
    for (int i = 0; i < header->table_size; i++) {
        const ctl_table *entry = &header->table[i];
        const char *procname = entry->procname;
        ctl_table_header *tmp_head = nullptr;
        const ctl_table *link = find_entry(&tmp_head, dir, procname, strlen(procname));
        if (!link)
            return false;
        if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
            continue;
        if (S_ISLNK(link->mode) && link->data == link_root)
            continue;
        return false;
    }
    // Every entry has its counterpart: lean on them.
    for (int i = 0; i < header->table_size; i++) {
        const char *procname = header->table[i].procname;
        ctl_table_header *tmp_head = nullptr;
        find_entry(&tmp_head, dir, procname, strlen(procname));
        // A links header leaned on for three of its names gains 3. It leaves the tree only when
        // every header using it has given its names back.
        tmp_head->nreg++;
    }
    return true;
}

static int insert_links(ctl_table_header *head)
{
    sysctl_set *root_set = &sysctl_table_root.default_set;
    // Entries of the default set are in the common tree themselves. This also ends the recursion
    // when insert_header below inserts the links.
    if (head->set == root_set)
        return 0;
    sysctl_dir *core_parent = xlate_dir(root_set, head->parent);
    // Without a matching directory in the common tree there is no place for links, and the
    // registration still succeeds.
    if (IS_ERR(core_parent))
        return 0;
    if (get_links(core_parent, head, head->root))
        return 0;
    // Holds the common directory while the lock is released for the allocation; the drop at out
    // gives it back.
    core_parent->header.nreg++;
    spin_unlock(&sysctl_lock);
    ctl_table_header *links = new_links(core_parent, head);
    spin_lock(&sysctl_lock);
    int err = -ENOMEM;
    if (!links)
        goto out;
    err = 0;
    // Another registrant may have added the same links while the lock was free. Then its links are
    // counted instead, and this copy, which nobody has seen, is freed.
    if (get_links(core_parent, head, head->root)) {
        kfree(links);
        goto out;
    }
    err = insert_header(core_parent, links);
    if (err)
        kfree(links);
out:
    drop_sysctl_table(&core_parent->header);
    return err;
}

// Undoes get_links or insert_links, one registration for each name. It must run while
// header->parent is still set, since the common directory is found through it.
static void put_links(ctl_table_header *header)
{
    sysctl_set *root_set = &sysctl_table_root.default_set;
    sysctl_root *root = header->root;
    sysctl_dir *parent = header->parent;
    if (header->set == root_set)
        return;
    sysctl_dir *core_parent = xlate_dir(root_set, parent);
    if (IS_ERR(core_parent))
        return;
    for (int i = 0; i < header->table_size; i++) {
        const ctl_table *entry = &header->table[i];
        const char *name = entry->procname;
        ctl_table_header *link_head = nullptr;
        const ctl_table *link = find_entry(&link_head, core_parent, name, strlen(name));
        if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
                     (S_ISLNK(link->mode) && link->data == root))) {
            // The last drop for a links header removes all of its rows at once and may release the
            // sysctl lock.
            drop_sysctl_table(link_head);
        } else {
            char path[PATH_TEXT];
            sysctl_dir_path(parent, path, sizeof(path));
            pr_err("sysctl link missing during unregister: %s%s\n", path, name);
        }
    }
}

// ---- Registration ----------------------------------------------------------------------------

static bool is_vector_handler(proc_handler_t *h)
{
    // These handlers work on data and maxlen, so a table using one of them must supply both. Other
    // handlers are not held to that.
    return h == proc_dostring || h == proc_dobool || h == proc_dointvec || h == proc_douintvec ||
           h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dou8vec_minmax ||
           h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies ||
           h == proc_doulongvec_minmax || h == proc_doulongvec_ms_jiffies_minmax;
}

// Returns -EINVAL so that callers can OR it into their result: one or many failures leave the same
// -EINVAL.
[[gnu::format(printf, 3, 4)]] static int sysctl_err(const char *path, const ctl_table *table, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_err("sysctl table check failed: %s/%s %pV\n", path, table->procname, &vaf);
    va_end(args);
    return -EINVAL;
}

static int sysctl_check_table_array(const char *path, const ctl_table *table)
{
    int err = 0;
    proc_handler_t *h = table->proc_handler;
    // These handlers take a single value. A maxlen of 8 for a 4-byte unsigned int would mean two
    // values and is refused.
    if ((h == proc_douintvec || h == proc_douintvec_minmax) && table->maxlen != sizeof(unsigned int))
        err |= sysctl_err(path, table, "array not allowed");
    if (h == proc_dou8vec_minmax) {
        if (table->maxlen != sizeof(u8))
            err |= sysctl_err(path, table, "array not allowed");
        // The limits are read as unsigned int although the value is a u8, so a bound of 256 would
        // not fit and is refused.
        if (table->extra1 && *static_cast<const unsigned int *>(table->extra1) > 255u)
            err |= sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
        if (table->extra2 && *static_cast<const unsigned int *>(table->extra2) > 255u)
            err |= sysctl_err(path, table, "range value too large for proc_dou8vec_minmax");
    }
    if (h == proc_dobool && table->maxlen != sizeof(bool))
        err |= sysctl_err(path, table, "array not allowed");
    return err;
}

static int sysctl_check_table(const char *path, const ctl_table_header *header)
{
    int err = 0;
    // The loop carries on after a failure, so one attempt reports the problems of several entries.
    for (int i = 0; i < header->table_size; i++) {
        const ctl_table *entry = &header->table[i];
        if (!entry->procname)
            err |= sysctl_err(path, entry, "procname is null");
        if (is_vector_handler(entry->proc_handler)) {
            if (!entry->data)
                err |= sysctl_err(path, entry, "No data");
            if (!entry->maxlen)
                err |= sysctl_err(path, entry, "No maxlen");
            else
                err |= sysctl_check_table_array(path, entry);
        }
        if (!entry->proc_handler)
            err |= sysctl_err(path, entry, "No proc_handler");
        // Only read and write bits may be set. Mode 0644 passes; 0755 masked with 0666 gives 0644,
        // which differs, so it is refused.
        if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode)
            err |= sysctl_err(path, entry, "bogus .mode 0%o", unsigned(entry->mode));
    }
    return err;
}

// Returns the header to pass to unregister_sysctl_table, or null on failure. The table itself is
// not copied and must outlive the registration. May sleep.
ctl_table_header *__register_sysctl_table(sysctl_set *set, const char *path, const ctl_table *table,
                                          size_t table_size)
{
    sysctl_root *root = set->dir.header.root;
    auto *header = static_cast<ctl_table_header *>(
        kzalloc(sizeof(ctl_table_header) + sizeof(ctl_node) * table_size, GFP_KERNEL_ACCOUNT));
    if (!header)
        return nullptr;
    auto *node = reinterpret_cast<ctl_node *>(header + 1);
    init_header(header, root, set, node, table, table_size);
    if (sysctl_check_table(path, header)) {
        kfree(header);
        return nullptr;
    }

    spin_lock(&sysctl_lock);
    sysctl_dir *dir = &set->dir;
    // Each step of the walk holds one registration on its current directory; get_subdir trades it
    // for one on the next.
    dir->header.nreg++;
    spin_unlock(&sysctl_lock);

    // Each component's directory, made when missing.
    const char *name = path;
    spin_lock(&sysctl_lock);
    for (;;) {
        // Repeated, leading and trailing slashes are skipped: "net//ipv4/" gives "net" and "ipv4".
        // An empty path leaves dir at the set's top.
        while (*name == '/')
            name++;
        if (!*name)
            break;
        const char *nextname = strchr(name, '/');
        size_t namelen = nextname ? size_t(nextname - name) : strlen(name);
        // On failure get_subdir has already given back the registration on the old directory,
        // which is why fail does not drop one.
        dir = get_subdir(dir, name, namelen);
        if (IS_ERR(dir))
            goto fail;
        name += namelen;
    }
    if (insert_header(dir, header))
        goto fail_put_dir_locked;
    // The inserted header now holds the directory itself, so the walk's own registration can go.
    drop_sysctl_table(&dir->header);
    spin_unlock(&sysctl_lock);
    return header;

fail_put_dir_locked:
    // Besides giving back the walk's hold, this may remove directories that were made just for
    // this path.
    drop_sysctl_table(&dir->header);
fail:
    spin_unlock(&sysctl_lock);
    kfree(header);
    return nullptr;
}

ctl_table_header *register_sysctl_sz(const char *path, const ctl_table *table, size_t table_size)
{
    return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

ctl_table_header *register_sysctl_mount_point(const char *path)
{
    // Size 0 with this particular table is what makes init_header mark the header as permanently
    // empty.
    return register_sysctl_sz(path, sysctl_mount_point, 0);
}

void __register_sysctl_init(const char *path, const ctl_table *table, const char *table_name, size_t table_size)
{
    // The header is not returned, so the table cannot be unregistered later, and a failure shows
    // only in the log.
    ctl_table_header *hdr = register_sysctl_sz(path, table, table_size);
    if (unlikely(!hdr))
        pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

void unregister_sysctl_table(ctl_table_header *header)
{
    // Null is accepted, so a failed registration needs no test by the caller. Otherwise this may
    // sleep until running reads and writes on the table have finished.
    if (!header)
        return;
    spin_lock(&sysctl_lock);
    drop_sysctl_table(header);
    spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *))
{
    memset(set, 0, sizeof(*set));
    set->is_seen = is_seen;
    // The top directory has one row but no nodes and no parent. Its root is what
    // __register_sysctl_table gives to new headers of the set.
    init_header(&set->dir.header, root, set, nullptr, root_table, 1);
    set->dir.root = RB_ROOT;
}

// A set must be empty before its memory goes, since leftover headers would still point into it.
void retire_sysctl_set(sysctl_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void unregister_sysctl_set_copy(sysctl_set *set, ctl_table_header **header)
{
    if (!*header)
        return;
    // The table pointer is read first because unregistering may free the header. The copy is freed
    // last, once no reader can be using it.
    const ctl_table *copy = (*header)->table_arg;
    unregister_sysctl_table(*header);
    *header = nullptr;
    retire_sysctl_set(set);
    kfree(copy);
}

// ---- /proc/sys inodes ------------------------------------------------------------------------

static inode *proc_sys_make_inode(super_block *sb, ctl_table_header *head, const ctl_table *table)
{
    sysctl_root *root = head->root;
    inode *inode = new_inode(sb);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    inode->i_ino = get_next_ino();
    proc_inode *ei = PROC_I(inode);

    spin_lock(&sysctl_lock);
    // The test and the insertion into the list share one hold of the lock. Otherwise an inode
    // could join after the unregistration had gone through the list, and its dentry would stay.
    if (unlikely(head->unregistering)) {
        spin_unlock(&sysctl_lock);
        iput(inode);
        return ERR_PTR<struct inode>(-ENOENT);
    }
    ei->sysctl = head;
    ei->sysctl_row = table;
    hlist_add_head_rcu(&ei->sibling_link, &head->inodes);
    // The inode keeps the header's memory, not its registration. After unregistration the inode
    // can thus still read the marker and find out that it is stale.
    head->count++;
    spin_unlock(&sysctl_lock);

    simple_inode_init_ts(inode);
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        // Registered entries carry only permission bits, so the regular-file type is added here.
        // Directory rows already have S_IFDIR.
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
        if (is_empty_dir(head))
            make_empty_dir_inode(inode);
    }
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    if (root->set_ownership)
        root->set_ownership(head, &inode->i_uid, &inode->i_gid);
    return inode;
}

void proc_sys_evict_inode(inode *inode, ctl_table_header *head)
{
    // Pairs with the count taken in proc_sys_make_inode. If the header is already unregistered and
    // this was the last inode, its memory goes after a grace period.
    spin_lock(&sysctl_lock);
    hlist_del_init_rcu(&PROC_I(inode)->sibling_link);
    if (!--head->count)
        call_rcu(&head->rcu, free_head);
    spin_unlock(&sysctl_lock);
}

static ctl_table_header *grab_header(inode *inode)
{
    ctl_table_header *head = PROC_I(inode)->sysctl;
    // An inode without a header stands for the top of /proc/sys and uses the default set's top
    // directory.
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    return sysctl_head_grab(head);
}

static dentry *proc_sys_lookup(inode *dir, dentry *d, unsigned int)
{
    ctl_table_header *head = grab_header(dir);
    if (IS_ERR(head))
        return ERR_CAST<dentry>(head);
    sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
    ctl_table_header *h = nullptr;
    dentry *err = ERR_PTR<dentry>(-ENOENT);
    // Two pins are held from here: head for the directory and h for the entry found. Both are
    // released at out, and h may by then be a link's target.
    const ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    if (p) {
        if (S_ISLNK(p->mode)) {
            int ret = sysctl_follow_link(&h, &p);
            err = ERR_PTR<dentry>(ret);
            if (ret)
                goto out;
        }
        // A failure to make the inode is an error pointer, which d_splice_alias_ops passes back as
        // the result.
        inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
        err = d_splice_alias_ops(inode, d, &proc_sys_dentry_operations);
    }
out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

// ---- Reading and writing ---------------------------------------------------------------------

constexpr size_t SYSCTL_IO_MAX = 4194304; // requests of this size or more are refused

static ssize_t proc_sys_call_handler(kiocb *iocb, iov_iter *iter, int write)
{
    inode *inode = iocb->ki_filp->f_inode;
    ctl_table_header *head = grab_header(inode);
    // Fetching the row pointer before the error test is harmless, as nothing is read through it
    // until the header is known to be pinned.
    const ctl_table *table = PROC_I(inode)->sysctl_row;
    size_t count = iov_iter_count(iter);
    ssize_t error;
    char *kbuf;

    if (IS_ERR(head))
        return PTR_ERR(head);
    // A file opened for writing may still lose its permission by a root change: check again.
    error = -EPERM;
    if (sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ))
        goto out;
    error = -EINVAL;
    if (!table->proc_handler)
        goto out;
    error = -ENOMEM;
    if (count >= SYSCTL_IO_MAX)
        goto out;
    // The extra byte leaves room for a terminator, so a write of 10 bytes gets 11. The zeroing
    // keeps old kernel memory from reaching the reader if the handler fills less than it reports.
    kbuf = static_cast<char *>(kvmalloc(count + 1, GFP_KERNEL | __GFP_ZERO));
    if (!kbuf)
        goto out;
    if (write) {
        error = -EFAULT;
        size_t copied = copy_from_iter(kbuf, count, iter);
        if (copied != count) {
            // Puts the iterator back to where it was, so a failed write does not appear to have
            // consumed part of the data.
            iov_iter_revert(iter, copied);
            goto out_free_buf;
        }
        kbuf[count] = '\0';
    }
    // The handler updates count and the position. For a read, count becomes the number of bytes to
    // copy out, and in both directions it is the return value.
    error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
    if (error)
        goto out_free_buf;
    error = -EFAULT;
    if (!write && copy_to_iter(kbuf, count, iter) < count)
        goto out_free_buf;
    error = ssize_t(count);
out_free_buf:
    kvfree(kbuf);
out:
    // The pin is held across the whole handler call, so unregistration waits and the table's data
    // stays valid meanwhile.
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 0); }
static ssize_t proc_sys_write(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 1); }

static int proc_sys_open(inode *inode, struct file *filp)
{
    ctl_table_header *head = grab_header(inode);
    const ctl_table *table = PROC_I(inode)->sysctl_row;
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    // Remembers the event count at opening, so a later poll reports only changes made since then.
    if (table->poll)
        filp->private_data = reinterpret_cast<void *>(uintptr_t(unsigned(atomic_read(&table->poll->event))));
    sysctl_head_finish(head);
    return 0;
}

static unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
    inode *inode = filp->f_inode;
    ctl_table_header *head = grab_header(inode);
    const ctl_table *table = PROC_I(inode)->sysctl_row;
    unsigned int ret = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
    if (IS_ERR(head))
        return POLLERR | POLLHUP;
    if (table->proc_handler && table->poll) {
        unsigned long event = uintptr_t(filp->private_data);
        // The wait queue is joined before the counter is read. In the other order a notification
        // between the two would be missed and the poller would sleep on.
        poll_wait(filp, &table->poll->wait, wait);
        unsigned now = unsigned(atomic_read(&table->poll->event));
        // Opened at event 5 and notified twice, the file sees 7, saves 7 and reports one change;
        // the next poll finds 7 again and returns the ordinary ready mask.
        if (event != now) {
            filp->private_data = reinterpret_cast<void *>(uintptr_t(now));
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

// ---- Listing ---------------------------------------------------------------------------------

static bool proc_sys_fill_cache(struct file *file, dir_context *ctx, ctl_table_header *head, const ctl_table *table)
{
    dentry *dir = file->f_path.dentry;
    hashed_name qname;
    qname.name = reinterpret_cast<const unsigned char *>(table->procname);
    qname.len = u32(strlen(table->procname));
    qname.hash = full_name_hash(dir, table->procname, qname.len);

    // Listing creates the dentry and inode if they are missing, so that the inode number shown is
    // the one a later lookup finds while they stay cached.
    dentry *child = d_lookup(dir, &qname);
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            return false;
        // True only for the caller that has to fill the new dentry. If another task was already
        // looking the name up, d_alloc_parallel waited and returned the finished dentry.
        if (d_in_lookup(child)) {
            inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
            dentry *res = d_splice_alias_ops(inode, child, &proc_sys_dentry_operations);
            d_lookup_done(child);
            // A non-null result is either an error or another dentry to use in place of child, so
            // child is released in both cases.
            if (unlikely(res)) {
                dput(child);
                if (IS_ERR(res))
                    return false;
                child = res;
            }
        }
    }
    inode *inode = d_inode(child);
    u64 ino = inode->i_ino;
    // The file-type bits moved down by 12 give the directory entry type: 0100000 becomes 8 for a
    // regular file, 040000 becomes 4 for a directory.
    unsigned type = unsigned(inode->i_mode) >> 12;
    dput(child);
    return dir_emit(ctx, reinterpret_cast<const char *>(qname.name), int(qname.len), ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, dir_context *ctx, ctl_table_header *head,
                                     const ctl_table *table)
{
    bool ret = true;
    // Takes a second pin on the link's header, because sysctl_follow_link gives one away. The walk
    // in proc_sys_readdir keeps its own and needs it to step on.
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return false;
    // A link that cannot be followed is left out.
    if (!sysctl_follow_link(&head, &table))
        ret = proc_sys_fill_cache(file, ctx, head, table);
    sysctl_head_finish(head);
    return ret;
}

static bool scan(ctl_table_header *head, const ctl_table *table, unsigned long *pos, struct file *file,
                 dir_context *ctx)
{
    // Positions are counted afresh on each call. With ctx->pos at 4 the entries at 2 and 3 are
    // passed over, the next is emitted and ctx->pos becomes 5.
    if ((*pos)++ < (unsigned long)ctx->pos)
        return true;
    bool res = S_ISLNK(table->mode) ? proc_sys_link_fill_cache(file, ctx, head, table)
                                    : proc_sys_fill_cache(file, ctx, head, table);
    // The position moves only on success, so an entry that did not fit in the caller's buffer is
    // tried again next time.
    if (res)
        ctx->pos = loff_t(*pos);
    return res;
}

static int proc_sys_readdir(struct file *file, dir_context *ctx)
{
    ctl_table_header *head = grab_header(file->f_inode);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    sysctl_dir *ctl_dir = container_of(head, sysctl_dir, header);
    if (dir_emit_dots(file, ctx)) {
        // Positions 0 and 1 belong to "." and "..".
        unsigned long pos = 2;
        ctl_table_header *h = nullptr;
        const ctl_table *entry = nullptr;
        // next_entry unpins the entry it leaves, so a walk that runs to its end owes nothing.
        // Leaving early skips that step, hence the explicit release before the break.
        for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
            if (!scan(h, entry, &pos, file, ctx)) {
                sysctl_head_finish(h);
                break;
            }
        }
    }
    sysctl_head_finish(head);
    return 0;
}

// ---- Attributes ------------------------------------------------------------------------------

static int proc_sys_permission(mnt_idmap *, inode *inode, int mask)
{
    // Files of /proc/sys are never executable.
    if ((mask & PERM_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    const ctl_table *table = PROC_I(inode)->sysctl_row;
    int error;
    if (!table) // the top directory: readable and searchable only
        error = (mask & PERM_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);
    // The not-block flag was removed from the mask above because it is no access right; only a
    // spinlock is taken here, so there is nothing to wait for.
    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(mnt_idmap *, dentry *d, iattr *attr)
{
    inode *inode = d_inode(d);
    // Mode and owner come from the table and the root's hooks and cannot be changed through the
    // file. Other changes, such as the truncation done when a shell redirects into the file, are
    // let through.
    if (attr->ia_valid & (IA_MODE | IA_UID | IA_GID))
        return -EPERM;
    int error = setattr_prepare(&nop_mnt_idmap, d, attr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, inode, attr);
    return 0;
}

static int proc_sys_getattr(mnt_idmap *, const path *path, stat_attrs *stat, u32 request_mask, unsigned int)
{
    inode *inode = d_inode(path->dentry);
    ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return int(PTR_ERR(head));
    const ctl_table *table = PROC_I(inode)->sysctl_row;
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    // The permission bits are taken from the table at each call, so a mode changed after the inode
    // was made still shows; the type bits stay the inode's.
    if (table)
        stat->mode = umode_t((stat->mode & S_IFMT) | table->mode);
    sysctl_head_finish(head);
    return 0;
}

constinit const file_ops proc_sys_file_operations = {
    .llseek = default_llseek,
    .read_iter = proc_sys_read,
    .write_iter = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

constinit const file_ops proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};

constinit const inode_ops proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

constinit const inode_ops proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

// ---- Dentries --------------------------------------------------------------------------------

static int proc_sys_revalidate(inode *, const hashed_name *, dentry *d, unsigned int flags)
{
    // In RCU mode this asks the path walk to try again with references held.
    if (flags & LK_RCU)
        return -ECHILD;
    // Returns 1 while the header is registered and 0 once it is going, which makes the path walk
    // drop the dentry and look the name up again.
    return !PROC_I(d_inode(d))->sysctl->unregistering;
}

// Nonzero means that the dentry is not kept in the cache after its last user leaves.
static int proc_sys_delete(const dentry *d) { return !!PROC_I(d_inode(d))->sysctl->unregistering; }

static int sysctl_is_seen(ctl_table_header *p)
{
    sysctl_set *set = p->set;
    spin_lock(&sysctl_lock);
    int res;
    // The lock keeps the marker and the is_seen answer consistent. A set without the hook is
    // visible to everybody, as the default set is.
    if (p->unregistering)
        res = 0;
    else if (!set->is_seen)
        res = 1;
    else
        res = set->is_seen(set);
    spin_unlock(&sysctl_lock);
    return res;
}

static int proc_sys_compare(const dentry *d, unsigned int len, const unsigned char *str, const hashed_name *name)
{
    // Returns 0 for a match, as memcmp does. Several dentries may have the same parent and name
    // but belong to different sets; the one whose set the caller cannot see counts as a mismatch,
    // so the search goes on.
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    // A dentry still being looked up has no inode yet and matches.
    if (d_in_lookup(d))
        return 0;
    // The walk holds no reference, so the dentry may be losing its inode at this moment; such a
    // dentry does not match.
    inode *inode = d_inode_rcu(d);
    if (!inode)
        return 1;
    ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl);
    return !head || !sysctl_is_seen(head);
}

constinit const dentry_ops proc_sys_dentry_operations = {
    .revalidate = proc_sys_revalidate,
    .compare = proc_sys_compare,
    .delete_dentry = proc_sys_delete,
};

// ---- Start-up --------------------------------------------------------------------------------

void sysctl_init_bases()
{
    __register_sysctl_init("kernel", sysctl_base_table, "sysctl_base_table", sysctl_base_table_size);
}

int proc_sys_init()
{
    proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (!proc_sys_root)
        return -ENOMEM;
    // Replacing the generic directory operations sends lookups and listings under "sys" to the
    // sysctl tree instead of to registered proc entries.
    proc_sys_root->entry_iops = &proc_sys_dir_operations;
    proc_sys_root->dir_ops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    sysctl_init_bases();
    return 0;
}

} // namespace vorel
