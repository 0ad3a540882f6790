// The unflattened device tree's nodes and properties: navigation, the searches over the whole
// tree, lookups by path and phandle (with a direct-mapped cache), compatible scores and match
// tables, availability from "status", aliases and run-time property changes.
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/device.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

constinit device_node *of_chosen = nullptr;
constinit device_node *of_aliases = nullptr;
constinit device_node *of_stdout = nullptr;
constinit const char *of_stdout_options = nullptr;
list_head aliases_lookup = LIST_HEAD_INIT(aliases_lookup);

static DEFINE_RAW_SPINLOCK(devtree_lock);
DEFINE_MUTEX(of_mutex);

constexpr int PHANDLE_CACHE_BITS = 7;
static constinit device_node *phandle_cache[1 << PHANDLE_CACHE_BITS] = {};

namespace {

struct tree_lock_guard {
    unsigned long flags;
    tree_lock_guard() { raw_spin_lock_irqsave(&devtree_lock, flags); }
    ~tree_lock_guard() { raw_spin_unlock_irqrestore(&devtree_lock, flags); }
};

u32 of_phandle_cache_hash(u32 handle) { return u32(handle * 0x61c88647u) >> (32 - PHANDLE_CACHE_BITS); }

// The status test: a list entry ending in '-' matches as a prefix, any other exactly.
bool __of_device_is_status(const device_node *device, const char *const *strings)
{
    if (!device)
        return false;
    int statlen;
    const char *status = static_cast<const char *>(__of_get_property(device, "status", &statlen));
    if (!status || statlen <= 0)
        return false;
    for (; *strings; strings++) {
        size_t len = strlen(*strings);
        if ((*strings)[len - 1] == '-') {
            if (!strncmp(status, *strings, len))
                return true;
        } else if (!strcmp(status, *strings)) {
            return true;
        }
    }
    return false;
}

bool __of_device_is_reserved(const device_node *device)
{
    static const char *const reserved[] = {"reserved", nullptr};
    return __of_device_is_status(device, reserved);
}

// The node's name without its unit address: what of_node_name_eq compares.
const char *node_base_name(const device_node *np, size_t *len)
{
    const char *node_name = kbasename(np->full_name);
    const char *at = strchr(node_name, '@');
    *len = at ? size_t(at - node_name) : strlen(node_name);
    return node_name;
}

device_node *__of_get_next_child(const device_node *node, device_node *prev)
{
    if (!node)
        return nullptr;
    return prev ? prev->sibling : node->child;
}

device_node *of_get_next_status_child(const device_node *node, device_node *prev,
                                      bool (*checker)(const device_node *))
{
    if (!node)
        return nullptr;
    tree_lock_guard g;
    device_node *next = prev ? prev->sibling : node->child;
    for (; next; next = next->sibling)
        if (checker(next))
            break;
    return next;
}

const of_device_id *__of_match_node(const of_device_id *matches, const device_node *node)
{
    if (!matches)
        return nullptr;
    const of_device_id *best_match = nullptr;
    int best_score = 0;
    for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
        int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
        if (score > best_score) {
            best_match = matches;
            best_score = score;
        }
    }
    return best_match;
}

// One path component below parent: the child whose full name is exactly [path, path + len).
device_node *__of_find_node_by_path(const device_node *parent, const char *path)
{
    const char *sep = strchr(path, ':');
    size_t len = sep ? size_t(sep - path) : strlen(path);
    const char *slash = static_cast<const char *>(memchr(path, '/', len));
    if (slash)
        len = size_t(slash - path);
    if (!len)
        return nullptr;
    for (device_node *child = parent->child; child; child = child->sibling) {
        const char *name = kbasename(child->full_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

device_node *__of_find_node_by_full_path(device_node *node, const char *path)
{
    const char *separator = strchr(path, ':');
    while (node && *path == '/') {
        path++;
        node = __of_find_node_by_path(node, path);
        path = strchrnul(path, '/');
        if (separator && separator < path)
            break;
    }
    return node;
}

} // namespace

const char *kbasename(const char *path)
{
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

property *__of_find_property(const device_node *np, const char *name, int *lenp)
{
    if (!np)
        return nullptr;
    for (property *pp = np->properties; pp; pp = pp->next)
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    return nullptr;
}

property *of_find_property(const device_node *np, const char *name, int *lenp)
{
    tree_lock_guard g;
    return __of_find_property(np, name, lenp);
}

const void *__of_get_property(const device_node *np, const char *name, int *lenp)
{
    property *pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

const void *of_get_property(const device_node *np, const char *name, int *lenp)
{
    property *pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

bool of_node_name_eq(const device_node *np, const char *name)
{
    if (!np)
        return false;
    size_t len;
    const char *node_name = node_base_name(np, &len);
    return strlen(name) == len && !strncmp(node_name, name, len);
}

bool of_node_name_prefix(const device_node *np, const char *prefix)
{
    if (!np)
        return false;
    return !strncmp(kbasename(np->full_name), prefix, strlen(prefix));
}

bool __of_node_is_type(const device_node *np, const char *type)
{
    const char *match = static_cast<const char *>(__of_get_property(np, "device_type", nullptr));
    return np && match && type && !strcmp(match, type);
}

int __of_device_is_compatible(const device_node *device, const char *compat, const char *type, const char *name)
{
    int score = 0;
    if (compat && compat[0]) {
        int len;
        const property *prop = __of_find_property(device, "compatible", &len);
        int index = 0;
        const char *cp = nullptr;
        for (cp = of_prop_next_string(prop, nullptr); cp; cp = of_prop_next_string(prop, cp), index++)
            if (!strcasecmp(cp, compat)) {
                score = 0x3fffffff - 4 * index;
                break;
            }
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(device, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(device, name))
            return 0;
        score++;
    }
    return score;
}

int of_device_is_compatible(const device_node *device, const char *compat)
{
    tree_lock_guard g;
    return __of_device_is_compatible(device, compat, nullptr, nullptr);
}

int of_device_compatible_match(const device_node *device, const char *const *compat)
{
    int score = 0;
    if (!compat)
        return 0;
    for (; *compat; compat++) {
        int tmp = of_device_is_compatible(device, *compat);
        if (tmp > score)
            score = tmp;
    }
    return score;
}

const of_device_id *of_match_node(const of_device_id *matches, const device_node *node)
{
    if (!matches || !node)
        return nullptr;
    tree_lock_guard g;
    return __of_match_node(matches, node);
}

const of_device_id *of_match_device(const of_device_id *matches, const device *dev)
{
    if (!matches || !dev->of_node || dev->of_node_reused)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const device *dev)
{
    if (!dev->driver)
        return nullptr;
    const of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

bool of_machine_compatible_match(const char *const *compats)
{
    return of_root && of_device_compatible_match(of_root, compats) != 0;
}

const of_device_id *of_machine_get_match(const of_device_id *matches)
{
    return of_root ? of_match_node(matches, of_root) : nullptr;
}

const void *of_machine_get_match_data(const of_device_id *matches)
{
    const of_device_id *match = of_machine_get_match(matches);
    return match ? match->data : nullptr;
}

int of_machine_read_compatible(const char **compatible, unsigned index)
{
    return of_property_read_string_index(of_root, "compatible", int(index), compatible);
}

int of_machine_read_model(const char **model) { return of_property_read_string(of_root, "model", model); }

int of_alias_from_compatible(const device_node *node, char *alias, int len)
{
    int cplen;
    const char *compatible = static_cast<const char *>(of_get_property(node, "compatible", &cplen));
    if (!compatible || int(strlen(compatible)) > cplen)
        return -ENODEV;
    const char *p = strchr(compatible, ',');
    strscpy(alias, p ? p + 1 : compatible, size_t(len));
    return 0;
}

bool of_device_is_big_endian(const device_node *device)
{
    return of_property_read_bool(device, "big-endian") || of_property_read_bool(device, "native-endian");
}

bool __of_device_is_available(const device_node *device)
{
    static const char *const ok[] = {"okay", "ok", nullptr};
    if (!device)
        return false;
    return !__of_get_property(device, "status", nullptr) || __of_device_is_status(device, ok);
}

bool __of_device_is_fail(const device_node *device)
{
    static const char *const fail[] = {"fail", "fail-", nullptr};
    return __of_device_is_status(device, fail);
}

bool of_device_is_available(const device_node *device)
{
    tree_lock_guard g;
    return __of_device_is_available(device);
}

device_node *of_get_parent(const device_node *node)
{
    if (!node)
        return nullptr;
    tree_lock_guard g;
    return node->parent;
}

device_node *of_get_next_parent(device_node *node) { return of_get_parent(node); }

device_node *of_get_next_child(const device_node *node, device_node *prev)
{
    tree_lock_guard g;
    return __of_get_next_child(node, prev);
}

device_node *of_get_next_child_with_prefix(const device_node *node, device_node *prev, const char *prefix)
{
    if (!node)
        return nullptr;
    tree_lock_guard g;
    device_node *next = prev ? prev->sibling : node->child;
    for (; next; next = next->sibling)
        if (of_node_name_prefix(next, prefix))
            break;
    return next;
}

device_node *of_get_next_available_child(const device_node *node, device_node *prev)
{
    return of_get_next_status_child(node, prev, __of_device_is_available);
}

device_node *of_get_next_reserved_child(const device_node *node, device_node *prev)
{
    return of_get_next_status_child(node, prev, __of_device_is_reserved);
}

device_node *of_get_child_by_name(const device_node *node, const char *name)
{
    for (device_node *child = of_get_next_child(node, nullptr); child; child = of_get_next_child(node, child))
        if (of_node_name_eq(child, name))
            return child;
    return nullptr;
}

device_node *of_get_available_child_by_name(const device_node *node, const char *name)
{
    device_node *child = of_get_child_by_name(node, name);
    return child && of_device_is_available(child) ? child : nullptr;
}

device_node *of_get_compatible_child(const device_node *parent, const char *compatible)
{
    for (device_node *child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
        if (of_device_is_compatible(child, compatible))
            return child;
    return nullptr;
}

static device_node *__of_find_all_nodes(device_node *prev)
{
    device_node *np;
    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    for (np = prev; np && !np->sibling; np = np->parent)
        ;
    return np ? np->sibling : nullptr;
}

device_node *of_find_all_nodes(device_node *prev)
{
    tree_lock_guard g;
    return __of_find_all_nodes(prev);
}

int of_count_nodes()
{
    int n = 0;
    tree_lock_guard g; // one hold for the whole walk
    for (device_node *np = __of_find_all_nodes(nullptr); np; np = __of_find_all_nodes(np))
        n++;
    return n;
}

namespace {

template <typename Test> device_node *find_from(device_node *from, Test test)
{
    tree_lock_guard g;
    for (device_node *np = __of_find_all_nodes(from); np; np = __of_find_all_nodes(np))
        if (test(np))
            return np;
    return nullptr;
}

} // namespace

device_node *of_find_node_by_name(device_node *from, const char *name)
{
    return find_from(from, [name](device_node *np) { return of_node_name_eq(np, name); });
}

device_node *of_find_node_by_type(device_node *from, const char *type)
{
    return find_from(from, [type](device_node *np) { return __of_node_is_type(np, type); });
}

device_node *of_find_compatible_node(device_node *from, const char *type, const char *compat)
{
    return find_from(from, [type, compat](device_node *np) {
        return __of_device_is_compatible(np, compat, type, nullptr) != 0;
    });
}

device_node *of_find_node_with_property(device_node *from, const char *prop_name)
{
    return find_from(from, [prop_name](device_node *np) { return __of_find_property(np, prop_name, nullptr); });
}

device_node *of_find_matching_node_and_match(device_node *from, const of_device_id *matches,
                                             const of_device_id **match)
{
    if (match)
        *match = nullptr;
    const of_device_id *m = nullptr;
    device_node *np = find_from(from, [matches, &m](device_node *n) {
        m = __of_match_node(matches, n);
        return m != nullptr;
    });
    if (np && match)
        *match = m;
    return np;
}

device_node *of_find_node_opts_by_path(const char *path, const char **opts)
{
    const char *separator = strchr(path, ':');
    if (opts)
        *opts = separator ? separator + 1 : nullptr;
    if (!strcmp(path, "/"))
        return of_root;

    device_node *np = nullptr;
    // An alias: its value must be an absolute path, so an alias can never lead to another.
    if (*path != '/') {
        if (!of_aliases)
            return nullptr;
        const char *p = strchrnul(path, '/');
        if (separator && separator < p)
            p = separator;
        size_t len = size_t(p - path);
        for (property *pp = of_aliases->properties; pp; pp = pp->next) {
            if (strlen(pp->name) == len && !strncmp(pp->name, path, len)) {
                const char *value = static_cast<const char *>(pp->value);
                if (pp->length > 0 && value[0] == '/' && strnlen(value, size_t(pp->length)) < size_t(pp->length))
                    np = of_find_node_by_path(value);
                break;
            }
        }
        if (!np)
            return nullptr;
        path = p;
    }
    tree_lock_guard g;
    if (!np)
        np = of_root;
    return __of_find_node_by_full_path(np, path);
}

device_node *of_find_node_by_phandle(u32 handle)
{
    if (!handle)
        return nullptr;
    u32 idx = of_phandle_cache_hash(handle);
    tree_lock_guard g;
    if (phandle_cache[idx] && phandle_cache[idx]->phandle == handle)
        return phandle_cache[idx];
    for (device_node *np = __of_find_all_nodes(nullptr); np; np = __of_find_all_nodes(np))
        if (np->phandle == handle && !of_node_check_flag(np, OF_DETACHED)) {
            phandle_cache[idx] = np;
            return np;
        }
    return nullptr;
}

void __of_phandle_cache_fill(device_node *np)
{
    if (!np->phandle)
        return;
    tree_lock_guard g;
    u32 idx = of_phandle_cache_hash(np->phandle);
    if (!phandle_cache[idx])
        phandle_cache[idx] = np;
}

void __of_phandle_cache_inv_entry(u32 handle)
{
    if (!handle)
        return;
    u32 idx = of_phandle_cache_hash(handle);
    if (phandle_cache[idx] && phandle_cache[idx]->phandle == handle)
        phandle_cache[idx] = nullptr;
}

size_t of_node_path(const device_node *np, char *buf, size_t len)
{
    if (!np)
        return size_t(snprintf(buf, len, "(null)"));
    if (!np->parent)
        return size_t(snprintf(buf, len, "/"));
    const device_node *chain[64];
    int depth = 0;
    for (const device_node *p = np; p->parent && depth < 64; p = p->parent)
        chain[depth++] = p;
    size_t used = 0;
    while (depth--) {
        int n = snprintf(len > used ? buf + used : nullptr, len > used ? len - used : 0, "/%s",
                         kbasename(chain[depth]->full_name));
        used += size_t(n);
    }
    return used;
}

// ---- Property changes: removed and replaced records go to the dead list, never freed.

static int __of_add_property(device_node *np, property *prop)
{
    // Take it off the dead list if it was removed before.
    for (property **next = &np->deadprops; *next; next = &(*next)->next)
        if (*next == prop) {
            *next = prop->next;
            break;
        }
    prop->next = nullptr;
    property **next = &np->properties;
    for (; *next; next = &(*next)->next)
        if (!strcmp(prop->name, (*next)->name))
            return -EEXIST;
    *next = prop;
    return 0;
}

int of_add_property(device_node *np, property *prop)
{
    mutex_guard m(of_mutex);
    int rc;
    {
        tree_lock_guard g;
        rc = __of_add_property(np, prop);
    }
    if (!rc)
        __of_add_property_sysfs(np, prop);
    return rc;
}

int of_remove_property(device_node *np, property *prop)
{
    if (!prop)
        return -ENODEV;
    mutex_guard m(of_mutex);
    bool found = false;
    {
        tree_lock_guard g;
        for (property **next = &np->properties; *next; next = &(*next)->next)
            if (*next == prop) {
                *next = prop->next;
                prop->next = np->deadprops;
                np->deadprops = prop;
                found = true;
                break;
            }
    }
    if (!found)
        return -ENODEV;
    __of_remove_property_sysfs(np, prop);
    return 0;
}

int of_update_property(device_node *np, property *newprop)
{
    if (!newprop->name)
        return -EINVAL;
    mutex_guard m(of_mutex);
    property *old;
    {
        tree_lock_guard g;
        for (property **next = &np->deadprops; *next; next = &(*next)->next)
            if (*next == newprop) {
                *next = newprop->next;
                break;
            }
        property **next = &np->properties;
        for (; *next; next = &(*next)->next)
            if (!strcmp((*next)->name, newprop->name))
                break;
        old = *next;
        if (old) {
            newprop->next = old->next;
            *next = newprop;
            old->next = np->deadprops;
            np->deadprops = old;
        } else {
            newprop->next = nullptr;
            *next = newprop;
        }
    }
    __of_update_property_sysfs(np, newprop, old);
    return 0;
}

// ---- Aliases.

void of_alias_scan(void *(*dt_alloc)(u64 size, u64 align))
{
    of_aliases = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");
    if (of_chosen) {
        const char *name = static_cast<const char *>(of_get_property(of_chosen, "stdout-path", nullptr));
        if (!name)
            name = static_cast<const char *>(of_get_property(of_chosen, "vorel,stdout-path", nullptr));
        if (!name && of_aliases)
            name = static_cast<const char *>(of_get_property(of_aliases, "stdout", nullptr));
        if (name)
            of_stdout = of_find_node_opts_by_path(name, &of_stdout_options);
    }
    if (!of_aliases)
        return;
    for (property *pp = of_aliases->properties; pp; pp = pp->next) {
        const char *start = pp->name;
        if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") || !strcmp(pp->name, "vorel,phandle"))
            continue;
        const char *value = static_cast<const char *>(pp->value);
        if (pp->length <= 0 || strnlen(value, size_t(pp->length)) == size_t(pp->length))
            continue;
        device_node *np = of_find_node_by_path(value);
        if (!np)
            continue;
        const char *end = start + strlen(start);
        while (end > start && isdigit(static_cast<unsigned char>(end[-1])))
            end--;
        int id;
        if (!*end || kstrtoint(end, 10, &id) < 0)
            continue;
        size_t len = size_t(end - start);
        auto *ap = static_cast<alias_prop *>(dt_alloc(sizeof(alias_prop) + len + 1, 4));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(alias_prop) + len + 1);
        ap->alias = start;
        ap->np = np;
        ap->id = id;
        memcpy(ap->stem, start, len);
        ap->stem[len] = 0;
        list_add_tail(&ap->link, &aliases_lookup);
    }
}

int of_alias_get_id(const device_node *np, const char *stem)
{
    mutex_guard m(of_mutex);
    for (alias_prop *app : list_entries(&aliases_lookup, &alias_prop::link))
        if (!strcmp(app->stem, stem) && np == app->np)
            return app->id;
    return -ENODEV;
}

int of_alias_get_highest_id(const char *stem)
{
    int id = -ENODEV;
    mutex_guard m(of_mutex);
    for (alias_prop *app : list_entries(&aliases_lookup, &alias_prop::link))
        if (!strcmp(app->stem, stem) && app->id > id)
            id = app->id;
    return id;
}

} // namespace vorel
