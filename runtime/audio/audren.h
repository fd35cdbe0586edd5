// The audio renderer service "audren:u" and its renderers. The game opens a renderer with a work
// buffer in transfer memory and drives it with RequestUpdate: a packed description of the whole
// renderer state in, a packed report out (the records below, all little-endian). Each renderer
// has its own Mixer and an "audren" host thread that renders a period at a time at the pace of
// the sound device (its own clock without one) and signals the renderer's event after each.
// An "IAudioDevice" session answers the device's name, volume and channel count.
//
// The update's checks and the splitter and mix parsers are pure functions of the bytes, the
// renderer's counts and the revision (audren_format.cpp, which needs nothing of the runtime): they
// return the text the process stops with, or null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ipc.h"
#include "platform/platform.h"

struct Mixer;

// Work-buffer size answered for both served sample rates.
inline constexpr uint64_t AUDREN_WORK_BUFFER_SIZE = 0x10000;

// ---- the records of the update format ----

// A renderer's parameters as the game opens it.
struct AudrenParameter {
    int32_t sample_rate;
    int32_t sample_count;  // frames in a render period
    int32_t mix_buffer_count;
    int32_t submix_count;
    int32_t voice_count;
    int32_t sink_count;
    int32_t effect_count;
    int32_t performance_frame_count;
    uint8_t voice_drop_enabled;
    uint8_t unknown;
    uint8_t rendering_device;
    uint8_t execution_mode;
    int32_t splitter_count;
    int32_t splitter_destination_count;
    uint32_t external_context_size;
    uint32_t revision;  // the revision word, as in an update's header
};
static_assert(sizeof(AudrenParameter) == 52);

// The revision word: the bytes "REV" and one character, whose code minus '0' is the revision
// number (0 below '0'; ':' is 10 and so on up to '?' for 15).
inline constexpr uint32_t AUDREN_REV_MAGIC = 0x00564552;  // "REV" in the low three bytes

// Update input header; the section sizes in the header's order.
struct AudrenHeader {
    uint32_t revision;
    uint32_t behavior;  // must be 16
    uint32_t memory_pools;
    uint32_t voices;
    uint32_t voice_resources;
    uint32_t effects;
    uint32_t mixes;
    uint32_t sinks;
    uint32_t performance;
    uint32_t splitters;
    uint32_t render_info;
    uint32_t reserved[4];
    uint32_t total;  // the whole input, header included
};
static_assert(sizeof(AudrenHeader) == 64);

enum : uint32_t {
    POOL_INVALID = 0,
    POOL_NEW = 1,
    POOL_REQUEST_DETACH = 2,
    POOL_DETACHED = 3,
    POOL_REQUEST_ATTACH = 4,
    POOL_ATTACHED = 5,
    POOL_RELEASED = 6,
};

struct AudrenPoolIn {
    uint64_t address;
    uint64_t size;
    uint32_t state;
    uint32_t pad[3];
};
static_assert(sizeof(AudrenPoolIn) == 32);

// One voice channel's send levels.
struct AudrenChannelIn {
    uint32_t id;     // the channel resource slot, below 6 x voices
    float mix[24];   // volume into each destination mix buffer
    uint8_t in_use;
    uint8_t pad[11];
};
static_assert(sizeof(AudrenChannelIn) == 112);

// A filter with signed Q2.14 coefficients (value / 16384).
struct AudrenBiquad {
    uint8_t enable;
    uint8_t pad;
    int16_t numerator[3];
    int16_t denominator[2];
};
static_assert(sizeof(AudrenBiquad) == 12);

struct AudrenBiquadFloat {
    uint8_t enable;
    uint8_t pad[3];
    float numerator[3];
    float denominator[2];
};
static_assert(sizeof(AudrenBiquadFloat) == 24);

struct AudrenWaveBuffer {
    uint64_t address;  // guest address of the samples
    uint64_t size;
    int32_t start;     // first and one-past-last sample frame to play
    int32_t end;
    uint8_t loop;
    uint8_t end_of_stream;
    uint8_t sent;      // 0: a buffer the renderer has not taken yet
    uint8_t pad;
    int32_t loop_count;  // repeats after the first play; negative: forever
    uint64_t context_address;
    uint64_t context_size;
    int32_t loop_start;
    int32_t loop_end;
};
static_assert(sizeof(AudrenWaveBuffer) == 56);

enum : uint8_t { PLAY_STARTED = 0, PLAY_STOPPED = 1, PLAY_PAUSED = 2 };
enum : uint8_t { FMT_INVALID = 0, FMT_PCM8, FMT_PCM16, FMT_PCM24, FMT_PCM32, FMT_PCMF32, FMT_ADPCM };

// A voice record as the renderer keeps it (the layout of revisions below 15).
struct AudrenVoiceIn {
    uint32_t id;  // the voice slot it updates
    uint32_t node_id;
    uint8_t is_new;
    uint8_t in_use;
    uint8_t play_state;
    uint8_t sample_format;
    uint32_t sample_rate;
    int32_t priority;
    int32_t sort_order;
    uint32_t channel_count;
    float pitch;
    float volume;
    AudrenBiquad biquads[2];
    uint32_t wave_buffer_count;
    uint16_t wave_buffer_index;  // the slot a flush starts at
    uint16_t pad0;
    uint32_t pad1;
    uint64_t extra_address;  // the DSP-ADPCM coefficient table
    uint64_t extra_size;
    int32_t mix_id;
    uint32_t splitter_id;  // all ones: none
    AudrenWaveBuffer wave_buffers[4];
    int32_t channel_ids[6];
    uint8_t clear_voice_drop;
    uint8_t flush_wave_buffer_count;
    uint8_t pad2[2];
    uint8_t flags;
    uint8_t pad3;
    uint8_t src_quality;
    uint8_t pad4[17];
};
static_assert(sizeof(AudrenVoiceIn) == 368);
static_assert(offsetof(AudrenVoiceIn, wave_buffers) == 96 && offsetof(AudrenVoiceIn, channel_ids) == 320);

// From revision 15 a voice record is 392 bytes: its first 36 bytes as above, two float filters,
// then the rest of the older record 24 bytes further on.
inline constexpr uint32_t AUDREN_VOICE_SIZE = 368;
inline constexpr uint32_t AUDREN_VOICE_V2_SIZE = 392;
inline constexpr uint32_t AUDREN_VOICE_HEAD = 36;     // bytes shared by both layouts
inline constexpr uint32_t AUDREN_VOICE_V2_TAIL = 84;  // where the older record's byte 60 lies

struct AudrenEffectIn {
    uint8_t type;
    uint8_t is_new;
    uint8_t enabled;
    uint8_t pad0;
    int32_t mix_id;
    uint64_t buffer_address;
    uint64_t buffer_size;
    int32_t order;
    uint32_t pad1;
    uint8_t specific[160];  // the type's parameter record
};
static_assert(sizeof(AudrenEffectIn) == 192);

// Effect types and their parameter records (at an effect's `specific`). Buffer indices are
// relative to the effect's mix.
enum : uint8_t {
    EFFECT_NONE = 0,
    EFFECT_BUFFER_MIX = 1,
    EFFECT_AUX = 2,
    EFFECT_DELAY = 3,
    EFFECT_REVERB = 4,
    EFFECT_I3DL2 = 5,
    EFFECT_BIQUAD = 6,
    EFFECT_LIMITER = 7,
    EFFECT_CAPTURE = 8,
    EFFECT_COMPRESSOR = 9,
};

struct AudrenBufferMixParam {
    uint8_t input[24];
    uint8_t output[24];
    float volume[24];
    uint32_t count;
};
static_assert(sizeof(AudrenBufferMixParam) == 148);

// The auxiliary send and return, and the capture (send ring only). Each ring is 128 header bytes
// then `capacity` int32 samples in the game's memory (the AUX_* offsets below).
struct AudrenAuxParam {
    uint8_t input[24];
    uint8_t output[24];
    uint32_t channels;
    uint32_t sample_rate;
    uint32_t capacity;  // samples in each ring
    uint32_t channel_max;
    uint64_t send_info;
    uint64_t send_storage;
    uint64_t return_info;
    uint64_t return_storage;
    uint32_t sample_size;
    uint32_t total_samples;
    uint32_t frame_samples;
};
static_assert(sizeof(AudrenAuxParam) == 112 && offsetof(AudrenAuxParam, send_info) == 64);

// A ring's header words.
inline constexpr uint32_t AUX_READER_LOST = 8, AUX_READER_TOTAL = 12, AUX_READ = 64, AUX_WRITE = 68, AUX_LOST = 72,
                          AUX_TOTAL = 76, AUX_HEADER = 128;

struct AudrenDelayParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    uint32_t delay_max;
    uint32_t delay;
    uint32_t sample_rate;
    uint32_t in_gain, feedback, out_gain, dry_gain, spread, lowpass;
    uint8_t status;
};
static_assert(sizeof(AudrenDelayParam) == 56 && offsetof(AudrenDelayParam, status) == 52);

struct AudrenReverbParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;
    int32_t early_mode, early_gain, pre_delay, late_mode, late_gain, decay, hf_decay, coloration, reverb_gain, out_gain,
        dry_gain;
    uint8_t status;
};
static_assert(sizeof(AudrenReverbParam) == 68 && offsetof(AudrenReverbParam, status) == 64);

struct Reverb3dParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    uint32_t reserved;
    uint32_t sample_rate;
    float room_hf, hf_reference, decay_time, hf_decay_ratio, room_gain, reflections_gain, reverb_gain, diffusion,
        reflection_delay, reverb_delay, density, dry_gain;
    uint8_t status;
};
static_assert(sizeof(Reverb3dParam) == 76 && offsetof(Reverb3dParam, status) == 72);

// The biquad-filter effect: Q2.14 coefficients below revision 15, floats from 15.
struct AudrenBiquadEffectV1 {
    uint8_t input[6];
    uint8_t output[6];
    int16_t numerator[3];
    int16_t denominator[2];
    uint8_t channels;
    uint8_t status;
};
static_assert(sizeof(AudrenBiquadEffectV1) == 24);

struct AudrenBiquadEffectV2 {
    uint8_t input[6];
    uint8_t output[6];
    uint32_t padding;
    float numerator[3];
    float denominator[2];
    uint8_t channels;
    uint8_t status;
    uint16_t reserved;
};
static_assert(sizeof(AudrenBiquadEffectV2) == 40 && offsetof(AudrenBiquadEffectV2, channels) == 36);

struct AudrenLimiterParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;
    int32_t lookahead_max;
    int32_t attack_time;
    int32_t release_time;
    int32_t lookahead;
    float attack;
    float release;
    float threshold;
    float input_gain;
    float output_gain;
    int32_t delay_min;  // the delay line's length in use
    int32_t delay_max;  // its allocated length
    uint8_t status;
    uint8_t statistics_enabled;
    uint8_t statistics_reset;
    uint8_t reserved;
};
static_assert(sizeof(AudrenLimiterParam) == 68 && offsetof(AudrenLimiterParam, delay_min) == 56);

struct AudrenCompressorParam {
    uint8_t input[6];
    uint8_t output[6];
    uint16_t channel_max;
    uint16_t channels;
    int32_t sample_rate;
    float threshold;
    float ratio;
    int32_t attack_time;
    int32_t release_time;
    float input_gain;
    float attack;
    float release;
    float output_gain;
    uint8_t status;
    uint8_t makeup;
    uint8_t statistics;
    uint8_t reset_statistics;
};
static_assert(sizeof(AudrenCompressorParam) == 56);

struct AudrenMixIn {
    float volume;
    uint32_t sample_rate;
    int32_t buffer_count;
    uint8_t in_use;
    uint8_t dirty;
    uint8_t pad0[2];
    int32_t mix_id;
    uint32_t effect_count;
    uint32_t node_id;
    uint32_t pad1[2];
    float mix[24][24];  // from each of the mix's buffers into each buffer of the destination
    int32_t dest_mix_id;
    uint32_t dest_splitter_id;  // all ones: none
    uint32_t pad2;
};
static_assert(sizeof(AudrenMixIn) == 2352);

enum : uint8_t { SINK_INVALID = 0, SINK_DEVICE = 1, SINK_CIRCULAR = 2 };

struct CircularSinkParam {
    uint64_t address;
    uint32_t size;
    uint32_t channels;
    uint32_t samples;
    uint32_t last_read;
    uint8_t format;  // 2: 16-bit PCM
    uint8_t reserved[3];
    uint8_t input[6];
    uint8_t padding[2];
};
static_assert(sizeof(CircularSinkParam) == 40);

struct AudrenSinkIn {
    uint8_t type;
    uint8_t in_use;
    uint8_t pad0[2];
    uint32_t node_id;
    uint64_t pad1[3];
    union {
        char name[256];  // a device sink's device (not read)
        CircularSinkParam circular;
    };
    uint32_t input_count;
    int8_t inputs[6];
    uint8_t pad2;
    uint8_t downmix_enabled;
    float downmix[4];
    uint32_t pad3;
};
static_assert(sizeof(AudrenSinkIn) == 320 && offsetof(AudrenSinkIn, input_count) == 288);

// Report records.
struct AudrenPoolOut {
    uint32_t state;
    uint32_t pad[3];
};
struct AudrenVoiceOut {
    uint64_t played_samples;
    uint32_t wave_buffers_consumed;
    uint32_t voice_drops;
};
struct AudrenSinkOut {
    uint32_t last_written_offset;
    uint32_t pad[7];
};
static_assert(sizeof(AudrenPoolOut) == 16 && sizeof(AudrenVoiceOut) == 16 && sizeof(AudrenSinkOut) == 32);

// Report parts whose sizes do not depend on the counts.
inline constexpr uint32_t AUDREN_REPORT_BEHAVIOR = 176;     // named in the header, written as zeros
inline constexpr uint32_t AUDREN_REPORT_PERFORMANCE = 16;   // the same
inline constexpr uint32_t AUDREN_REPORT_RENDER_INFO = 16;   // u64 periods rendered
inline constexpr uint32_t AUDREN_EFFECT_OUT_OLD = 16;       // an effect's report below revision 9
inline constexpr uint32_t AUDREN_EFFECT_OUT = 144;          // from 9, with its result block

// Splitter section magics.
inline constexpr uint32_t AUDREN_SNDH = 0x48444E53;
inline constexpr uint32_t AUDREN_SNDI = 0x49444E53;
inline constexpr uint32_t AUDREN_SNDD = 0x44444E53;
// The changed-mix form of the mix section.
inline constexpr uint32_t AUDREN_DIRTY_MIXES = 0xCAFEBABE;

// ---- what the mixer keeps of the routing ----

struct SplitInfo {
    int32_t ndest;
    int32_t* ids;  // destination slots, owned
};

struct SplitDest {
    float vol[24];  // into each buffer of the destination mix
    int32_t dest;   // destination mix
    uint8_t used;
    AudrenBiquadFloat biquads[2];
    float state[2][2];  // per filter
};

// ---- the renderer ----

enum : uint8_t { SV_STOPPED = 0, SV_STARTED = 1, SV_PAUSED = 2, SV_STOPPING = 3 };

// What a voice's resampling phase did over `frames` output frames from `from` at `step`: where it
// ended and the source frames it stepped over (a function of the three alone).
struct VoiceSteps {
    double from, step, phase;
    uint64_t count;
    int32_t frames;
};

// Where a DSP-ADPCM decoder stood before sample `at` (a loop start) of the buffer at `address`,
// in a run that started at sample `origin` from the history `from`: a run from the same origin
// and history always gets there in the same state (the samples at an address are taken not to
// change while they play). `address` 0: none.
struct AdpcmMark {
    uint64_t at;
    uint64_t origin;
    uint64_t address;
    uint64_t size;
    int32_t buffer;  // the slot
    int16_t history[2];
    int16_t from[2];
    int16_t spare[2];
};

// A DSP-ADPCM decoder's state. Decoding runs forward from a restart: `from` is the history the
// run started with at sample `origin` of its buffer. A loop back resumes at a mark of the same
// run instead of decoding the buffer again from its start; two are kept, for the two histories a
// loop back may find (a walk landing on the last frame or the one before). No padding: walks
// copy it whole.
struct AdpcmState {
    uint64_t at;      // the next sample index it would produce
    uint64_t origin;  // where the current run started
    int32_t buffer;   // the slot the state belongs to
    int16_t history[2];  // the last sample and the one before
    int16_t from[2];
    int16_t spare[2];
    AdpcmMark mark[2];  // the last kept first
};
static_assert(sizeof(AdpcmMark) == 48 && sizeof(AdpcmState) == 128);

struct ServerVoice {
    AudrenVoiceIn in;  // the last record received for the slot
    AudrenBiquadFloat float_biquads[2];
    uint8_t use_float_biquads;  // the filters' coefficients come from float_biquads
    AudrenWaveBuffer buffers[4];  // the renderer's copies of the buffers it took
    uint8_t valid[4];             // being played or queued
    uint8_t pending[4];           // taken at the last update, not yet activated
    uint8_t state;
    uint32_t flush;  // buffers still to flush
    uint32_t flush_from;
    uint32_t index;   // the current slot
    uint64_t offset;  // frames played in the current buffer, from its start
    double fraction;  // resampling phase
    int32_t loops_done;
    uint64_t played;
    uint32_t consumed;  // buffers given back
    uint32_t drops;
    AdpcmState adpcm;
    float biquad_state[2][6][2];
    VoiceSteps steps;  // the last period's rendering
};

struct AudioRenderer {
    AudrenParameter param;
    PlatMutex lock;  // held by an update and by each period
    PlatThread* thread;
    int32_t running;  // 1 until the renderer closes
    uint32_t state;   // 0 started, 1 stopped
    uint32_t revision;  // the revision word of the last update
    uint32_t time_limit;
    uint32_t event;  // writable kernel event, signalled after each period
    int32_t logged;
    uint64_t behavior_flags;
    uint64_t elapsed_frames;  // periods rendered
    uint64_t stop_released, empty_played, flushed, logged_released;
    ServerVoice* voices;
    AudrenPoolIn* pools;      // effect_count + 4 x voice_count
    AudrenMixIn* mixes;       // submix_count + 1, the final mix first
    AudrenSinkIn* sinks;
    AudrenEffectIn* effects;  // at least one
    AudrenChannelIn* channels;  // 6 x voice_count
    Mixer* mixer;
    uint64_t mem_checked;  // the guest memory's generation its kept addresses were last checked at
};

// ---- the update format's pure functions (audren_format.cpp) ----

// The renderer's counts that the update's sizes and ids are checked against.
struct AudrenCounts {
    uint32_t voices;   // 1 to 1,024
    uint32_t effects;  // 0 to 4,096
    uint32_t sinks;
    uint32_t mixes;    // submix count + 1
    int32_t splitters;     // the splitter table's size
    int32_t destinations;  // the splitter destination table's size
};

// Input sections, in the order they follow the header.
enum : int {
    AUDREN_SEC_BEHAVIOR,
    AUDREN_SEC_POOLS,
    AUDREN_SEC_CHANNELS,
    AUDREN_SEC_VOICES,
    AUDREN_SEC_EFFECTS,
    AUDREN_SEC_SPLITTERS,
    AUDREN_SEC_MIXES,
    AUDREN_SEC_SINKS,
    AUDREN_SEC_PERFORMANCE,
    AUDREN_SEC_RENDER_INFO,
    AUDREN_SECTIONS,
};

// Where a checked update's sections lie, and its report's sizes.
struct AudrenLayout {
    uint32_t revision;  // the number
    uint32_t off[AUDREN_SECTIONS];
    uint32_t size[AUDREN_SECTIONS];
    uint32_t report_size;
    uint32_t effect_out;  // one effect's report
};

uint32_t audren_revision_number(uint32_t word);
// 1 when every one of the n filter coefficients is finite.
int audren_finite(const float* v, int n);
// The largest volume, gain or float sample the mixer takes (42 dB): far above what a game means,
// and low enough that one mix's products and sums stay finite, so that no filter or effect
// state after them is poisoned for good.
inline constexpr float AUDREN_LEVEL_MAX = 128.0f;
// A volume, gain or float sample the game hands, as the mixer takes it: one that is not finite is
// 0, any other is kept within +-AUDREN_LEVEL_MAX. The second form, n of them in place: the mix
// buffers too, where an effect reads them and where a submix sends them on, so that a chain of
// mixes cannot overflow. The third, n of them from one buffer into another (or the same).
float audren_level(float v);
void audren_levels(float* v, int n);
void audren_levels(const float* from, float* to, int n);
// An effect's report size, and the whole report's, for a revision number.
uint32_t audren_effect_out_size(uint32_t revision);
uint64_t audren_report_size(uint32_t revision, const AudrenCounts* k);
// Checks an update of size bytes whose report goes into out_size bytes: the header, the sections'
// sizes and places (summed in 64 bits), the channel and voice records, the splitter and mix
// sections and the report's size. Null when it passes, with *lay filled; else the text the
// process stops with, and in detail the log line that goes before it ("" when none).
const char* audren_update_check(const uint8_t* in, uint64_t size, uint64_t out_size, const AudrenCounts* k,
                                AudrenLayout* lay, char* detail, size_t cap);
// The splitter section (not empty): checked, and stored into the tables when they are given
// (each info's id list replaced by a copy of its own). Null or the text to stop with.
const char* audren_splitters_parse(const uint8_t* p, uint32_t n, uint32_t revision, const AudrenCounts* k,
                                   SplitInfo* split, SplitDest* dest, char* detail, size_t cap);
// Frees every id list of n splitter entries.
void audren_splitters_free(SplitInfo* split, int32_t n);
// The mix section, every mix or the changed ones: checked, and stored into mixes (mix_count
// entries) when given. Null or the text to stop with.
const char* audren_mixes_parse(const uint8_t* p, uint32_t n, uint32_t mix_count, AudrenMixIn* mixes, char* detail,
                               size_t cap);
// A voice record of the revision as the renderer keeps it: from revision 15 the float filters go
// to fb and the kept record has their enable flags with zero coefficients.
void audren_voice_read(const uint8_t* rec, uint32_t revision, AudrenVoiceIn* in, AudrenBiquadFloat fb[2]);
// The own clock's step, when the device does not pace: the time of the next period for the one
// planned at next, and in *wait how long to wait first. A period more than 100 ms late starts
// now, without catching up the ones missed.
uint64_t audren_clock_step(uint64_t next, uint64_t now, uint64_t* wait);

// ---- the service ----

// The handler of "audren:u" in the service manager's table.
void audren_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);

// A renderer as command 0 opens it once its work buffer was checked: the parameters' checks
// (each a fatal stop), its tables, Mixer, event and thread. Closed by audren_close, which joins
// the thread with the caller's virtual core given up.
AudioRenderer* audren_open(const AudrenParameter* p, uint64_t work_addr, uint64_t work_size);
void audren_close(AudioRenderer* r);
// RequestUpdate on mapped buffers (perf_size only for the log): the input is copied and checked,
// then applied and reported under the renderer's lock. A malformed update is a fatal stop.
void audren_update(AudioRenderer* r, const void* in, uint64_t in_size, void* out, uint64_t out_size,
                   uint64_t perf_size);
// Its two halves: the checked copy (freed by the caller), and its application with the report.
uint8_t* audren_update_take(AudioRenderer* r, const void* in, uint64_t in_size, uint64_t out_size, AudrenLayout* lay);
void audren_update_apply(AudioRenderer* r, const uint8_t* in, const AudrenLayout* lay, void* out, uint64_t out_size,
                         uint64_t perf_size);
// One period of a started renderer, under its lock: the voices prepared, the period rendered
// into the ring, the voices moved on, the period counted.
void audren_render_period(AudioRenderer* r);
// Start (1) and stop (0), as commands 5 and 6.
void audren_set_started(AudioRenderer* r, int started);

// The device volume that "IAudioDevice" sets, process-wide (1.0 until set).
float audio_device_volume();
