// The present thread and pacing. The mailbox lock is never held while recording, submitting,
// sleeping or flipping: the game's submissions wait for an idle present thread, and must not wait
// for the pacing that follows the recording of a frame's last picture.
#include "present/vk_present.h"

#include "present/vk_swapchain.h"
#include "nvn/gfx.h"
#include "present/gfx_window.h"
#include "core/kernel.h"
#include "base/log.h"
#include "nvn/nvn_tex.h"
#include "present/perfmon.h"
#include "platform/platform.h"
#include "base/rt.h"
#include "gpu/device/vk_device.h"
#include "gpu/replay/vk_exec.h"
#include "present/vk_fg.h"
#include "gpu/mem/vk_mem_census.h"
#include "gpu/mem/vk_mem_upload.h"
#include "gpu/pipe/vk_pipeline.h"
#include "gpu/device/vk_sync.h"
#include "gpu/tex/vk_texture.h"

#include "present/vk_dlaa.h"

namespace {

uint64_t empty_submit() { return vk_sync_submit(nullptr, 0); }

struct Present {
    PlatMutex pl;
    PlatCond pcv;
    PresentJob job;
    int pending;         // job holds a job not yet taken
    int busy;            // the taken job is not yet submitted and recorded
    int flipping;        // the taken job is not yet flipped and traced
    int present_thread;  // started
    int32_t n_skipped;
    int32_t stopped;     // the run is ending: presents are dropped
    VkPresentSeams seams;
};
Present P = {{}, {}, {}, 0, 0, 0, 0, 0, 0, {kern_now_ns, plat_wait_ns, plat_yield, empty_submit}};

// Sleeps to 1 ms before a target more than 1.5 ms away, then yields until it is reached; a target
// in the past flips at once.
void pace(uint64_t d) {
    const uint64_t now = P.seams.now();
    if (d > now && d - now > 1500000) P.seams.sleep(d - now - 1000000);
    while (P.seams.now() < d) P.seams.yield();
}

void set_busy(int v) {
    plat_mutex_lock(&P.pl);
    P.busy = v;
    plat_cond_broadcast(&P.pcv);
    plat_mutex_unlock(&P.pl);
}

// Only a picture that reached the screen is a frame of the statistics.
void flip() {
    if (vk_present_flip())
        perf_flip();
    else
        perf_flip_dropped(wsys_minimized());
}

void present_main(void*) {
    uint64_t last_t1 = 0, last_queued = 0;
    int first_job = 1;
    for (;;) {
        plat_mutex_lock(&P.pl);
        while (!P.pending) plat_cond_wait(&P.pcv, &P.pl);
        const PresentJob j = P.job;
        P.pending = 0;
        P.busy = 1;
        P.flipping = 1;
        plat_cond_broadcast(&P.pcv);
        plat_mutex_unlock(&P.pl);

        const int* crop = j.has_crop ? j.crop : nullptr;
        VkImage pics[10] = {};
        VkFormat pfmt = VK_FORMAT_UNDEFINED;
        int pw = 0, ph = 0;
        uint64_t step = 0;
        int n = vk_fg_frame(j.image, j.format, j.w, j.h, crop, j.at, pics, &pfmt, &pw, &ph, &step);
        if (n < 0) n = 0;
        if (n > 10) n = 10;
        int ahead = n > 0 ? vk_present_ahead_max() : 0;
        ahead = ahead < 1 && n > 0 ? 1 : ahead > 10 ? 10 : ahead;
        const int batch = n < ahead ? n : ahead;
        for (int i = 0; i < batch; i++)
            vk_present_blit_ahead(pics[i], VK_IMAGE_LAYOUT_GENERAL, pfmt, pw, ph, nullptr);
        if (n == 0) vk_present_blit(j.image, VK_IMAGE_LAYOUT_GENERAL, j.format, j.w, j.h, crop);

        const uint64_t f = P.seams.submit();
        if (j.value && f != j.value)
            rt_fatal("vk: the present of frame %llu signalled %llu, queued as %llu", (unsigned long long)j.frame,
                     (unsigned long long)f, (unsigned long long)j.value);
        if (n <= ahead) set_busy(0);

        const uint64_t t0 = P.seams.now();
        const uint64_t first = j.at > t0 ? j.at : t0;
        for (int i = 0; i + 1 < n; i++) {
            pace(first + (uint64_t)i * step);
            flip();
            if (batch + i < n) {
                vk_present_blit_ahead(pics[batch + i], VK_IMAGE_LAYOUT_GENERAL, pfmt, pw, ph, nullptr);
                if (batch + i == n - 1) set_busy(0);
            }
        }
        const uint64_t target = n == 0 ? j.at : first + (uint64_t)(n - 1) * step;
        pace(target);
        const uint64_t t1 = P.seams.now();
        flip();

        if (rt_trace & RT_TRACE_PRESENT)
            rt_log("present: frame %llu interval %.3f ms, game %.3f ms, waited %.3f ms, %.3f ms past target, %d made",
                   (unsigned long long)j.frame, first_job ? 0.0 : (double)(t1 - last_t1) / 1e6,
                   first_job ? 0.0 : (double)(j.queued - last_queued) / 1e6, (double)(t1 - t0) / 1e6,
                   target && t1 > target ? (double)(t1 - target) / 1e6 : 0.0, n > 0 ? n - 1 : 0);
        first_job = 0;
        last_queued = j.queued;
        last_t1 = t1;
        plat_mutex_lock(&P.pl);
        P.flipping = 0;
        plat_cond_broadcast(&P.pcv);
        plat_mutex_unlock(&P.pl);
        vk_pipeline_autosave();
    }
}

}  // namespace

void vk_present_seams(const VkPresentSeams* s) {
    P.seams.now = s && s->now ? s->now : kern_now_ns;
    P.seams.sleep = s && s->sleep ? s->sleep : plat_wait_ns;
    P.seams.yield = s && s->yield ? s->yield : plat_yield;
    P.seams.submit = s && s->submit ? s->submit : empty_submit;
}

void vk_present_drain() {
    const uint64_t t0 = perf_begin();
    plat_mutex_lock(&P.pl);
    while (P.pending || P.busy) plat_cond_wait(&P.pcv, &P.pl);
    plat_mutex_unlock(&P.pl);
    perf_end(PERF_DRAIN, t0);
}

void vk_present_finish() {
    plat_mutex_lock(&P.pl);
    while (P.pending || P.busy || P.flipping) plat_cond_wait(&P.pcv, &P.pl);
    plat_mutex_unlock(&P.pl);
}
// The game's own end flips the pictures it presented first (their screenshots asked, their trace
// lines all there), before the saves.
RT_EXIT_HOOK_AT_END(0, "pictures", vk_present_finish);

void vk_present_hand(const PresentJob* job) {
    plat_mutex_lock(&P.pl);
    if (!P.present_thread) {
        if (!plat_thread_spawn(present_main, nullptr, "vk present", 0)) rt_fatal("vk: cannot start the present thread");
        P.present_thread = 1;
    }
    while (P.pending) plat_cond_wait(&P.pcv, &P.pl);
    P.job = *job;
    P.pending = 1;
    plat_cond_broadcast(&P.pcv);
    plat_mutex_unlock(&P.pl);
}

int vk_present_skipped() { return __atomic_load_n(&P.n_skipped, __ATOMIC_RELAXED); }

void vk_present_stop() { __atomic_store_n(&P.stopped, 1, __ATOMIC_RELEASE); }

namespace {
// A present that shows nothing still signals the value reserved for it, after the jobs before it.
void use_up(uint64_t value, const char* what) {
    if (!value) return;
    vk_present_drain();
    const uint64_t f = P.seams.submit();
    if (f != value)
        rt_fatal("vk: %s present signalled %llu, queued as %llu", what, (unsigned long long)f, (unsigned long long)value);
}
}  // namespace

void present_image(const tex_t* t, const int* crop, uint64_t at_ns, uint64_t queued, uint64_t frame,
                   uint64_t value) {
    if (__atomic_load_n(&P.stopped, __ATOMIC_ACQUIRE)) return use_up(value, "dropped");
    // The per-frame steps run for every present, a skipped one too.
    vk_exec_frame_log(t, frame);
    vk_dlaa_frame();
    vk_mem_census(frame);
    if (vk_dump_armed()) vk_dump_present(frame);
    __atomic_store_n(&gfx_counters.validation_errors, (uint64_t)vk_validation_errors_total(), __ATOMIC_RELAXED);

    const VkTexImage* img = vk_texture_get(t);
    if (!img || !(img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        if (__atomic_add_fetch(&P.n_skipped, 1, __ATOMIC_RELAXED) <= 8)
            rt_log("vk: present of texture %p (format %#x) skipped: no colour image", (const void*)t,
                   t ? (unsigned)t->d.format : 0u);
        return use_up(value, "skipped");
    }
    PresentJob j{};
    j.image = img->image;
    j.format = img->format;
    j.w = (int)img->width;
    j.h = (int)img->height;
    j.frame = frame;
    j.at = at_ns;
    j.queued = queued;
    j.value = value;
    vk_hdr_present_source(img, &j.image, &j.format);
    if (crop) {
        j.has_crop = 1;
        for (int i = 0; i < 4; i++) j.crop[i] = crop[i];
    }
    vk_upload_flush(0);
    vk_present_hand(&j);
}
