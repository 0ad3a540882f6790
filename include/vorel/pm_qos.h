// Quality-of-service constraints: many requests for one numeric limit folded into one
// effective target (the largest or the smallest request), with a notifier chain told when the
// target changes; a flags variant ORs bit sets; frequency constraints pair a minimum and a
// maximum constraint, each with its own chain.  One global lock (interrupts off) guards every
// request list; notifiers run after it is dropped and may sleep.
#pragma once

#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/plist.h>
#include <vorel/types.h>

namespace vorel {

enum pm_qos_type {
    PM_QOS_UNITIALIZED = 0,
    PM_QOS_MAX = 1, // the target is the largest request
    PM_QOS_MIN = 2, // the target is the smallest request
};

enum pm_qos_req_action {
    PM_QOS_ADD_REQ = 0,
    PM_QOS_UPDATE_REQ = 1,
    PM_QOS_REMOVE_REQ = 2,
};

// A request's value that stands for the constraint's default.
constexpr s32 PM_QOS_DEFAULT_VALUE = -1;

struct pm_qos_constraints {
    plist_head list; // requests by ascending value
    s32 target_value;
    s32 default_value;
    s32 no_constraint_value;
    pm_qos_type type;
    blocking_notifier_head *notifiers;
};

struct pm_qos_flags_request {
    list_head node;
    s32 flags;
};

struct pm_qos_flags {
    list_head list;
    s32 effective_flags;
};

s32 pm_qos_read_value(pm_qos_constraints *c);
int pm_qos_update_target(pm_qos_constraints *c, plist_node *node, pm_qos_req_action action, int value);
bool pm_qos_update_flags(pm_qos_flags *pqf, pm_qos_flags_request *req, pm_qos_req_action action, s32 val);

// Frequency constraints.
constexpr s32 FREQ_QOS_MIN_DEFAULT_VALUE = 0;
constexpr s32 FREQ_QOS_MAX_DEFAULT_VALUE = 2147483647;

enum freq_qos_req_type {
    FREQ_QOS_MIN = 1,
    FREQ_QOS_MAX = 2,
};

struct freq_constraints {
    pm_qos_constraints min_freq;
    blocking_notifier_head min_freq_notifiers;
    pm_qos_constraints max_freq;
    blocking_notifier_head max_freq_notifiers;
};

struct freq_qos_request {
    int type; // 0 while inactive
    plist_node pnode;
    freq_constraints *qos; // null (or an error pointer) while inactive
};

void freq_constraints_init(freq_constraints *qos);
s32 freq_qos_read_value(freq_constraints *qos, freq_qos_req_type type);
int freq_qos_add_request(freq_constraints *qos, freq_qos_request *req, freq_qos_req_type type, s32 value);
int freq_qos_update_request(freq_qos_request *req, s32 new_value);
int freq_qos_remove_request(freq_qos_request *req);
int freq_qos_add_notifier(freq_constraints *qos, freq_qos_req_type type, notifier_block *notifier);
int freq_qos_remove_notifier(freq_constraints *qos, freq_qos_req_type type, notifier_block *notifier);

} // namespace vorel
