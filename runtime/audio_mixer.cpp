// A service renderer's Mixer: its tables, its output's start and stop and the period's output.
#include "audio_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio_output.h"
#include "log.h"

namespace {

// Builds a renderer's Mixer from its parameters, opens the output on it, pushes one period of
// sound per render and takes it all down again. Open comes first, since it sets r->mixer, through
// which the other calls reach their state; once close has cleared it, rendering, starting and
// stopping do nothing. The play flag, stop epoch and flush mark are written atomically because the
// output's callback runs beside these calls.
template <typename T>
T* table(int32_t n, const char* what) {
    // Asks for one element at least, because calloc of zero bytes may return null, which would
    // pass for a failed allocation.
    T* p = (T*)calloc((size_t)std::max(n, 1), sizeof(T));
    if (!p) rt_fatal("%s", what);
    return p;
}

}  // namespace

void audio_mixer_open(AudioRenderer* r) {
    const AudrenParameter& p = r->param;
    Mixer* m = (Mixer*)calloc(1, sizeof(Mixer));
    if (!m) rt_fatal("audio mixer allocation");
    m->frame = p.sample_count;
    m->nbuf = p.mix_buffer_count;
    m->rate = p.sample_rate;
    // These counts size the sample buffer below, so a value out of range stops here, before it is
    // allocated.
    if (p.sample_count < 1 || p.sample_count > AUDIO_BLOCK_FRAMES || p.mix_buffer_count < 1 || p.mix_buffer_count > 512)
        rt_fatal("audio mixer frame / buffer count");
    // A negative count is a table of none.
    m->nsplit = std::max(p.splitter_count, 0);
    m->ndest = std::max(p.splitter_destination_count, 0);
    m->buf = (float*)calloc((size_t)m->nbuf * (size_t)m->frame, sizeof(float));
    // One entry more than there are submixes: 3 submixes give 4.
    m->offset = (int32_t*)calloc((size_t)p.submix_count + 1, sizeof(int32_t));
    m->split = (SplitInfo*)calloc((size_t)std::max(m->nsplit, 1), sizeof(SplitInfo));
    m->dest = (SplitDest*)calloc((size_t)std::max(m->ndest, 1), sizeof(SplitDest));
    if (!m->buf || !m->offset || !m->split || !m->dest) rt_fatal("audio mixer tables");
    m->sink_address = table<uint64_t>(p.sink_count, "audio sink state allocation");
    m->sink_size = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_offset = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_old = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->sink_written = table<uint32_t>(p.sink_count, "audio sink state allocation");
    m->prefill = configured_prefill_blocks();
    m->channels = output_channels();
    r->mixer = m;
    // A renderer in state 0 plays from the start; any other stays silent until
    // audio_mixer_set_running.
    __atomic_store_n(&m->playing, __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) == 0 ? 1 : 0, __ATOMIC_RELEASE);
    // Comes last, so that the output gets a Mixer whose tables, channel count and play flag are
    // already set.
    output_open(m, p.sample_rate);
}

void audio_mixer_close(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m) return;
    // The output goes first, while the tables it was opened with still exist.
    output_close(m);
    audren_splitters_free(m->split, m->nsplit);
    free(m->sink_address);
    free(m->sink_size);
    free(m->sink_offset);
    free(m->sink_old);
    free(m->sink_written);
    free(m->buf);
    free(m->offset);
    free(m->split);
    free(m->dest);
    free(m);
    r->mixer = nullptr;
}

void audio_mixer_set_running(AudioRenderer* r, int running) {
    Mixer* m = r->mixer;
    if (!m) return;
    if (!running) {
        // The callback drops what was queued before this, at its next look at the epoch.
        __atomic_store_n(&m->flush_until, __atomic_load_n(&m->wr, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
        // Raised after flush_until is stored, so a callback that sees the new epoch also sees the
        // mark belonging to it.
        __atomic_add_fetch(&m->stop_epoch, 1u, __ATOMIC_ACQ_REL);
    }
    __atomic_store_n(&m->playing, running ? 1 : 0, __ATOMIC_RELEASE);
}

void audio_mixer_update_routing(AudioRenderer* r, const uint8_t* splitters, uint32_t splitter_bytes, const uint8_t* mixes,
                                uint32_t mix_bytes, uint32_t mix_count) {
    Mixer* m = r->mixer;
    const AudrenCounts k{0, 0, 0, mix_count, m->nsplit, m->ndest};
    const uint32_t rev = audren_revision_number(r->revision);
    char detail[256];
    // Holds the error text, null while parsing succeeds. A splitter error skips the mixes, so the
    // first failure is the one reported.
    const char* t = nullptr;
    if (splitter_bytes) t = audren_splitters_parse(splitters, splitter_bytes, rev, &k, m->split, m->dest, detail, sizeof detail);
    if (!t) t = audren_mixes_parse(mixes, mix_bytes, mix_count, r->mixes, detail, sizeof detail);
    if (!t) return;
    if (detail[0]) rt_log("%s", detail);
    ipc_backtrace();
    rt_fatal("%s", t);
}

uint32_t audio_mixer_sink_written(const AudioRenderer* r, int id) {
    const Mixer* m = r->mixer;
    if (!m || id < 0 || id >= r->param.sink_count) return 0;
    return m->sink_written[id];
}

int64_t audio_mixer_pace_ns(AudioRenderer* r, uint64_t now) { return r->mixer ? audio_output_pace_ns(r->mixer, now) : -1; }

void audio_mixer_render(AudioRenderer* r) {
    Mixer* m = r->mixer;
    if (!m) return;
    const int n = m->frame;
    // Until voices are mixed the device sink's output is silence: what the dump, the level notes
    // and the ring get, so that the device paces the renderer all the same.
    memset(m->output_scratch, 0, sizeof(float) * (size_t)n * (size_t)m->channels);
    // Sized for two channels of the longest frame that open accepts, so n always fits.
    static const float silence[2 * AUDIO_BLOCK_FRAMES] = {};
    sink_dump(silence, n);
    level_note(m, r->elapsed_frames, m->output_scratch, n);
    output_push(m, m->output_scratch, n);
}
