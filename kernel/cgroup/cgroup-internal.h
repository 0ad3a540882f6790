// What the control-group file systems share between the unified hierarchy's files and mounts
// (cgroup-fs.cpp), the legacy hierarchies (cgroup-v1.cpp) and the core (cgroup.cpp): the
// interface-file records, the per-open context, the mount context and the legacy pid lists.
#pragma once

#include <vorel/cgroup.h>
#include <vorel/fs_context.h>
#include <vorel/kernfs.h>
#include <vorel/seq_file.h>
#include <vorel/workqueue.h>

namespace vorel {

struct pid_namespace;
struct poll_table_struct;

// cftype flags.
constexpr u32 CFTYPE_ONLY_ON_ROOT = 0x1;
constexpr u32 CFTYPE_NOT_ON_ROOT = 0x2;
constexpr u32 CFTYPE_NS_DELEGATABLE = 0x4;
constexpr u32 CFTYPE_NO_PREFIX = 0x8;
constexpr u32 CFTYPE_WORLD_WRITABLE = 0x10;
constexpr u32 CFTYPE_DEBUG = 0x20;
constexpr u32 __CFTYPE_ADDED = 0x40000;

constexpr size_t MAX_CFTYPE_NAME = 64;
constexpr size_t CGROUP_FILE_NAME_MAX = 98;
constexpr size_t CGROUP_DEFAULT_WRITE_LEN = 4096;

// One interface file; a table ends with an entry whose name is empty.
struct cftype {
    char name[MAX_CFTYPE_NAME];
    unsigned long private_;
    size_t max_write_len;
    u32 flags;
    u32 file_offset; // offset of the group's cgroup_file for this file, 0 for none
    cgroup_subsys *ss;
    list_head node;
    kernfs_ops *kf_ops;
    int (*open)(kernfs_open_file *of);
    void (*release)(kernfs_open_file *of);
    u64 (*read_u64)(cgroup_subsys_state *css, cftype *cft);
    s64 (*read_s64)(cgroup_subsys_state *css, cftype *cft);
    int (*seq_show)(seq_file *sf, void *v);
    void *(*seq_start)(seq_file *sf, loff_t *ppos);
    void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(seq_file *sf, void *v);
    int (*write_u64)(cgroup_subsys_state *css, cftype *cft, u64 val);
    int (*write_s64)(cgroup_subsys_state *css, cftype *cft, s64 val);
    ssize_t (*write)(kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
    unsigned int (*poll)(kernfs_open_file *of, poll_table_struct *pt);
};

struct cgroup_pidlist;

// The context of one open interface file.
struct cgroup_file_ctx {
    cgroup_namespace *ns;
    struct {
        void *trigger;
        bool started;
        css_task_iter iter;
    } procs;
    struct {
        cgroup_pidlist *pidlist;
    } procs1;
    void *peak;
};

// A mount of either type.
struct cgroup_fs_context {
    kernfs_fs_context kfc;
    cgroup_root *root;
    cgroup_namespace *ns;
    u32 flags;
    bool cpuset_clone_children;
    bool none;
    bool all_ss;
    u32 subsys_mask;
    char *name;
    char *release_agent;
};

inline cgroup_fs_context *cgroup_fc2context(fs_context *fc)
{
    return container_of(static_cast<kernfs_fs_context *>(fc->fs_private), cgroup_fs_context, kfc);
}

// Legacy process-number lists: one per group, list type and reader's pid namespace.
enum cgroup_filetype { CGROUP_FILE_PROCS = 0, CGROUP_FILE_TASKS = 1 };

struct cgroup_pidlist {
    struct {
        cgroup_filetype type;
        pid_namespace *ns;
    } key;
    int *list;
    int length;
    list_head links;
    cgroup *owner;
    delayed_work destroy_dwork;
};

// ---- accessors of an open interface file ----
inline cftype *of_cft(kernfs_open_file *of) { return static_cast<cftype *>(of->kn->priv); }
inline cgroup_subsys_state *of_css(kernfs_open_file *of)
{
    return &static_cast<cgroup *>(of->kn->parent->priv)->self;
}
inline kernfs_open_file *seq_of(seq_file *sf) { return static_cast<kernfs_open_file *>(sf->private_); }
inline cgroup_subsys_state *seq_css(seq_file *sf) { return of_css(seq_of(sf)); }
inline cftype *seq_cft(seq_file *sf) { return of_cft(seq_of(sf)); }
inline cgroup_file_ctx *of_ctx(kernfs_open_file *of) { return static_cast<cgroup_file_ctx *>(of->priv); }

cgroup_root *cgroup_root_from_kf(kernfs_root *kf_root);

// ---- cgroup-fs.cpp ----
extern cftype cgroup_base_files[];
extern cftype cgroup1_base_files[];
extern fs_type cgroup_fs_type;
extern fs_type cgroup2_fs_type;
extern bool cgrp_dfl_visible;
extern const kernfs_syscall_ops cgroup1_kf_syscall_ops;
extern const fs_context_ops cgroup1_fs_context_ops;
extern const fs_param_spec cgroup1_fs_parameters[];
int cgroup_init_cftypes(cgroup_subsys *ss, cftype *cfts);
void cgroup_exit_cftypes(cftype *cfts);
int cgroup_rm_cftypes(cftype *cfts);
int css_populate_dir(cgroup_subsys_state *css);
void cgroup_file_show(cgroup_file *cfile, bool show);
void cgroup_fs_context_free(fs_context *fc);
int cgroup_do_get_tree(fs_context *fc);
int cgroup_show_path(seq_file *sf, kernfs_node *kf_node, kernfs_root *kf_root);
int cgroup_parse_float(const char *input, unsigned dec_shift, s64 *v);
ssize_t __cgroup_procs_write(kernfs_open_file *of, char *buf, bool threadgroup);
void *cgroup_peak_slot(kernfs_open_file *of);
// The writer's credentials at open; permission checks of writes use them.
int cgroup_attach_permissions_of(kernfs_open_file *of, cgroup *src, cgroup *dst, bool threadgroup);

// ---- cgroup-v1.cpp ----
extern spinlock_t release_agent_path_lock;
extern u32 cgroup_no_v1_mask;
extern bool cgroup_no_v1_named;
extern bool cgroup1_proc_enabled;
extern workqueue *cgroup_pidlist_destroy_wq;
int cgroup1_wq_init();
void cgroup1_pidlist_destroy_all(cgroup *cgrp);
void cgroup1_release_agent(work_item *work);
void cgroup1_check_for_release(cgroup *cgrp);
int check_cgroupfs_options(fs_context *fc);
int cgroup1_show_options(seq_file *seq, kernfs_root *kf_root);
int proc_cgroupstats_show(seq_file *m, void *v);
bool cgroup1_ssid_disabled(int ssid);

} // namespace vorel
