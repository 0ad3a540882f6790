// The mount calls' records as user programs see them, in the processor's byte order: the request
// of statmount and listmount, the statmount reply with its mask bits, the mount-attribute record
// of mount_setattr and open_tree_attr with its attribute bits, and the flags of open_tree,
// move_mount, mount_setattr, statmount and listmount.
#pragma once

// ---- Mount attributes (mount_setattr, open_tree_attr, fsmount, and statmount's report) ----
#define MOUNT_ATTR_RDONLY 0x1
#define MOUNT_ATTR_NOSUID 0x2
#define MOUNT_ATTR_NODEV 0x4
#define MOUNT_ATTR_NOEXEC 0x8
#define MOUNT_ATTR__ATIME 0x70 // the access-time field
#define MOUNT_ATTR_RELATIME 0x00
#define MOUNT_ATTR_NOATIME 0x10
#define MOUNT_ATTR_STRICTATIME 0x20
#define MOUNT_ATTR_NODIRATIME 0x80
#define MOUNT_ATTR__SETTABLE 0xff // the low eight bits
#define MOUNT_ATTR_IDMAP 0x100000
#define MOUNT_ATTR_NOSYMFOLLOW 0x200000

// Propagation types of the attribute record and of statmount's propagation report.
#define MOUNT_PROPAGATION_UNBINDABLE 0x20000
#define MOUNT_PROPAGATION_PRIVATE 0x40000
#define MOUNT_PROPAGATION_SLAVE 0x80000
#define MOUNT_PROPAGATION_SHARED 0x100000

// The attribute record: version 0 is 32 bytes; a larger one, up to 4096 bytes, is accepted when
// every byte past these is zero.
struct mount_attr_record {
    unsigned long long attr_set;
    unsigned long long attr_clr;
    unsigned long long propagation;
    unsigned long long userns_fd; // a user-namespace file, for MOUNT_ATTR_IDMAP in attr_set
};
#define MOUNT_ATTR_SIZE_VER0 32

// ---- open_tree ----
#define OPEN_TREE_CLONE 0x1
#define OPEN_TREE_NAMESPACE 0x2
#define OPEN_TREE_SYMLINK_NOFOLLOW 0x100
#define OPEN_TREE_NO_AUTOMOUNT 0x800
#define OPEN_TREE_EMPTY_PATH 0x1000
#define OPEN_TREE_RECURSIVE 0x8000
#define OPEN_TREE_CLOEXEC 0x80000

// ---- move_mount ----
#define MOVE_MOUNT_F_SYMLINKS 0x1
#define MOVE_MOUNT_F_AUTOMOUNTS 0x2
#define MOVE_MOUNT_F_EMPTY_PATH 0x4
#define MOVE_MOUNT_T_SYMLINKS 0x10
#define MOVE_MOUNT_T_AUTOMOUNTS 0x20
#define MOVE_MOUNT_T_EMPTY_PATH 0x40
#define MOVE_MOUNT_SET_GROUP 0x100
#define MOVE_MOUNT_BENEATH 0x200

// ---- mount_setattr ----
#define MOUNT_SETATTR_SYMLINK_NOFOLLOW 0x100
#define MOUNT_SETATTR_NO_AUTOMOUNT 0x800
#define MOUNT_SETATTR_EMPTY_PATH 0x1000
#define MOUNT_SETATTR_RECURSIVE 0x8000

// ---- statmount and listmount ----
// The request: version 0 is 24 bytes, version 1 adds the namespace id; a larger request, up to
// 4096 bytes, is accepted when every byte past 32 is zero.
struct mnt_id_request {
    unsigned int size;
    unsigned int fd;                // a mount-namespace file, or (STATMOUNT_BY_FD) any file
    unsigned long long mnt_id;      // a unique mount id; LISTMOUNT_ROOT for the namespace root
    unsigned long long param;       // statmount: the request mask; listmount: the last id returned
    unsigned long long mnt_ns_id;   // 0: not given
};
#define MNT_ID_REQ_SIZE_VER0 24
#define MNT_ID_REQ_SIZE_VER1 32
#define LISTMOUNT_ROOT 0xffffffffffffffffULL

#define STATMOUNT_BY_FD 0x1 // statmount: the request's descriptor names the mount
#define LISTMOUNT_REVERSE 0x1

// The first 512 bytes of statmount's buffer; the string area follows at byte 512 and the
// string fields are offsets into it.
struct statmount_reply {
    unsigned int size;            // min(buffer size, 512) plus the string area's bytes
    unsigned int mnt_opts;        // STATMOUNT_MNT_OPTS
    unsigned long long mask;      // the fields filled
    unsigned int sb_dev_major;    // STATMOUNT_SB_BASIC
    unsigned int sb_dev_minor;
    unsigned long long sb_magic;
    unsigned int sb_flags;        // 0x1 read-only, 0x10 sync, 0x80 dirsync, 0x2000000 lazytime
    unsigned int fs_type;         // STATMOUNT_FS_TYPE
    unsigned long long mnt_id;    // STATMOUNT_MNT_BASIC
    unsigned long long mnt_parent_id;
    unsigned int mnt_id_old;
    unsigned int mnt_parent_id_old;
    unsigned long long mnt_attr;
    unsigned long long mnt_propagation;
    unsigned long long mnt_peer_group;
    unsigned long long mnt_master;
    unsigned long long propagate_from; // STATMOUNT_PROPAGATE_FROM
    unsigned int mnt_root;        // STATMOUNT_MNT_ROOT
    unsigned int mnt_point;       // STATMOUNT_MNT_POINT
    unsigned long long mnt_ns_id; // STATMOUNT_MNT_NS_ID
    unsigned int fs_subtype;      // STATMOUNT_FS_SUBTYPE
    unsigned int sb_source;       // STATMOUNT_SB_SOURCE
    unsigned int opt_num;         // STATMOUNT_OPT_ARRAY
    unsigned int opt_array;
    unsigned int opt_sec_num;     // STATMOUNT_OPT_SEC_ARRAY
    unsigned int opt_sec_array;
    unsigned long long supported_mask; // STATMOUNT_SUPPORTED_MASK
    unsigned int mnt_uidmap_num;  // STATMOUNT_MNT_UIDMAP
    unsigned int mnt_uidmap;
    unsigned int mnt_gidmap_num;  // STATMOUNT_MNT_GIDMAP
    unsigned int mnt_gidmap;
    unsigned long long reserved[43];
};
#define STATMOUNT_REPLY_SIZE 512

#define STATMOUNT_SB_BASIC 0x1ULL
#define STATMOUNT_MNT_BASIC 0x2ULL
#define STATMOUNT_PROPAGATE_FROM 0x4ULL
#define STATMOUNT_MNT_ROOT 0x8ULL
#define STATMOUNT_MNT_POINT 0x10ULL
#define STATMOUNT_FS_TYPE 0x20ULL
#define STATMOUNT_MNT_NS_ID 0x40ULL
#define STATMOUNT_MNT_OPTS 0x80ULL
#define STATMOUNT_FS_SUBTYPE 0x100ULL
#define STATMOUNT_SB_SOURCE 0x200ULL
#define STATMOUNT_OPT_ARRAY 0x400ULL
#define STATMOUNT_OPT_SEC_ARRAY 0x800ULL
#define STATMOUNT_SUPPORTED_MASK 0x1000ULL
#define STATMOUNT_MNT_UIDMAP 0x2000ULL
#define STATMOUNT_MNT_GIDMAP 0x4000ULL
#define STATMOUNT_STRING_REQ 0x6fb8ULL  // the bits that ask for strings
#define STATMOUNT_SUPPORTED 0x7fffULL

#define MNT_ID_UNIQUE_MIN 2147483648ULL // unique ids are above this

#define OFFSET_CHECK_(rec, field, off) static_assert(__builtin_offsetof(struct rec, field) == (off), #rec "." #field)
OFFSET_CHECK_(mount_attr_record, attr_set, 0);
OFFSET_CHECK_(mount_attr_record, attr_clr, 8);
OFFSET_CHECK_(mount_attr_record, propagation, 16);
OFFSET_CHECK_(mount_attr_record, userns_fd, 24);
static_assert(sizeof(struct mount_attr_record) == MOUNT_ATTR_SIZE_VER0, "mount_attr_record");
OFFSET_CHECK_(mnt_id_request, size, 0);
OFFSET_CHECK_(mnt_id_request, fd, 4);
OFFSET_CHECK_(mnt_id_request, mnt_id, 8);
OFFSET_CHECK_(mnt_id_request, param, 16);
OFFSET_CHECK_(mnt_id_request, mnt_ns_id, 24);
static_assert(sizeof(struct mnt_id_request) == MNT_ID_REQ_SIZE_VER1, "mnt_id_request");
OFFSET_CHECK_(statmount_reply, size, 0);
OFFSET_CHECK_(statmount_reply, mnt_opts, 4);
OFFSET_CHECK_(statmount_reply, mask, 8);
OFFSET_CHECK_(statmount_reply, sb_dev_major, 16);
OFFSET_CHECK_(statmount_reply, sb_dev_minor, 20);
OFFSET_CHECK_(statmount_reply, sb_magic, 24);
OFFSET_CHECK_(statmount_reply, sb_flags, 32);
OFFSET_CHECK_(statmount_reply, fs_type, 36);
OFFSET_CHECK_(statmount_reply, mnt_id, 40);
OFFSET_CHECK_(statmount_reply, mnt_parent_id, 48);
OFFSET_CHECK_(statmount_reply, mnt_id_old, 56);
OFFSET_CHECK_(statmount_reply, mnt_parent_id_old, 60);
OFFSET_CHECK_(statmount_reply, mnt_attr, 64);
OFFSET_CHECK_(statmount_reply, mnt_propagation, 72);
OFFSET_CHECK_(statmount_reply, mnt_peer_group, 80);
OFFSET_CHECK_(statmount_reply, mnt_master, 88);
OFFSET_CHECK_(statmount_reply, propagate_from, 96);
OFFSET_CHECK_(statmount_reply, mnt_root, 104);
OFFSET_CHECK_(statmount_reply, mnt_point, 108);
OFFSET_CHECK_(statmount_reply, mnt_ns_id, 112);
OFFSET_CHECK_(statmount_reply, fs_subtype, 120);
OFFSET_CHECK_(statmount_reply, sb_source, 124);
OFFSET_CHECK_(statmount_reply, opt_num, 128);
OFFSET_CHECK_(statmount_reply, opt_array, 132);
OFFSET_CHECK_(statmount_reply, opt_sec_num, 136);
OFFSET_CHECK_(statmount_reply, opt_sec_array, 140);
OFFSET_CHECK_(statmount_reply, supported_mask, 144);
OFFSET_CHECK_(statmount_reply, mnt_uidmap_num, 152);
OFFSET_CHECK_(statmount_reply, mnt_uidmap, 156);
OFFSET_CHECK_(statmount_reply, mnt_gidmap_num, 160);
OFFSET_CHECK_(statmount_reply, mnt_gidmap, 164);
OFFSET_CHECK_(statmount_reply, reserved, 168);
static_assert(sizeof(struct statmount_reply) == STATMOUNT_REPLY_SIZE, "statmount_reply");
#undef OFFSET_CHECK_
