// Motion fusion: a complementary filter. The orientation is integrated from the gyroscope,
// pulled gently toward the measured gravity while the controller is near rest, and
// re-orthonormalised after every step.
//
// Lock: each filter's `lock` is taken exclusively by motion_feed and shared by motion_read; no
// other lock is taken while it is held.
#include "services/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

constexpr uint64_t DEFAULT_STEP_NS = 4000000;  // the input thread's tick
constexpr uint64_t MAX_STEP_NS = 50000000;     // longer gaps are taken as one tick
constexpr uint64_t STALE_NS = 200000000;       // the gamepad stopped reporting
constexpr double GAIN = 0.5;                   // gravity correction
constexpr double TWO_PI = 6.283185307179586476925;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const double* a, const double* b, double* out) {
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void normalise(double* v) {
    const double n = std::sqrt(dot(v, v));
    for (int i = 0; i < 3; ++i) v[i] /= n;
}

// r0 loses its projection on r2; r1 completes a right-handed frame.
void orthonormalise(double R[3][3]) {
    normalise(R[2]);
    const double p = dot(R[0], R[2]);
    for (int i = 0; i < 3; ++i) R[0][i] -= p * R[2][i];
    normalise(R[0]);
    cross(R[2], R[0], R[1]);
}

void align_to_gravity(MotionFusion* f, const double* acc, double n) {
    double (*R)[3] = f->R;
    if (n > 0.5) {
        for (int i = 0; i < 3; ++i) R[2][i] = -acc[i] / n;
    } else {
        R[2][0] = 0, R[2][1] = 0, R[2][2] = 1;
    }
    const bool near_x = std::fabs(R[2][0]) > 0.9;
    R[0][0] = near_x ? 0 : 1, R[0][1] = near_x ? 1 : 0, R[0][2] = 0;
    orthonormalise(R);
    f->angle[0] = f->angle[1] = f->angle[2] = 0;
    f->restart = 0;
}

void integrate(MotionFusion* f, const double* acc, double n, const double* gyro, double dt) {
    double w[3] = {gyro[0], gyro[1], gyro[2]};
    // Near rest the accelerometer measures gravity alone. Compared as bounds: 1.15 - 1 rounds
    // below 0.15 in doubles, and 1.15 g must get no correction.
    if (n > 0.85 && n < 1.15) {
        const double down[3] = {acc[0] / n, acc[1] / n, acc[2] / n};
        double c[3];
        cross(f->R[2], down, c);
        for (int i = 0; i < 3; ++i) w[i] += GAIN * c[i];
    }
    const double rate = std::sqrt(dot(w, w));
    const double theta = rate * dt;
    if (!(theta >= 1e-12) || !std::isfinite(theta)) return;
    const double k[3] = {w[0] / rate, w[1] / rate, w[2] / rate};
    const double s = std::sin(theta), c1 = 1 - std::cos(theta);
    // E = I + sin(theta) K + (1 - cos(theta)) K^2, with K^2 = k k^T - I.
    const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    double E[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) E[i][j] = (i == j) + s * K[i][j] + c1 * (k[i] * k[j] - (i == j));
    double out[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = f->R[i][0] * E[0][j] + f->R[i][1] * E[1][j] + f->R[i][2] * E[2][j];
    memcpy(f->R, out, sizeof out);
    orthonormalise(f->R);
}

void make_global(void* out) { *(MotionFusion**)out = motion_new(); }

}  // namespace

MotionFusion* motion_new() {
    MotionFusion* f = (MotionFusion*)calloc(1, sizeof(MotionFusion));
    if (!f) rt_fatal("motion: out of memory");
    f->restart = 1;
    return f;
}

MotionFusion* motion_global() {
    static PlatOnce once;
    static MotionFusion* global;
    plat_once(&once, make_global, &global);
    return global;
}

void motion_feed(MotionFusion* f, const double acc[3], const double gyro[3], uint64_t now_ns) {
    plat_mutex_lock(&f->lock);
    uint64_t step = f->last_ns != 0 && f->last_ns < now_ns ? now_ns - f->last_ns : DEFAULT_STEP_NS;
    if (step > MAX_STEP_NS) step = DEFAULT_STEP_NS;
    f->last_ns = now_ns;
    const double dt = (double)step / 1e9;

    const double n = std::sqrt(dot(acc, acc));
    if (f->restart)
        align_to_gravity(f, acc, n);
    else
        integrate(f, acc, n, gyro, dt);

    MotionState& e = f->ring[f->produced % MOTION_RING];
    e.delta_ns = (int64_t)step;
    e.sampling = (int64_t)(f->produced + 1);
    for (int i = 0; i < 3; ++i) {
        const double rev = gyro[i] / TWO_PI;  // the raw rate, without the gravity correction
        f->angle[i] += rev * dt;
        e.acc[i] = (float)acc[i];
        e.gyro[i] = (float)rev;
        e.angle[i] = (float)f->angle[i];
    }
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) e.dir[col * 3 + row] = (float)f->R[row][col];
    e.attributes = 1;
    e.reserved = 0;
    f->produced += 1;
    plat_mutex_unlock(&f->lock);
}

int motion_read(MotionFusion* f, MotionState* out, int max, uint64_t now_ns) {
    if (max < 1) return 0;
    plat_mutex_lock_shared(&f->lock);
    int n = 0;
    if (f->produced > f->first && (now_ns < f->last_ns || now_ns - f->last_ns < STALE_NS)) {
        n = (int)std::min<uint64_t>({f->produced - f->first, (uint64_t)max, (uint64_t)MOTION_RING});
        for (int i = 0; i < n; ++i) out[i] = f->ring[(f->produced - 1 - i) % MOTION_RING];
    }
    plat_mutex_unlock_shared(&f->lock);
    return n;
}
