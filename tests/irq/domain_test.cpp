// Interrupt domains: mapping once per hardware number, the trigger-type rules of specifier
// mappings, silent -EPERM refusals, the radix tree above the linear map, the cell translations,
// domain names and delivery through a chained parent line.
#include "irq_env.h"

namespace irq_test {
namespace {

// Counts entries to test_map, refused ones included, because the increment comes before the hw
// checks. SetUp zeroes it for each domain_env test.
int map_calls;
int test_map(irq_domain *, unsigned int virq, unsigned long hw)
{
    map_calls++;
    // The two refusals return before a chip or handler is set. They use different codes because
    // the mapping code logs a failure only when it isn't -EPERM.
    if (hw == 7)
        return -EPERM;
    if (hw == 8)
        return -ENODEV;
    irq_set_chip_and_handler(virq, &test_chip, handle_simple_irq);
    return 0;
}
// With the two-cell translation, param[0] in map_spec becomes the hardware number and the low four
// bits of param[1] the trigger type.
constexpr irq_domain_ops test_ops = {.map = test_map, .xlate = irq_domain_xlate_twocell};

struct domain_env : irq_env {
    irq_domain *d = nullptr;
    // Holds each nonzero virq once, so TearDown disposes of a line a single time even when a test
    // maps its number repeatedly.
    std::vector<unsigned int> mapped;
    void SetUp() override
    {
        irq_env::SetUp();
        irq_domain_info info = {};
        // Four linear slots under a limit of 64 split the range: numbers 0 to 3 go into revmap, 4
        // to 63 into the radix tree. That is why the tests use 2 for one store and 40 for the
        // other.
        info.size = 4;
        info.hwirq_max = 64;
        info.ops = &test_ops;
        d = irq_domain_instantiate(&info);
        ASSERT_FALSE(IS_ERR_OR_NULL(d));
        map_calls = 0;
    }
    void TearDown() override
    {
        // The lines go before the domain does, since the irq_data of a mapped line points back to
        // it.
        for (unsigned int v : mapped)
            irq_dispose_mapping(v);
        irq_domain_remove(d);
        irq_env::TearDown();
    }
    unsigned int map(unsigned long hw)
    {
        unsigned int v = irq_create_mapping(d, hw);
        if (v && std::find(mapped.begin(), mapped.end(), v) == mapped.end())
            mapped.push_back(v);
        return v;
    }
    unsigned int map_spec(u32 hw, u32 type)
    {
        irq_fwspec fwspec = {};
        fwspec.param_count = 2;
        fwspec.param[0] = hw;
        fwspec.param[1] = type;
        // The specifier carries no fwnode, so the lookup falls back to the default domain. It is
        // reset straight after the call, so no default outlives d.
        irq_set_default_domain(d);
        unsigned int v = irq_create_fwspec_mapping(&fwspec);
        irq_set_default_domain(nullptr);
        if (v && std::find(mapped.begin(), mapped.end(), v) == mapped.end())
            mapped.push_back(v);
        return v;
    }
};

TEST_F(domain_env, a_hardware_number_maps_once_and_is_found_above_the_linear_map)
{
    unsigned int v = map(2);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(map(2), v);
    // The second map(2) found the existing line and returned it without entering test_map again.
    EXPECT_EQ(map_calls, 1);
    EXPECT_EQ(irq_find_mapping(d, 2), v);
    EXPECT_EQ(irq_get_irq_data(v)->hwirq, 2u);
    EXPECT_EQ(irq_get_irq_data(v)->domain, d);
    EXPECT_FALSE(irq_check_status_bit(v, IRQ_NOREQUEST)) << "requests are allowed once mapped";
    unsigned int high = map(40);
    ASSERT_NE(high, 0u);
    EXPECT_EQ(d->revmap[2], irq_get_irq_data(v));
    EXPECT_EQ(radix_tree_lookup(&d->revmap_tree, 40), irq_get_irq_data(high));
    EXPECT_EQ(irq_find_mapping(d, 40), high);
    // The count covers both stores: one linear entry and one tree entry. Looking up 41 below
    // creates nothing and yields 0.
    EXPECT_EQ(d->mapcount, 2u);
    EXPECT_EQ(irq_find_mapping(d, 41), 0u);
}

TEST_F(domain_env, map_refusals_and_limits)
{
    test_log::clear();
    EXPECT_EQ(map(7), 0u) << "-EPERM";
    EXPECT_EQ(test_log::plain(), "") << "an -EPERM refusal is silent";
    EXPECT_EQ(map(8), 0u);
    EXPECT_NE(test_log::plain().find("didn't like hwirq-0x8 to VIRQ"), std::string::npos) << test_log::plain();
    // A refused number leaves no association behind, so the lookup finds nothing.
    EXPECT_EQ(irq_find_mapping(d, 7), 0u);
    warns->take();
    // hwirq_max is exclusive: 63 would be the last number accepted, and 64 (0x40) is turned away
    // with a warning before test_map is reached.
    EXPECT_EQ(map(64), 0u) << "at hwirq_max";
    EXPECT_NE(warns->take().find("error: hwirq 0x40 is too large for"), std::string::npos);
}

TEST_F(domain_env, a_differing_trigger_fails_and_type_zero_reuses)
{
    unsigned int v = map_spec(3, IRQ_TYPE_LEVEL_HIGH);
    ASSERT_NE(v, 0u);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), IRQ_TYPE_LEVEL_HIGH);
    EXPECT_EQ(map_spec(3, IRQ_TYPE_LEVEL_HIGH), v);
    EXPECT_EQ(map_spec(3, 0), v);
    test_log::clear();
    // The conflicting request yields 0 but leaves the existing line alone. The log was cleared
    // just before because the next check compares its whole text.
    EXPECT_EQ(map_spec(3, IRQ_TYPE_EDGE_RISING), 0u);
    EXPECT_EQ(test_log::plain(), std::string("irq: type mismatch, failed to map hwirq-3 for ") + d->name + "!\n");
    // A mapping without a trigger takes the first one asked for.
    unsigned int w = map(1);
    EXPECT_EQ(map_spec(1, IRQ_TYPE_EDGE_FALLING), w);
    EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(w)), IRQ_TYPE_EDGE_FALLING);
}

// One call of a translation function with count cells. The hwirq and type fields are compared only
// when err is 0, so their zeros in failing rows are placeholders.
struct xlate_case {
    const char *fn;
    int (*xlate)(irq_domain *, fwnode_handle *, const u32 *, unsigned int, unsigned long *, unsigned int *);
    unsigned int count;
    int err;
    unsigned long hwirq;
    unsigned int type;
    bool warns;
};

// Expected values come from the cells 0x15, 0x23, 0xf4, 0x9. Two cells give number 0x15 and type
// 0x23 & 0xf = 0x3. Three cells skip the first, giving number 0x23 and type 0xf4 & 0xf = 0x4. A
// bad count warns in the first three functions, while twothreecell refuses it silently.
const xlate_case xlate_cases[] = {
    {"onecell", irq_domain_xlate_onecell, 1, 0, 0x15, 0, false},
    {"onecell", irq_domain_xlate_onecell, 0, -EINVAL, 0, 0, true},
    {"twocell", irq_domain_xlate_twocell, 2, 0, 0x15, 0x3, false},
    {"twocell", irq_domain_xlate_twocell, 1, -EINVAL, 0, 0, true},
    {"onetwocell", irq_domain_xlate_onetwocell, 1, 0, 0x15, 0, false},
    {"onetwocell", irq_domain_xlate_onetwocell, 2, 0, 0x15, 0x3, false},
    {"onetwocell", irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0, true},
    {"twothreecell", irq_domain_xlate_twothreecell, 2, 0, 0x15, 0x3, false},
    {"twothreecell", irq_domain_xlate_twothreecell, 3, 0, 0x23, 0x4, false},
    {"twothreecell", irq_domain_xlate_twothreecell, 1, -EINVAL, 0, 0, false},
    {"twothreecell", irq_domain_xlate_twothreecell, 4, -EINVAL, 0, 0, false},
};

TEST_F(irq_env, cell_translations_follow_the_table)
{
    const u32 cells[4] = {0x15, 0x23, 0xf4, 0x9};
    for (const xlate_case &c : xlate_cases) {
        SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.count));
        unsigned long hw = 0;
        unsigned int type = 0;
        // The trap counter runs on across rows, so each row is judged by its difference.
        int traps = warns->traps;
        EXPECT_EQ(c.xlate(nullptr, nullptr, cells, c.count, &hw, &type), c.err);
        EXPECT_EQ(warns->traps - traps, c.warns ? 1 : 0);
        if (!c.err) {
            EXPECT_EQ(hw, c.hwirq);
            EXPECT_EQ(type, c.type);
        }
    }
    // The firmware-specifier forms agree.
    irq_fwspec fwspec = {};
    fwspec.param_count = 3;
    fwspec.param[0] = 1;
    fwspec.param[1] = 2;
    fwspec.param[2] = 0x18;
    unsigned long hw;
    unsigned int type;
    // With three parameters the number is param[1] = 2 and the type 0x18 & 0xf = 8. The two-cell
    // form below accepts the same specifier, ignores the third parameter and reads number 1.
    EXPECT_EQ(irq_domain_translate_twothreecell(nullptr, &fwspec, &hw, &type), 0);
    EXPECT_EQ(hw, 2u);
    EXPECT_EQ(type, 8u);
    EXPECT_EQ(irq_domain_translate_twocell(nullptr, &fwspec, &hw, &type), 0);
    EXPECT_EQ(hw, 1u);
    fwspec.param_count = 0;
    EXPECT_EQ(irq_domain_translate_onecell(nullptr, &fwspec, &hw, &type), -EINVAL);
}

// Gives the same path for whichever node is asked. Domain naming turns its slashes into colons,
// hence ":soc:pic@d800030" below.
const char *path_name(const fwnode_handle *) { return "/soc/pic@d800030"; }
constexpr fwnode_operations path_ops = {.get_name = path_name};

TEST_F(irq_env, domain_names)
{
    // One info serves every domain here; fields are changed between calls, so the order of the
    // steps decides each name.
    irq_domain_info info = {};
    info.size = 1;
    info.hwirq_max = 1;
    info.ops = &test_ops;
    irq_domain *a = irq_domain_instantiate(&info);
    irq_domain *b = irq_domain_instantiate(&info);
    int na = 0, nb = 0;
    ASSERT_EQ(sscanf(a->name, "unknown-%d", &na), 1) << a->name;
    ASSERT_EQ(sscanf(b->name, "unknown-%d", &nb), 1) << b->name;
    // Only the step between the two numbers is checked, because nameless domains made by other
    // tests advance the same counter.
    EXPECT_EQ(nb, na + 1);
    fwnode_handle node = {.ops = &path_ops};
    info.fwnode = &node;
    irq_domain *c = irq_domain_instantiate(&info);
    EXPECT_STREQ(c->name, ":soc:pic@d800030");
    EXPECT_TRUE(node.flags & FWNODE_FLAG_INITIALIZED);
    irq_fwspec fwspec = {};
    fwspec.fwnode = &node;
    EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY), c);
    info.name_suffix = "x";
    irq_domain *c2 = irq_domain_instantiate(&info);
    EXPECT_STREQ(c2->name, ":soc:pic@d800030-x");
    EXPECT_EQ(irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY), c2) << "the newest first";
    fwnode_handle *named = irq_domain_alloc_named_fwnode("flipper-pic");
    info.fwnode = named;
    info.name_suffix = nullptr;
    irq_domain *e = irq_domain_instantiate(&info);
    EXPECT_STREQ(e->name, "flipper-pic");
    // Setting the bus token renames the domain by appending the token's number, here 1.
    irq_domain_update_bus_token(e, DOMAIN_BUS_WIRED);
    EXPECT_STREQ(e->name, "flipper-pic-1");
    info.name_suffix = "y";
    EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&info)), -EINVAL) << "an irqchip node takes no suffix";
    // The refused instantiation left no domain, so five remain to remove. They go before node
    // leaves scope and before named is freed, as c, c2 and e refer to those nodes.
    for (irq_domain *x : {a, b, c, c2, e})
        irq_domain_remove(x);
    EXPECT_FALSE(node.flags & FWNODE_FLAG_INITIALIZED);
    irq_domain_free_fwnode(named);
}

// Global because cascade receives only the parent's descriptor; the test sets it before any
// delivery.
irq_domain *child_domain;
int child_runs;
irqreturn_t child_handler(int, void *)
{
    child_runs++;
    return IRQ_HANDLED;
}
// Runs as the parent's flow handler, in place of an action. The handler data isn't a real pointer
// but the child's hardware number cast to one, so 3ul comes back as 3 and is looked up in
// child_domain.
void cascade(irq_desc *desc)
{
    auto hw = reinterpret_cast<unsigned long>(irq_desc_get_handler_data(desc));
    generic_handle_domain_irq(child_domain, hw);
}

TEST_F(domain_env, a_chained_handler_reaches_the_child_line)
{
    child_domain = d;
    unsigned int child = map(3);
    int dev;
    ASSERT_EQ(request_irq(child, child_handler, 0, "child", &dev), 0);
    unsigned int parent = new_line(&test_chip, handle_simple_irq);
    irq_set_chained_handler_and_data(parent, cascade, reinterpret_cast<void *>(3ul));
    // Installing a chained handler marks the parent as not requestable, which is why the
    // request_irq below fails with -EINVAL.
    EXPECT_TRUE(irq_check_status_bit(parent, IRQ_NOREQUEST));
    EXPECT_EQ(request_irq(parent, child_handler, 0, "x", &dev), -EINVAL);
    child_runs = 0;
    deliver(parent);
    EXPECT_EQ(child_runs, 1);
    EXPECT_EQ(irq_to_desc(child)->tot_count, 1u);
    // The action is freed with the same cookie it was requested with, before TearDown disposes of
    // the child line.
    free_irq(child, &dev);
    // Unhooks cascade, so a later delivery on the parent can't reach child_domain once TearDown
    // has removed that domain.
    irq_set_chained_handler_and_data(parent, nullptr, nullptr);
}

} // namespace
} // namespace irq_test
