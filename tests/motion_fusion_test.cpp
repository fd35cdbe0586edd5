// Motion fusion: alignment to gravity on the first sample, the gravity correction's band, the
// time step rules, integration of the gyroscope, the ring read newest first and its staleness,
// orthonormality over a long random run, and a reader beside the feeding thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "services/motion.h"

namespace {

constexpr uint64_t T0 = 1000000000;  // any non-zero start
constexpr uint64_t MS = 1000000;

// Filters made here stay reachable, so leak checkers do not report them (volatile: the stores
// are never read back and would otherwise be dropped).
MotionFusion* volatile kept[64];
int nkept;
MotionFusion* fresh() {
    MotionFusion* f = motion_new();
    if (nkept < 64) kept[nkept++] = f;
    return f;
}

void feed(MotionFusion* f, double ax, double ay, double az, double gx, double gy, double gz, uint64_t t) {
    const double acc[3] = {ax, ay, az}, gyro[3] = {gx, gy, gz};
    motion_feed(f, acc, gyro, t);
}

MotionState newest(MotionFusion* f, uint64_t now) {
    MotionState s{};
    EXPECT_EQ(motion_read(f, &s, 1, now), 1);
    return s;
}

double off_identity(const MotionFusion* f) {
    double worst = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(f->R[i][j] - (i == j)));
    return worst;
}

TEST(MotionFusion, FirstSampleAlignsToGravity) {
    struct Case {
        double acc[3];
        double r0[3], r1[3], r2[3];
    };
    const Case cases[] = {
        {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0.3, 0.4, -0.8}, {0.948, -0.142, 0.284}, {0, 0.894, 0.447}, {-0.318, -0.424, 0.848}},
        {{0.2, 0.3, -0.1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  // |acc| <= 0.5 g: taken as level
        {{0, 0, -0.5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},   // up near x: the reference axis is y
        {{0, 0, 2}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},  // upside down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.acc[0] << "," << c.acc[1] << "," << c.acc[2]);
        MotionFusion* f = fresh();
        EXPECT_EQ(f->restart, 1);
        feed(f, c.acc[0], c.acc[1], c.acc[2], 0, 0, 0, T0);
        EXPECT_EQ(f->restart, 0);
        const double* rows[3] = {c.r0, c.r1, c.r2};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(f->R[r][k], rows[r][k], 0.0005) << "row " << r << " col " << k;
        const MotionState s = newest(f, T0);
        EXPECT_EQ(s.sampling, 1);
        EXPECT_EQ(s.delta_ns, 4000000);
        EXPECT_EQ(s.attributes, 1u);
        EXPECT_EQ(s.reserved, 0u);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.acc[k], (float)c.acc[k]);
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row) EXPECT_FLOAT_EQ(s.dir[col * 3 + row], (float)f->R[row][col]);
    }
}

TEST(MotionFusion, GravityCorrectsOnlyNearOneG) {
    struct Case {
        double ay;  // measured along -y after a level start: gravity pulls r2 toward +y
        bool corrected;
    };
    const Case cases[] = {
        {-0.85, false}, {-0.86, true}, {-1.0, true}, {-1.14, true}, {-1.15, false}, {-0.5, false}, {-2.0, false},
    };
    for (const Case& c : cases) {
        MotionFusion* f = fresh();
        feed(f, 0, 0, -1, 0, 0, 0, T0);
        feed(f, 0, c.ay, 0, 0, 0, 0, T0 + 4 * MS);
        if (c.corrected)
            EXPECT_GT(off_identity(f), 1e-4) << c.ay;
        else
            EXPECT_EQ(off_identity(f), 0) << c.ay;
    }

    // Held there, the orientation settles on the measured gravity.
    MotionFusion* f = fresh();
    feed(f, 0, 0, -1, 0, 0, 0, T0);
    for (int i = 1; i <= 5000; ++i) feed(f, 0, -1, 0, 0, 0, 0, T0 + i * 4 * MS);
    EXPECT_NEAR(f->R[2][0], 0, 1e-3);
    EXPECT_NEAR(f->R[2][1], 1, 1e-3);
    EXPECT_NEAR(f->R[2][2], 0, 1e-3);
}

TEST(MotionFusion, TimeStepRules) {
    // One revolution a second about z: each entry's angle grows by its time step.
    struct Step {
        uint64_t t;
        int64_t delta_ns;
    };
    const Step steps[] = {
        {T0, 4000000},                     // the first sample
        {T0 + 100 * MS, 4000000},          // a gap over 50 ms counts as one tick
        {T0 + 150 * MS, 50000000},         // exactly 50 ms stays
        {T0 + 200 * MS + 1, 4000000},      // just over
        {T0 + 210 * MS + 1, 10000000},
        {T0 + 210 * MS + 1, 4000000},      // the same time again
        {T0 + 205 * MS, 4000000},          // a clock that went back
        {T0 + 208 * MS, 3000000},
    };
    MotionFusion* f = fresh();
    float angle = 0;
    for (const Step& s : steps) {
        feed(f, 0, 0, -1, 0, 0, 2 * M_PI, s.t);
        const MotionState e = newest(f, s.t);
        EXPECT_EQ(e.delta_ns, s.delta_ns) << s.t;
        EXPECT_NEAR(e.angle[2] - angle, s.delta_ns / 1e9, 1e-6) << s.t;
        angle = e.angle[2];
    }
}

TEST(MotionFusion, GyroIntegration) {
    // 2 rad/s about z for 10 ms.
    MotionFusion* f = fresh();
    feed(f, 0, 0, -1, 0, 0, 2, T0);
    const MotionState a = newest(f, T0);
    feed(f, 0, 0, -1, 0, 0, 2, T0 + 10 * MS);
    const MotionState b = newest(f, T0 + 10 * MS);
    EXPECT_NEAR(b.gyro[2], 0.3183, 1e-4);
    EXPECT_NEAR(b.angle[2] - a.angle[2], 0.00318, 1e-5);
    EXPECT_EQ(b.angle[0], 0);
    // R = R * E: the first column of R turns toward +y.
    EXPECT_NEAR(b.dir[1], std::sin(0.02), 1e-6);
    EXPECT_NEAR(b.dir[3], -std::sin(0.02), 1e-6);
    EXPECT_NEAR(b.dir[0], std::cos(0.02), 1e-6);
    EXPECT_NEAR(b.dir[8], 1, 1e-6);
}

TEST(MotionFusion, RingKeepsTheNewest64NewestFirst) {
    MotionFusion* f = fresh();
    MotionState out[100];
    EXPECT_EQ(motion_read(f, out, 100, T0), 0);  // nothing fed yet
    uint64_t t = T0;
    for (int i = 0; i < 65; ++i, t += 4 * MS) feed(f, 0, 0, -1, 0, 0, 0, t);
    const uint64_t last = t - 4 * MS;

    struct Case {
        int max;
        int n;
    };
    for (const Case c : {Case{100, 64}, Case{64, 64}, Case{3, 3}, Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
        const int n = motion_read(f, out, c.max, last);
        ASSERT_EQ(n, c.n) << c.max;
        for (int i = 0; i < n; ++i) EXPECT_EQ(out[i].sampling, 65 - i) << c.max;
    }

    struct Fresh {
        uint64_t now;
        int n;
    };
    const Fresh ages[] = {
        {last, 64}, {last + 199999999, 64}, {last + 200 * MS, 0}, {last + 10000 * MS, 0}, {last - 1, 64},
    };
    for (const Fresh& a : ages) EXPECT_EQ(motion_read(f, out, 100, a.now), a.n) << a.now - T0;
}

TEST(MotionFusion, StaysOrthonormalOverLongRandomRuns) {
    MotionFusion* f = fresh();
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> acc(-2, 2), gyro(-20, 20);
    std::uniform_int_distribution<uint64_t> step(1, 60 * MS);
    uint64_t t = T0;
    for (int i = 0; i < 100000; ++i) {
        t += step(rng);
        feed(f, acc(rng), acc(rng), acc(rng), gyro(rng), gyro(rng), gyro(rng), t);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double d = f->R[i][0] * f->R[j][0] + f->R[i][1] * f->R[j][1] + f->R[i][2] * f->R[j][2];
            EXPECT_NEAR(d, i == j, 1e-6) << i << "," << j;
        }
    const double (*R)[3] = f->R;
    const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                       R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                       R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
    EXPECT_NEAR(det, 1, 1e-6);
}

TEST(MotionFusion, GlobalFilterIsMadeOnce) {
    MotionFusion* seen[4] = {};
    std::vector<std::thread> threads;
    for (MotionFusion*& s : seen) threads.emplace_back([&s] { s = motion_global(); });
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (MotionFusion* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(motion_global(), seen[0]);
    EXPECT_EQ(seen[0]->restart, 1);
    EXPECT_NE(fresh(), seen[0]);
}

TEST(MotionFusion, ReadersBesideTheFeederSeeWholeConsecutiveSamples) {
    MotionFusion* f = fresh();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            MotionState out[MOTION_RING];
            while (!done.load()) {
                // A time before the last sample always counts as fresh.
                const int n = motion_read(f, out, MOTION_RING, 0);
                for (int i = 0; i < n; ++i) {
                    const MotionState& e = out[i];
                    const bool whole = e.attributes == 1 && e.delta_ns == 4000000 && e.acc[2] == -1 &&
                                       e.gyro[0] == (float)(e.sampling / (2 * M_PI));
                    if (!whole || (i > 0 && e.sampling != out[i - 1].sampling - 1)) ++bad;
                }
            }
        });
    for (int i = 0; i < 20000; ++i) feed(f, 0, 0, -1, i + 1.0, 0, 0, T0 + i * 4 * MS);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(newest(f, 0).sampling, 20000);
}

}  // namespace
