// The hosted processor model: special-purpose registers, segment registers, the time base and
// decrementer on the virtual clock, cache instructions, and the console's MSR routines running
// over it.
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <hosted/clock.h>
#include <hosted/cpu.h>

using namespace vorel;

// Exercises a software processor by writing registers through the kernel's accessors and checking
// them through the same accessors or directly in hosted_cpu. That object is shared by the tests,
// so they set a register first or record its starting value. Time moves by explicit
// hosted_clock_advance calls, which makes the time base and decrementer expectations exact to the
// tick.
TEST(hosted_cpu, sprs_store_values_and_the_pvr_reads_the_750cl)
{
    static constexpr u32 values[] = {0, 1, 0xdeadbeef, 0xffffffff};
    for (u32 v : values) {
        mtspr<SPRN_HID0>(v);
        // The differing XOR masks give the four registers distinct values, so a write that lands
        // in the wrong slot shows up.
        mtspr<SPRN_GQR0 + 7>(v ^ 1);
        mtspr<SPRN_DABR>(v ^ 2);
        mtspr<SPRN_SPRG3>(v ^ 3);
        EXPECT_EQ(mfspr<SPRN_HID0>(), v);
        EXPECT_EQ(mfspr<SPRN_GQR0 + 7>(), v ^ 1);
        EXPECT_EQ(mfspr<SPRN_DABR>(), v ^ 2);
        EXPECT_EQ(mfspr<SPRN_SPRG3>(), v ^ 3);
    }
    EXPECT_EQ(hosted_cpu.spr[SPRN_GQR0 + 7], 0xfffffffeu);
    EXPECT_EQ(mfspr<SPRN_PVR>(), 0x00087102u);
}

TEST(hosted_cpu, segment_registers_are_selected_by_the_top_address_bits)
{
    // The factor 0x111 repeats the segment number in three hex digits, so segment 10 holds 0xaaa,
    // and the shift puts the number in the top four address bits.
    for (u32 s = 0; s < 16; s++)
        mtsrin(s * 0x111 | (s >= 11 ? SR_KP : 0), s << 28);
    EXPECT_EQ(mfsrin(0x0fffffff), 0u);
    EXPECT_EQ(mfsrin(0xafc00000), 10 * 0x111u);
    EXPECT_EQ(mfsrin(0xc0001000), (12 * 0x111u) | SR_KP);
    EXPECT_EQ(hosted_cpu.sr[15], (15 * 0x111u) | SR_KP);
}

TEST(hosted_cpu, registers_the_750cl_lacks_stop_the_test)
{
    EXPECT_DEATH(mfspr<1014>(), "mfspr of SPR 1014");
    EXPECT_DEATH(mtspr<276>(1), "mtspr of SPR 276");
    EXPECT_DEATH(mtspr<SPRN_PVR>(1), "mtspr of SPR 287");
    // The time base is written through this number but read through mftb, so reading it here is
    // fatal.
    EXPECT_DEATH(mfspr<SPRN_TBWL>(), "mfspr of SPR 284");
}

TEST(hosted_cpu, time_base_follows_the_virtual_clock_and_can_be_written)
{
    u64 t0 = get_tb();
    EXPECT_EQ(get_tb(), t0) << "time stands still until the layer advances it";
    hosted_clock_advance(1000);
    EXPECT_EQ(get_tb(), t0 + 1000);
    mtspr<SPRN_TBWU>(0x12);
    // Two ticks short of the last wrap value: advancing by 3 leaves 1 in the lower word and turns
    // 0x12 into 0x13.
    mtspr<SPRN_TBWL>(0xfffffffe);
    EXPECT_EQ(get_tb(), 0x12fffffffeull);
    hosted_clock_advance(3);
    EXPECT_EQ(mftbu(), 0x13u) << "the lower word carries into the upper";
    EXPECT_EQ(mftb(), 1u);
}

TEST(hosted_cpu, decrementer_counts_down_and_latches_on_passing_zero)
{
    set_dec(10);
    hosted_clock_advance(4);
    EXPECT_EQ(get_dec(), 6u);
    hosted_clock_advance(6);
    EXPECT_EQ(get_dec(), 0u);
    EXPECT_FALSE(hosted_dec_pending()) << "fires on the 0 -> 0xffffffff step";
    hosted_clock_advance(1);
    EXPECT_EQ(get_dec(), 0xffffffffu);
    EXPECT_TRUE(hosted_dec_pending());
    hosted_clock_advance(100);
    EXPECT_TRUE(hosted_dec_pending()) << "stays pending until taken";
    // Without this the latched expiry would still be pending at the check after the rewrite.
    hosted_dec_clear();
    set_dec(5);
    set_dec(50); // a rewrite replaces the earlier expiry
    // Six ticks would have expired the 5, while 50 still has 44 left; the next 45 go one past
    // zero.
    hosted_clock_advance(6);
    EXPECT_FALSE(hosted_dec_pending());
    hosted_clock_advance(45);
    EXPECT_TRUE(hosted_dec_pending());
}

TEST(hosted_cpu, dcbz_zeroes_exactly_its_32_byte_line)
{
    alignas(32) u8 buf[96];
    memset(buf, 0xaa, sizeof(buf));
    // Byte 49 lies inside the line covering 32 to 63, so the address must be rounded down.
    dcbz(buf + 32 + 17);
    for (int i = 0; i < 96; i++)
        EXPECT_EQ(buf[i], (i >= 32 && i < 64) ? 0 : 0xaa) << i;
}

// msr_check_and_set and friends are the console's code, run over the model's MSR.
TEST(hosted_cpu, console_msr_routines_run_over_the_model)
{
    u32 msr0 = mfmsr();
    EXPECT_EQ(msr_check_and_set(MSR_FP), msr0 | MSR_FP);
    EXPECT_EQ(mfmsr(), msr0 | MSR_FP);
    msr_check_and_clear(MSR_FP);
    EXPECT_EQ(mfmsr(), msr0 | MSR_FP) << "facilities stay on without strict control";
    strict_msr_control = 1;
    msr_check_and_clear(MSR_FP);
    // The flag is global, so it is restored at once for later code.
    strict_msr_control = 0;
    EXPECT_EQ(mfmsr(), msr0 & ~MSR_FP);
    __msr_check_and_clear(MSR_FP);
    EXPECT_EQ(mfmsr(), msr0 & ~MSR_FP);
}

#include <vorel/sched.h>

TEST(hosted_cpu, fp_state_moves_between_the_register_file_and_the_task)
{
    task_struct *t = current;
    for (int i = 0; i < 32; i++)
        hosted_cpu.fpr[i] = 0x4000000000000000ull + i;
    hosted_cpu.fpscr = 0x82004000;
    for (u32 i = 0; i < 8; i++)
        hosted_cpu.spr[SPRN_GQR0 + i] = 0x00040004 * (i + 1);
    // Needs MSR_FP off; the death runs in a child process, so this one carries on.
    EXPECT_DEATH(save_fpu(t), "floating-point unavailable in kernel mode");
    msr_check_and_set(MSR_FP);
    save_fpu(t);
    EXPECT_EQ(t->thread.fp_state.fpr[31], 0x400000000000001full);
    EXPECT_EQ(t->thread.fp_state.fpscr, 0x82004000ull) << "FPSCR in the low word of a double";
    EXPECT_EQ(t->thread.gqr[7], 0x00200020u);
    thread_fp_state other{};
    u32 other_gqr[8] = {};
    t->thread.fp_save_area = &other;
    t->thread.gqr_save_area = other_gqr;
    // Changing the live register tells the two save areas apart: the redirected one gets 1, the
    // task's own keeps the old value.
    hosted_cpu.fpr[0] = 1;
    save_fpu(t);
    EXPECT_EQ(other.fpr[0], 1u) << "the save areas take precedence";
    EXPECT_EQ(t->thread.fp_state.fpr[0], 0x4000000000000000ull);
    EXPECT_EQ(other_gqr[0], 0x00040004u);
    // Both pointers refer to locals of this test and must not outlive it in the task.
    t->thread.fp_save_area = nullptr;
    t->thread.gqr_save_area = nullptr;
    load_fp_state(&t->thread.fp_state);
    EXPECT_EQ(hosted_cpu.fpr[0], 0x4000000000000000ull);
}
