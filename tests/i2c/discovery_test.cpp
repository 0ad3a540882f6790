// How clients come into being besides a direct creation: the adapter's "new_device" and
// "delete_device" files written by path, board tables registered before their adapters,
// detection by drivers over their address lists, scans of candidate addresses, the children of
// the adapter's device-tree node, ancillary addresses and the device-ID query.
#include "tests/i2c/i2c_env.h"

#include <vorel/errno.h>
#include <vorel/of.h>

using namespace i2c_test;

namespace {

// Both paths name bus 0, so the test needs its adapter to be the one that received number 0.
const char *const NEW = "devices/i2c-0/new_device";
const char *const DEL = "devices/i2c-0/delete_device";

// The two tables depend on each other: the clients made by the first are the ones the second
// collides with, and the deletions at the end use them too.
TEST(i2c_discovery, new_device_and_delete_device_by_path)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        struct made_case {
            std::string text;
            const char *device;
            const char *message;
        };
        // The address text carries the client's kind. 0xa050 is 0x50 plus 0xa000 for a 10-bit
        // client and 0x1030 is 0x30 plus 0x1000 for an own address, so the directory keeps the
        // encoded number while the log prints the bare address. "82" is decimal for 0x52. The
        // third row can reuse 0x50 because the encoded numbers differ.
        const made_case made[] = {
            {"eeprom 0x50", "0-0050", "new_device: Instantiated device eeprom at 0x50"},
            {"eeprom 0x51\n", "0-0051", "new_device: Instantiated device eeprom at 0x51"},
            {"eeprom 0xa050", "0-a050", "new_device: Instantiated device eeprom at 0x50"},
            {"nineteen-characters 82", "0-0052", "Instantiated device nineteen-characters at 0x52"},
            {"own 0x1030", "0-1030", "Instantiated device own at 0x30"},
        };
        for (const auto &c : made) {
            SCOPED_TRACE(c.text);
            test_log::clear();
            // A successful write consumes the whole text, a trailing newline included, so the
            // result equals the string's size.
            EXPECT_EQ(dcore_test::write_file(NEW, c.text), vorel::ssize_t(c.text.size()));
            EXPECT_TRUE(dcore_test::in_sysfs(std::string("devices/i2c-0/") + c.device));
            EXPECT_TRUE(logged(c.message)) << test_log::plain();
        }
        std::string name;
        EXPECT_GT(dcore_test::read_file("devices/i2c-0/0-a050/name", &name), 0);
        EXPECT_EQ(name, "eeprom\n");

        struct refused_case {
            const char *file;
            std::string text;
            int err;
            const char *message;
        };
        // The 19-character name above was accepted and the 20-character one here is refused, which
        // puts the limit at 19. The -EBUSY row relies on 0x50 having been taken by the first
        // table, and -ENOENT on nothing having been made at 0x57. A space with no number after it
        // counts as an unreadable address, not as a missing parameter.
        const refused_case refused[] = {
            {NEW, "eeprom", -EINVAL, "new_device: Missing parameters"},
            {NEW, "twenty-characters-xx 0x53", -EINVAL, "new_device: Invalid device name"},
            {NEW, "eeprom zz", -EINVAL, "new_device: Can't parse I2C address"},
            {NEW, "eeprom ", -EINVAL, "new_device: Can't parse I2C address"},
            {NEW, "eeprom 0x53 extra", -EINVAL, "new_device: Extra parameters"},
            {NEW, "eeprom 0x53x", -EINVAL, "new_device: Extra parameters"},
            {NEW, "eeprom 0x50", -EBUSY, "Failed to register i2c client eeprom at 0x50 (-16)"},
            {NEW, "eeprom 0x80", -EINVAL, "Invalid 7-bit I2C address 0x80"},
            {DEL, "zz", -EINVAL, "delete_device: Can't parse I2C address"},
            {DEL, "0x50 0", -EINVAL, "delete_device: Extra parameters"},
            {DEL, "0x57", -ENOENT, "delete_device: Can't find device in list"},
        };
        for (const auto &c : refused) {
            SCOPED_TRACE(c.text);
            test_log::clear();
            EXPECT_EQ(dcore_test::write_file(c.file, c.text), c.err);
            EXPECT_TRUE(logged(c.message)) << test_log::plain();
        }
        // Several refused rows name 0x53, so one check shows that none of them left a client
        // behind.
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0053"));

        // 0x50 deletes the 7-bit client; the 10-bit one needs its encoded address.
        test_log::clear();
        // Five is the four characters of the address and the newline.
        EXPECT_EQ(dcore_test::write_file(DEL, "0x50\n"), 5);
        EXPECT_TRUE(logged("delete_device: Deleting device eeprom at 0x50")) << test_log::plain();
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0050"));
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-a050"));
        // The 10-bit client at 0xa050 still exists here, so -ENOENT also shows that the plain
        // number does not match it.
        EXPECT_EQ(dcore_test::write_file(DEL, "0x50"), -ENOENT);
        EXPECT_EQ(dcore_test::write_file(DEL, "0xa050"), 6);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-a050"));
        // The freed address takes a new client, its text ended by a newline this time.
        EXPECT_EQ(dcore_test::write_file(NEW, "eeprom 0x50\n"), 12);
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-0050"));

        // Only clients made through "new_device" can be deleted this way.
        i2c_client *direct = new_client(&t.adap, "direct", 0x60);
        ASSERT_FALSE(IS_ERR(direct));
        EXPECT_EQ(dcore_test::write_file(DEL, "0x60"), -ENOENT);
        i2c_unregister_device(direct);
        // The rest go with the adapter.
        t.del();
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0"));
    });
}

// Board entries are tied to a bus number and wait for that bus: registering them creates nothing
// until an adapter with the number is added.
TEST(i2c_discovery, board_entries_number_the_bus_and_become_clients)
{
    i2c_run([] {
        // The entry with the invalid address stands in the middle, so the client at 0x48 proves
        // that a failed entry does not end the walk over the table.
        const i2c_device_info infos[] = {
            {.type = "rtc", .addr = 0x68},
            {.type = "bad", .addr = 0x00},
            {.type = "temp", .addr = 0x48},
        };
        ASSERT_EQ(i2c_register_board_info(3, infos, 3), 0);
        test_adapter dyn("dynamic"), three("three");
        ASSERT_EQ(dyn.add(), 0);
        // The entries for bus 3 reserve the numbers up to 3, so an adapter that asks for no
        // particular number gets 4.
        EXPECT_EQ(dyn.adap.nr, 4);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-4/4-0068"));
        test_log::clear();
        // A reserved number can still be claimed by asking for it explicitly, and this is the step
        // that turns the entries into clients.
        ASSERT_EQ(three.add_numbered(3), 0);
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-3/3-0068"));
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-3/3-0048"));
        EXPECT_TRUE(logged("Can't create device at 0x00")) << test_log::plain();
        three.del();
        dyn.del();
    });
}

// A driver that detects chips at the addresses of its list: it names every address it finds.
struct detecting_driver {
    // The callbacks are lambdas without captures, stored as plain function pointers, so they can't
    // reach an object and their state has to be static. All instances share it and the constructor
    // resets it, so a test must set refuse_at and unnamed_at after construction and use one
    // instance at a time.
    static inline std::vector<u16> detected;
    static inline int refuse_at = -1; // an address detect() answers -ENODEV for
    // For this address detect() succeeds but leaves the type empty. The default of -1 matches no
    // u16 address.
    static inline int unnamed_at = -1;
    // Room for seven addresses and the terminator; the constructor does not check the count.
    static inline u16 list[8];
    i2c_client_driver drv = {};
    explicit detecting_driver(std::initializer_list<u16> addrs)
    {
        detected.clear();
        refuse_at = unnamed_at = -1;
        size_t i = 0;
        for (u16 a : addrs)
            list[i++] = a;
        // The core is given no length, so the list must end with this marker. Six addresses, for
        // example, put it at index 6.
        list[i] = I2C_CLIENT_END;
        static const i2c_id_entry ids[] = {{"found", 0}, {}};
        // Detection needs a class bit shared by driver and adapter, so the tests set the same
        // class on the adapter.
        drv.class_ = I2C_CLASS_HWMON;
        drv.driver.name = "detector";
        drv.id_table = ids;
        drv.probe = [](i2c_client *) { return 0; };
        drv.address_list = list;
        // The address is recorded before the answer is chosen, so refused and unnamed addresses
        // appear in the list as well. It therefore tells which addresses reached detect(), not
        // which became clients.
        drv.detect = [](i2c_client *c, i2c_device_info *info) {
            detected.push_back(c->addr);
            if (c->addr == refuse_at)
                return -ENODEV;
            if (c->addr != unnamed_at)
                std::snprintf(info->type, sizeof info->type, "found");
            return 0;
        };
    }
};

TEST(i2c_discovery, detection_probes_eeproms_by_reading_and_stops_at_0x78)
{
    i2c_run([] {
        // 0x21 is placed after the invalid 0x78 on purpose: it is a usable address, so its absence
        // below can come only from the scan having stopped.
        detecting_driver d({0x20, 0x50, 0x5f, 0x33, 0x78, 0x21});
        // The driver is registered first, so detection runs inside the adapter's add().
        ASSERT_EQ(i2c_add_driver(&d.drv), 0);
        test_adapter t;
        t.adap.class_ = I2C_CLASS_HWMON;
        test_log::clear();
        ASSERT_EQ(t.add(), 0);
        // Quick writes where they are harmless, read-bytes at 0x30-0x37 and 0x50-0x5f.
        EXPECT_EQ(t.take_log(), "1: w20[]; 1: r50(1); 1: r5f(1); 1: r33(1)");
        // The adapter answers with success by default, so the four addresses that were probed all
        // reached detect().
        EXPECT_EQ(detecting_driver::detected, (std::vector<u16>{0x20, 0x50, 0x5f, 0x33}));
        EXPECT_TRUE(logged("Invalid probe address 0x78")) << test_log::plain();
        for (const char *dev : {"0-0020", "0-0050", "0-005f", "0-0033"})
            EXPECT_TRUE(dcore_test::in_sysfs(std::string("devices/i2c-0/") + dev)) << dev;
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0021"));
        // The driver's detected clients go with it.
        i2c_del_driver(&d.drv);
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0020"));
        t.del();
    });
}

// The first part detects from the driver's registration and varies what happens at each address;
// the second detects from the adapter's registration and varies the adapter's class and functions.
TEST(i2c_discovery, detection_rules)
{
    i2c_run([] {
        // Registered after the adapter: the driver's registration detects.  Busy addresses and
        // silent ones are skipped; -ENODEV moves on; an empty name is reported.
        test_adapter t;
        t.adap.class_ = I2C_CLASS_HWMON;
        ASSERT_EQ(t.add(), 0);
        // Created before the driver is registered, so that 0x22 is already occupied when the scan
        // gets there.
        i2c_client *busy = new_client(&t.adap, "busy", 0x22);
        detecting_driver d({0x21, 0x22, 0x23, 0x24, 0x25});
        detecting_driver::refuse_at = 0x23;
        detecting_driver::unnamed_at = 0x24;
        // The hook sees the current transfer as the last log entry and picks its result. It has to
        // set 0 again for the others, or the -ENXIO given for 0x21 would stick and silence the
        // rest of the list.
        t.during = [&] {
            // 0x21 is silent.
            if (t.log.back() == "1: w21[]")
                t.result = -ENXIO;
            else
                t.result = 0;
        };
        test_log::clear();
        ASSERT_EQ(i2c_add_driver(&d.drv), 0);
        t.during = nullptr;
        t.result = 0;
        // 0x22 is missing from the log, so a busy address is not even probed. 0x21 was probed but
        // is missing from the detected list, because a silent address never reaches detect().
        EXPECT_EQ(t.take_log(), "1: w21[]; 1: w23[]; 1: w24[]; 1: w25[]");
        EXPECT_EQ(detecting_driver::detected, (std::vector<u16>{0x23, 0x24, 0x25}));
        EXPECT_TRUE(logged("detector detection function provided no name for 0x24")) << test_log::plain();
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-0025"));
        // 0x23 and 0x24 both reached detect() but neither becomes a client: one was refused and
        // the other was given no name.
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0023"));
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0024"));
        i2c_del_driver(&d.drv);
        i2c_unregister_device(busy);
        t.del();

        struct class_case {
            const char *what;
            unsigned adapter_class;
            u32 func;
            bool probed;
            const char *message;
        };
        // A func of 0 keeps the test adapter's own functions. Class 0x2 shares no bit with the
        // driver's class. The last row offers plain I2C alone, without the SMBus quick write or
        // byte read that detection needs, so the matching class is not enough.
        const class_case classes[] = {
            {"no common class", 0x2, 0, false, nullptr},
            {"withdrawing adapter", I2C_CLASS_DEPRECATED, 0, false, nullptr},
            {"withdrawing, still detecting", I2C_CLASS_DEPRECATED | I2C_CLASS_HWMON, 0, true,
             "This adapter will soon drop class based instantiation of devices. Please make sure client 0x26 gets "
             "instantiated by other means."},
            {"no probing method", I2C_CLASS_HWMON, I2C_FUNC_I2C, false,
             "No suitable probing method supported for address 0x26"},
        };
        for (const auto &c : classes) {
            SCOPED_TRACE(c.what);
            // A new driver object for each row empties the detected list, so the check below sees
            // this row's probes alone.
            detecting_driver dd({0x26});
            ASSERT_EQ(i2c_add_driver(&dd.drv), 0);
            test_adapter a;
            a.adap.class_ = c.adapter_class;
            if (c.func)
                a.func = c.func;
            test_log::clear();
            ASSERT_EQ(a.add(), 0);
            EXPECT_EQ(!detecting_driver::detected.empty(), c.probed);
            if (c.message)
                EXPECT_TRUE(logged(c.message)) << test_log::plain();
            a.del();
            i2c_del_driver(&dd.drv);
        }
    });
}

TEST(i2c_discovery, scanned_devices)
{
    i2c_run([] {
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        i2c_client *busy = new_client(&t.adap, "busy", 0x20);
        // Static so that the captureless probe function can use it; cleared next because it
        // outlives the test body.
        static std::vector<u16> probed;
        probed.clear();
        // The comma expression records the address first and then answers yes for 0x22 alone.
        auto probe = [](i2c_adapter *, u16 addr) { return probed.push_back(addr), addr == 0x22 ? 1 : 0; };
        // Each entry takes a different path: 0x05 is outside the valid range and is logged, 0x20
        // is busy and skipped, 0x21 is probed and says no, 0x22 says yes, and 0x23 is never
        // reached.
        const u16 list[] = {0x05, 0x20, 0x21, 0x22, 0x23, I2C_CLIENT_END};
        i2c_device_info info = {.type = "scanned"};
        test_log::clear();
        i2c_client *c = i2c_new_scanned_device(&t.adap, &info, list, probe);
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_EQ(c->addr, 0x22);
        EXPECT_EQ(probed, (std::vector<u16>{0x21, 0x22}));
        EXPECT_TRUE(logged("Invalid 7-bit address 0x05")) << test_log::plain();
        // 0x23 is free and valid, so the -ENODEV comes from the probe's refusal and not from a
        // skipped address.
        const u16 none[] = {0x23, I2C_CLIENT_END};
        EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&t.adap, &info, none, probe)), -ENODEV);
        // The default probe: a quick read answered.
        EXPECT_EQ(i2c_probe_func_quick_read(&t.adap, 0x30), 1);
        // One message of length zero. Nothing else is in the log because the scans above used the
        // test's own probe function, which sends nothing.
        EXPECT_EQ(t.take_log(), "1: r30(0)");
        i2c_unregister_device(c);
        i2c_unregister_device(busy);
        t.del();
    });
}

// The first tree node covers the good, flagged, broken and disabled children of an adapter; the
// second covers a node whose clients sit one level deeper.
TEST(i2c_discovery, device_tree_children_become_clients_once)
{
    i2c_run([] {
        blob_writer w;
        w.begin("");
        w.begin("bus");
        // One address cell and no size cell, so each child's "reg" is a single number.
        w.u32("#address-cells", 1);
        w.u32("#size-cells", 0);
        w.begin("eeprom@50");
        w.str("compatible", "acme,eeprom");
        w.u32("reg", 0x50);
        w.end();
        w.begin("wide@50");
        w.str("compatible", "acme,wide");
        // The top bit of "reg" marks a 10-bit address, so this is 0x50 again in the other address
        // space and does not collide with the eeprom.
        w.u32("reg", 0x80000050);
        // A property without a value: its presence alone sets the wake flag checked below.
        w.raw("wakeup-source", nullptr, 0);
        w.end();
        w.begin("own@30");
        w.str("compatible", "acme,target");
        // Bit 30 marks an own address: 0x40000030 is address 0x30 on which the adapter itself
        // answers.
        w.u32("reg", 0x40000030);
        w.raw("host-notify", nullptr, 0);
        w.end();
        w.begin("noreg");
        w.str("compatible", "acme,noreg");
        w.end();
        // It has a valid "reg" but no "compatible", so no client name can be derived from it.
        w.begin("nocompat@40");
        w.u32("reg", 0x40);
        w.end();
        w.begin("off@41");
        w.str("compatible", "acme,off");
        w.u32("reg", 0x41);
        w.str("status", "disabled");
        w.end();
        w.end();
        w.begin("nested");
        w.begin("i2c-bus");
        w.begin("chip@10");
        w.str("compatible", "acme,chip");
        w.u32("reg", 0x10);
        w.end();
        w.end();
        w.begin("ignored@11");
        w.str("compatible", "acme,ignored");
        w.u32("reg", 0x11);
        w.end();
        w.end();
        w.end();
        // Declared before the adapters, so it is destroyed after them and their node pointers stay
        // valid.
        swapped_tree tree(w.finish());

        test_adapter t;
        // Must come before add(), which walks the children of the node set here.
        device_set_node(&t.adap.dev, of_fwnode_handle(tree.node("/bus")));
        test_log::clear();
        ASSERT_EQ(t.add(), 0);
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-0050"));
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-a050"));
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-1030"));
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0041"));
        std::string log = test_log::plain();
        EXPECT_TRUE(logged("of_i2c: invalid reg on /bus/noreg")) << log;
        EXPECT_TRUE(logged("Failed to create I2C device for /bus/noreg")) << log;
        EXPECT_TRUE(logged("of_i2c: modalias failure on /bus/nocompat@40")) << log;
        EXPECT_TRUE(of_node_check_flag(tree.node("/bus/eeprom@50"), OF_POPULATED));
        // The mark is taken back when the creation fails, which is what lets a later run try the
        // node again.
        EXPECT_FALSE(of_node_check_flag(tree.node("/bus/noreg"), OF_POPULATED));

        i2c_client *wide = i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/bus/wide@50")));
        ASSERT_TRUE(wide);
        // The name is the "compatible" string without its vendor part, "acme,wide" giving "wide".
        EXPECT_STREQ(wide->name, "wide");
        EXPECT_EQ(wide->addr, 0x50);
        EXPECT_EQ(wide->flags, I2C_CLIENT_TEN | I2C_CLIENT_WAKE);
        // The lookup returned the client with a reference held, which the caller has to drop.
        put_device(&wide->dev);
        i2c_client *own = i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/bus/own@30")));
        ASSERT_TRUE(own);
        EXPECT_EQ(own->flags, I2C_CLIENT_SLAVE | I2C_CLIENT_HOST_NOTIFY);
        put_device(&own->dev);

        // A second run skips the populated children (no busy clients, no new ones).
        test_log::clear();
        of_i2c_register_devices(&t.adap);
        EXPECT_FALSE(logged("Failed to register i2c client")) << test_log::plain();
        EXPECT_TRUE(logged("of_i2c: invalid reg on /bus/noreg")) << "the failed one is tried again";

        // Unregistering clears the mark.
        i2c_client *ee = i2c_find_device_by_fwnode(of_fwnode_handle(tree.node("/bus/eeprom@50")));
        ASSERT_TRUE(ee);
        // The lookup's reference goes first; the client stays valid for the next call because it
        // is still registered.
        put_device(&ee->dev);
        i2c_unregister_device(ee);
        EXPECT_FALSE(of_node_check_flag(tree.node("/bus/eeprom@50"), OF_POPULATED));
        t.del();

        // The "i2c-bus" child holds the clients when there is one.
        test_adapter n;
        // The first adapter is gone, so this one gets bus number 0 again and the same paths apply.
        device_set_node(&n.adap.dev, of_fwnode_handle(tree.node("/nested")));
        ASSERT_EQ(n.add(), 0);
        EXPECT_TRUE(dcore_test::in_sysfs("devices/i2c-0/0-0010"));
        // The direct child of the node is passed over once an "i2c-bus" child exists.
        EXPECT_FALSE(dcore_test::in_sysfs("devices/i2c-0/0-0011"));
        n.del();
    });
}

TEST(i2c_discovery, ancillary_addresses_and_the_device_id)
{
    i2c_run([] {
        blob_writer w;
        w.begin("");
        w.begin("codec@50");
        w.str("compatible", "acme,codec");
        // "reg" and "reg-names" are matched by position: "aux" is the second name, so it stands
        // for 0x51.
        w.cells("reg", {0x50, 0x51});
        w.strs("reg-names", {"main", "aux"});
        w.end();
        w.end();
        swapped_tree tree(w.finish());
        test_adapter t;
        ASSERT_EQ(t.add(), 0);
        i2c_device_info info = {.type = "codec", .addr = 0x50, .fwnode = of_fwnode_handle(tree.node("/codec@50"))};
        i2c_client *c = i2c_new_client_device(&t.adap, &info);
        ASSERT_FALSE(IS_ERR(c));
        i2c_client *aux = i2c_new_ancillary_device(c, "aux", 0x60);
        ASSERT_FALSE(IS_ERR(aux));
        // The firmware's address for "aux" wins over the 0x60 passed as the default.
        EXPECT_EQ(aux->addr, 0x51);
        EXPECT_STREQ(aux->name, "dummy");
        i2c_client *other = i2c_new_ancillary_device(c, "other", 0x60);
        ASSERT_FALSE(IS_ERR(other));
        // "other" is not among the names, so here the default is used.
        EXPECT_EQ(other->addr, 0x60);

        // Device ID: an I2C-block read of three bytes at 0x7c, the client's address as command.
        t.replies = {0x12, 0x34, 0x56};
        t.take_log();
        i2c_device_identity id = {};
        EXPECT_EQ(i2c_get_device_id(c, &id), 0);
        // The command byte is the client's address shifted left by one: 0x50 becomes 0xa0.
        EXPECT_EQ(t.take_log(), "2: w7c[a0] r7c(3)");
        // The three bytes form the 24-bit number 0x123456. Its top 12 bits are the manufacturer,
        // 0x123; the next 9 are the part, 0x456 >> 3 = 0x8a; the low 3 are the revision, 0x456 & 7
        // = 6.
        EXPECT_EQ(id.manufacturer_id, 0x123);
        EXPECT_EQ(id.part_id, 0x8a);
        EXPECT_EQ(id.die_revision, 6);
        // With plain I2C alone the adapter no longer offers the SMBus block read, and the query is
        // refused even though it worked a moment ago.
        t.func = I2C_FUNC_I2C;
        EXPECT_EQ(i2c_get_device_id(c, &id), -EOPNOTSUPP);
        // The codec and its two ancillary clients are not unregistered one by one; they are left
        // to the adapter's deletion.
        t.del();
    });
}

} // namespace
