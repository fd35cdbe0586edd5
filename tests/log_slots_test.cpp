// Slot tables merged from rows: the order the rows merge in, the merge made once, and the fatal
// line of a slot two rows fill, which names the slot. The tables here take their rows from arrays
// rather than link sections, so that a doubled slot can be shown without breaking the program's
// own tables; the stops run in child processes.
#include <gtest/gtest.h>

#include <iterator>

#include "base/log.h"
#include "base/rows.h"

namespace {

int g_called;
void fa() { g_called = 1; }
void fb() { g_called = 2; }
void fc() { g_called = 3; }
void fc2() { g_called = 4; }

struct Three {
    void (*a)();
    void (*b)();
    void (*c)();
};
// Named out of field order: the names follow the fields, not their place in this list.
constexpr RtSlotName k_three[] = {RT_SLOT(Three, c), RT_SLOT(Three, a), RT_SLOT(Three, b)};

// Each slot given once, over rows in any order.
Three g_apart[] = {{nullptr, nullptr, fc}, {fa, nullptr, nullptr}, {}, {nullptr, fb, nullptr}};
// c doubled in the third row, a in the fourth: rows are walked first.
Three g_row_first[] = {{nullptr, fb, fc}, {fa, nullptr, nullptr}, {nullptr, nullptr, fc2}, {fa, nullptr, nullptr}};
// a and b doubled in one row: its slots are walked in field order.
Three g_field_first[] = {{nullptr, fb, nullptr}, {fa, nullptr, fc}, {fa, fb, nullptr}};

constinit RtSlotTable<Three> g_apart_table = {
    rt_slot_rows("kez_test_apart", std::begin(g_apart), std::end(g_apart), k_three)};
constinit RtSlotTable<Three> g_row_first_table = {
    rt_slot_rows("kez_test_row_first", std::begin(g_row_first), std::end(g_row_first), k_three)};
constinit RtSlotTable<Three> g_field_first_table = {
    rt_slot_rows("kez_test_field_first", std::begin(g_field_first), std::end(g_field_first), k_three)};

TEST(LogSlots, RowsMergeInLinkOrderAndTheFirstDoubledSlotIsTold) {
    struct Case {
        const char* name;
        const Three* first;
        const Three* last;
        long doubled;  // the slot's index, or -1
    };
    const Case cases[] = {
        {"no rows", g_apart, g_apart, -1},
        {"each slot once", std::begin(g_apart), std::end(g_apart), -1},
        {"rows before fields", std::begin(g_row_first), std::end(g_row_first), 2},
        {"fields within a row", std::begin(g_field_first), std::end(g_field_first), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Three out = {fc2, fc2, fc2};
        EXPECT_EQ(rt_slots_merge(c.first, c.last, &out), c.doubled);
        if (c.doubled < 0) {
            const bool none = c.first == c.last;
            EXPECT_EQ(out.a, none ? nullptr : fa);
            EXPECT_EQ(out.b, none ? nullptr : fb);
            EXPECT_EQ(out.c, none ? nullptr : fc);
        }
    }
}

TEST(LogSlots, TheTableIsMergedOnceOnFirstUse) {
    const Three* t = rt_slots_once(&g_apart_table);
    EXPECT_EQ(t->a, fa);
    EXPECT_EQ(t->b, fb);
    EXPECT_EQ(t->c, fc);
    // A row changed after the first use is not seen: the table is not merged again.
    g_apart[2].c = fc2;
    EXPECT_EQ(rt_slots_once(&g_apart_table), t);
    EXPECT_EQ(t->c, fc);
    g_apart[2].c = nullptr;
}

// Mend: the line gave the slot's byte offset in the table, which the reader had to work back to a
// field.
TEST(LogSlots, ADoubledSlotStopsTheProgramNamingTheSlot) {
    struct Case {
        const char* name;
        RtSlotTable<Three>* table;
        const char* line;
    };
    const Case cases[] = {
        {"rows before fields", &g_row_first_table, "^FATAL: kez_test_row_first: the slot c is filled by two rows\n$"},
        {"fields within a row", &g_field_first_table,
         "^FATAL: kez_test_field_first: the slot a is filled by two rows\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(rt_slots_once(c.table), testing::ExitedWithCode(70), c.line);
    }
}

}  // namespace
