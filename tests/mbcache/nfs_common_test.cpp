// The NFS status conversions and the server-side-copy slots the NFS modules share through the
// image.  The expected numbers are the protocol's status codes and this processor's error
// numbers, written as plain integers from the protocol tables, not taken from the code.
#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <vorel/nfs_common.h>

#include "../../kernel/module/internal.h"

using namespace vorel;

namespace vorel {
// The slots hold pointers to this type, so the test needs real objects to point at. The definition
// sits in namespace vorel because the same name in another namespace would be a different type,
// whose address the register calls would not accept.
struct nfs4_ssc_client_ops {
    // Never read: the assertions compare addresses only.
    int tag;
};
struct nfs_ssc_client_ops {
    int tag;
};
} // namespace vorel

namespace {

// One row: the argument passed and the exact result expected. The sign of each side depends on the
// direction of the conversion under test.
struct conv {
    int in, out;
};

} // namespace

TEST(nfs_common, version_2_and_3_statuses_map_through_the_whole_table)
{
    // Small statuses mostly map to their own negation, but 63, 66, 69, 70 and 71 do not: 69 gives
    // -122. Status 3 giving -5 rather than -3 shows that an unlisted value is not simply negated.
    const conv rows[] = {
        {0, 0},          {1, -1},         {2, -2},         {5, -5},         {6, -6},
        {13, -13},       {17, -17},       {18, -18},       {19, -19},       {20, -20},
        {21, -21},       {22, -22},       {27, -27},       {28, -28},       {30, -30},
        {31, -31},       {63, -36},       {66, -39},       {69, -122},      {70, -116},
        {71, -66},       {10001, -521},   {10002, -522},   {10003, -523},   {10004, -524},
        {10005, -525},   {10006, -121},   {10007, -527},   {10008, -528},
        // Not in the table: the default.
        {10009, -5},     {3, -5},         {-1, -5},        {10029, -5},     {0x7fffffff, -5},
    };
    for (const conv &r : rows)
        EXPECT_EQ(nfs_stat_to_errno(r.in), r.out) << r.in;
}

TEST(nfs_common, version_4_statuses_map_through_both_tables_or_fall_back)
{
    // The version 3 table does not carry over: 19 and 71 have entries there but give -121 here,
    // and 10002 gives -10002 instead of -522. The rows 10000, 10001, 10100 and 10101 pin both ends
    // of the negated range.
    const conv rows[] = {
        // The first table.
        {0, 0},           {1, -1},          {2, -2},          {5, -5},          {6, -6},
        {13, -13},        {17, -17},        {18, -18},        {20, -20},        {21, -21},
        {22, -22},        {27, -27},        {28, -28},        {30, -30},        {31, -31},
        {63, -36},        {66, -39},        {69, -122},       {70, -116},       {10001, -521},
        {10003, -523},    {10004, -524},    {10005, -525},    {10007, -527},    {10029, -40},
        {10045, -35},
        // The second.
        {10006, -121},    {10012, -11},     {10044, -95},     {10095, -61},     {10096, -7},
        // Neither: negated inside 10001..10100, remote I/O error outside.
        {10050, -10050},  {10002, -10002},  {10100, -10100},  {10101, -121},    {10000, -121},
        {7, -121},        {19, -121},       {71, -121},       {-3, -121},       {0x7fffffff, -121},
    };
    for (const conv &r : rows)
        EXPECT_EQ(nfs4_stat_to_errno(r.in), r.out) << r.in;
}

TEST(nfs_common, local_io_errors_become_version_4_statuses)
{
    // Only the first version 4 table is reversed. The second maps 10012 to -11 and 10096 to -7,
    // yet -11 comes back as 10008 and -7 as 27. The reverse also loses detail, since -9 and -116
    // both give 70. Errors go in negative: a positive 5 is a server fault.
    const conv rows[] = {
        // The reverse of the first version 4 table comes first.
        {0, 0},          {-1, 1},         {-2, 2},         {-5, 5},         {-13, 13},
        {-36, 63},       {-116, 70},      {-521, 10001},   {-40, 10029},    {-35, 10045},
        // Then the local-I/O table.
        {-121, 5},       {-11, 10008},    {-7, 27},        {-9, 70},        {-518, 70},
        {-110, 10008},   {-512, 10008},   {-12, 10008},    {-26, 5},        {-16, 5},
        {-526, 10006},   {-23, 10006},    {-117, 5},       {-126, 1},
        // Neither: server fault.
        {-3, 10006},     {-19, 10006},    {-528, 10006},   {5, 10006},      {-95, 10006},
    };
    for (const conv &r : rows)
        EXPECT_EQ(nfs_localio_errno_to_nfs4_stat(r.in), r.out) << r.in;
}

TEST(nfs_common, registration_replaces_the_slot_and_only_the_registered_ops_clear_it)
{
    // Static storage keeps these addresses valid even if a failed expectation leaves one
    // registered after the test returns.
    static const nfs4_ssc_client_ops a4{1}, b4{2};
    static const nfs_ssc_client_ops a{3}, b{4};
    // The slots are global to the program, so this relies on nothing having registered before. The
    // test ends with both empty again.
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);

    nfs42_ssc_register(&a4);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, &a4);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr) << "the other slot is untouched";
    nfs42_ssc_register(&b4);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, &b4);
    // a4 was already replaced by b4, so a late unregister from the former holder must not remove
    // its successor.
    nfs42_ssc_unregister(&a4);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, &b4) << "not the registered ones";
    nfs42_ssc_unregister(nullptr);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, &b4);

    nfs_ssc_register(&a);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, &a);
    nfs_ssc_register(&b);
    nfs_ssc_unregister(&a);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, &b);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, &b4);

    // Cleared while the other slot is still occupied, to show that neither unregister touches its
    // neighbour.
    nfs42_ssc_unregister(&b4);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, &b);
    nfs_ssc_unregister(&b);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
}

TEST(nfs_common, the_conversions_and_slots_are_exported_for_modules)
{
    test_kernel::boot("", true); // as the cache tests of this program boot
    // Functions and the slot table, a data object, share one list, hence the casts to a plain
    // address.
    const struct {
        const char *name;
        const void *addr;
    } rows[] = {
        {"nfs_stat_to_errno", reinterpret_cast<const void *>(&nfs_stat_to_errno)},
        {"nfs4_stat_to_errno", reinterpret_cast<const void *>(&nfs4_stat_to_errno)},
        {"nfs_localio_errno_to_nfs4_stat", reinterpret_cast<const void *>(&nfs_localio_errno_to_nfs4_stat)},
        {"nfs42_ssc_register", reinterpret_cast<const void *>(&nfs42_ssc_register)},
        {"nfs42_ssc_unregister", reinterpret_cast<const void *>(&nfs42_ssc_unregister)},
        {"nfs_ssc_register", reinterpret_cast<const void *>(&nfs_ssc_register)},
        {"nfs_ssc_unregister", reinterpret_cast<const void *>(&nfs_ssc_unregister)},
        {"nfs_ssc_client_tbl", reinterpret_cast<const void *>(&nfs_ssc_client_tbl)},
    };
    for (const auto &r : rows) {
        symbol_query q = {};
        q.name = r.name;
        // Must stop the test on failure, because q.sym is dereferenced below.
        ASSERT_TRUE(find_symbol(&q)) << r.name;
        // A null owner means that the image itself provides the symbol, not a loaded module.
        EXPECT_EQ(q.owner, nullptr) << r.name;
        // The comparison is made on the address narrowed to 32 bits.
        EXPECT_EQ(q.sym->value, u32(uintptr_t(r.addr))) << r.name;
    }
}
