// The settings store.
#include "base/cfg.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "platform/platform.h"

namespace {

constexpr size_t PATH_CAP = PLAT_PATH_MAX;
// Longest environment value the platform reads (with its terminating zero).
constexpr size_t ENV_CAP = 2048;
// Refusals of one kind logged by name; later ones are counted only.
constexpr int DROPS_LOGGED = 16;
// The largest kez.ini read.
constexpr uint64_t INI_MAX = 4ull << 20;
constexpr char HEADER[] =
    "# KEZ Vantor settings, written by the in-game menu (Minus+Plus, F1 or Esc).\n"
    "# KEY = value; the KEZ_KEY environment variable wins over a line here.\n";

struct CfgDefault {
    const char* key;
    const char* def;
};

// key, default (null: from the defaults table), allowed values, live
CfgMeta metas[CFG_META_COUNT] = {
    {"WINDOW_MODE", nullptr, "windowed|borderless|fullscreen", 1},
    {"FULLSCREEN", nullptr, "0|1", 1},
    {"WINDOW_SIZE", nullptr, nullptr, 1},
    {"VK_PRESENT", nullptr, "mailbox|fifo|immediate", 1},
    {"GPU_INDEX", "", nullptr, 0},
    {"FPS_LIMIT", nullptr, "30|45|60|90|120|display|unlimited", 1},
    {"DYNAMIC_FPS", nullptr, "0|1", 1},
    {"FRAMEGEN", nullptr, "off|120|monitor|unlimited", 1},
    {"PERF_OVERLAY", nullptr, "off|fps|full", 1},
    {"BACKGROUND_FPS", nullptr, "0|10|15|20|30", 1},
    {"OUTPUT_RES", nullptr, "auto|720|1080|1440|2160|2880|4320", 0},
    {"ULTRAWIDE", nullptr, "off|21:9|32:9", 0},
    {"HUD_POSITION", nullptr, "edges|centered", 1},
    {"FOV", nullptr, "70..140", 1},
    {"RENDER_SCALE", nullptr, "game|50|67|75|100|125|150|200", 0},
    {"GRAPHICS_PRESET", nullptr, "low|balanced|high|ultra|custom|recommended", 0},
    {"UPSCALER", nullptr, "fsr|bilinear", 1},
    {"SHARPNESS", nullptr, "0..100", 1},
    {"ASPECT", nullptr, "fit|stretch", 1},
    {"ANISO", nullptr, "game|2|4|8|16", 0},
    {"SHADOW_SCALE", nullptr, "1|2|3|4", 0},
    {"TESS", nullptr, "0|1", 0},
    {"DLAA", nullptr, "0|1", 0},
    {"DLSS", nullptr, "dlaa|quality|balanced|performance|ultra_performance", 0},
    {"DLSS_PRESET", nullptr, "default|k|j", 1},
    {"FXAA", nullptr, "0|1", 1},
    {"SMAA", nullptr, "off|low|medium|high", 1},
    {"COLOR_PRESET", nullptr, "default|vivid|clarity|custom", 1},
    {"COLOR_BRIGHTNESS", nullptr, "-30..30", 1},
    {"COLOR_CONTRAST", nullptr, "70..150", 1},
    {"COLOR_SATURATION", nullptr, "50..200", 1},
    {"COLOR_GAMMA", nullptr, "0.8..1.2", 1},
    {"HDR", nullptr, "0|1", 0},
    {"HDR_PEAK_NITS", nullptr, "400..10000", 1},
    {"HDR_PAPER_WHITE", nullptr, "80..500", 1},
    {"HDR_UI_NITS", nullptr, "80..500", 1},
    {"SAVE_PROFILE", nullptr, nullptr, 0},
    {"FRAME_QUEUE", nullptr, "0|1", 1},
    {"LANG", nullptr, "en-US|en-GB|ja|fr|fr-CA|de|it|es|es-419|pt-BR|nl|ko|zh-Hans|zh-Hant|auto", 0},
    {"OPERATION_MODE", nullptr, "docked|handheld", 0},
    {"ASSUME_FOCUS", nullptr, "0|1", 1},
    {"VOLUME", nullptr, "0..100", 1},
    {"AUDIO_CHANNELS", nullptr, "auto|stereo|5.1", 0},
    {"PAD_LAYOUT", nullptr, "auto|positional", 1},
    {"BUTTON_ICONS", nullptr, "auto|nintendo|xbox|playstation|keyboard", 1},
    {"MULTIPLAYER_INPUT", nullptr, "0|1", 1},
    {"STREAM_QUALITY", nullptr, "performance|balanced|quality", 1},
    {"STREAM_CODEC", nullptr, "auto|av1|h264|vp8", 1},
    {"P1_INPUT", nullptr, nullptr, 1},
    {"P2_INPUT", nullptr, nullptr, 1},
    {"P3_INPUT", nullptr, nullptr, 1},
    {"P4_INPUT", nullptr, nullptr, 1},
    {"BIND_A", "", nullptr, 1},
    {"BIND_B", "", nullptr, 1},
    {"BIND_X", "", nullptr, 1},
    {"BIND_Y", "", nullptr, 1},
    {"BIND_LCLICK", "", nullptr, 1},
    {"BIND_RCLICK", "", nullptr, 1},
    {"BIND_L", "", nullptr, 1},
    {"BIND_R", "", nullptr, 1},
    {"BIND_ZL", "", nullptr, 1},
    {"BIND_ZR", "", nullptr, 1},
    {"BIND_PLUS", "", nullptr, 1},
    {"BIND_MINUS", "", nullptr, 1},
    {"BIND_LEFT", "", nullptr, 1},
    {"BIND_UP", "", nullptr, 1},
    {"BIND_RIGHT", "", nullptr, 1},
    {"BIND_DOWN", "", nullptr, 1},
    {"BIND_LSTICK_LEFT", "", nullptr, 1},
    {"BIND_LSTICK_UP", "", nullptr, 1},
    {"BIND_LSTICK_RIGHT", "", nullptr, 1},
    {"BIND_LSTICK_DOWN", "", nullptr, 1},
    {"BIND_RSTICK_LEFT", "", nullptr, 1},
    {"BIND_RSTICK_UP", "", nullptr, 1},
    {"BIND_RSTICK_RIGHT", "", nullptr, 1},
    {"BIND_RSTICK_DOWN", "", nullptr, 1},
    {"BIND_SHAKE", "", nullptr, 1},
    {"P2_BIND_A", "", nullptr, 1},
    {"P2_BIND_B", "", nullptr, 1},
    {"P2_BIND_X", "", nullptr, 1},
    {"P2_BIND_Y", "", nullptr, 1},
    {"P2_BIND_LCLICK", "", nullptr, 1},
    {"P2_BIND_RCLICK", "", nullptr, 1},
    {"P2_BIND_L", "", nullptr, 1},
    {"P2_BIND_R", "", nullptr, 1},
    {"P2_BIND_ZL", "", nullptr, 1},
    {"P2_BIND_ZR", "", nullptr, 1},
    {"P2_BIND_PLUS", "", nullptr, 1},
    {"P2_BIND_MINUS", "", nullptr, 1},
    {"P2_BIND_LEFT", "", nullptr, 1},
    {"P2_BIND_UP", "", nullptr, 1},
    {"P2_BIND_RIGHT", "", nullptr, 1},
    {"P2_BIND_DOWN", "", nullptr, 1},
    {"P2_BIND_LSTICK_LEFT", "", nullptr, 1},
    {"P2_BIND_LSTICK_UP", "", nullptr, 1},
    {"P2_BIND_LSTICK_RIGHT", "", nullptr, 1},
    {"P2_BIND_LSTICK_DOWN", "", nullptr, 1},
    {"P2_BIND_RSTICK_LEFT", "", nullptr, 1},
    {"P2_BIND_RSTICK_UP", "", nullptr, 1},
    {"P2_BIND_RSTICK_RIGHT", "", nullptr, 1},
    {"P2_BIND_RSTICK_DOWN", "", nullptr, 1},
    {"P2_BIND_SHAKE", "", nullptr, 1},
    {"P3_BIND_A", "", nullptr, 1},
    {"P3_BIND_B", "", nullptr, 1},
    {"P3_BIND_X", "", nullptr, 1},
    {"P3_BIND_Y", "", nullptr, 1},
    {"P3_BIND_LCLICK", "", nullptr, 1},
    {"P3_BIND_RCLICK", "", nullptr, 1},
    {"P3_BIND_L", "", nullptr, 1},
    {"P3_BIND_R", "", nullptr, 1},
    {"P3_BIND_ZL", "", nullptr, 1},
    {"P3_BIND_ZR", "", nullptr, 1},
    {"P3_BIND_PLUS", "", nullptr, 1},
    {"P3_BIND_MINUS", "", nullptr, 1},
    {"P3_BIND_LEFT", "", nullptr, 1},
    {"P3_BIND_UP", "", nullptr, 1},
    {"P3_BIND_RIGHT", "", nullptr, 1},
    {"P3_BIND_DOWN", "", nullptr, 1},
    {"P3_BIND_LSTICK_LEFT", "", nullptr, 1},
    {"P3_BIND_LSTICK_UP", "", nullptr, 1},
    {"P3_BIND_LSTICK_RIGHT", "", nullptr, 1},
    {"P3_BIND_LSTICK_DOWN", "", nullptr, 1},
    {"P3_BIND_RSTICK_LEFT", "", nullptr, 1},
    {"P3_BIND_RSTICK_UP", "", nullptr, 1},
    {"P3_BIND_RSTICK_RIGHT", "", nullptr, 1},
    {"P3_BIND_RSTICK_DOWN", "", nullptr, 1},
    {"P3_BIND_SHAKE", "", nullptr, 1},
    {"P4_BIND_A", "", nullptr, 1},
    {"P4_BIND_B", "", nullptr, 1},
    {"P4_BIND_X", "", nullptr, 1},
    {"P4_BIND_Y", "", nullptr, 1},
    {"P4_BIND_LCLICK", "", nullptr, 1},
    {"P4_BIND_RCLICK", "", nullptr, 1},
    {"P4_BIND_L", "", nullptr, 1},
    {"P4_BIND_R", "", nullptr, 1},
    {"P4_BIND_ZL", "", nullptr, 1},
    {"P4_BIND_ZR", "", nullptr, 1},
    {"P4_BIND_PLUS", "", nullptr, 1},
    {"P4_BIND_MINUS", "", nullptr, 1},
    {"P4_BIND_LEFT", "", nullptr, 1},
    {"P4_BIND_UP", "", nullptr, 1},
    {"P4_BIND_RIGHT", "", nullptr, 1},
    {"P4_BIND_DOWN", "", nullptr, 1},
    {"P4_BIND_LSTICK_LEFT", "", nullptr, 1},
    {"P4_BIND_LSTICK_UP", "", nullptr, 1},
    {"P4_BIND_LSTICK_RIGHT", "", nullptr, 1},
    {"P4_BIND_LSTICK_DOWN", "", nullptr, 1},
    {"P4_BIND_RSTICK_LEFT", "", nullptr, 1},
    {"P4_BIND_RSTICK_UP", "", nullptr, 1},
    {"P4_BIND_RSTICK_RIGHT", "", nullptr, 1},
    {"P4_BIND_RSTICK_DOWN", "", nullptr, 1},
    {"P4_BIND_SHAKE", "", nullptr, 1},
    {"MOTION", nullptr, "0|1", 1},
    {"RUMBLE_STRENGTH", nullptr, "0..300", 1},
    {"RUMBLE_CURVE", nullptr, "0.2..1.5", 1},
    {"STICK_DEADZONE", nullptr, "0..50", 1},
    {"MENU_LANG", "", "en|pt-BR", 1},
    {"ASYNC_PREEMPT", nullptr, "0|1|2", 0},
    {"REPLAY_ASYNC", nullptr, "0|1", 0},
    {"TIMER_1MS", nullptr, "0|1", 0},
    {"PIPE_SKIP", nullptr, "strict|any|fullscreen", 0},
    {"PIPE_PREBUILD", nullptr, "0|1", 0},
    {"GPL", nullptr, "0|1", 0},
    {"ASTC", nullptr, "auto|gpu|native|cpu", 0},
    {"MEMORY", nullptr, "auto|import|mirror|verify", 0},
    {"SPARSE_MIRROR_COPY", "", "0|1", 0},
    {"COMMIT_HEADROOM_MIB", nullptr, nullptr, 0},
    {"TEX_ALIAS", nullptr, "0|1", 0},
    {"TEX_VRAM_PRESSURE", nullptr, "0..100", 0},
    {"ASTC_BC", "", "0|1", 0},
    {"FIX_C0", nullptr, "0|1", 0},
    {"FIX_ZERO", nullptr, "0|1", 0},
    {"BIND_SKIP", nullptr, "0|1", 0},
    {"SHADER_MEMO", nullptr, "0|1", 0},
    {"PIPE_MEMO", nullptr, "0|1", 0},
    {"DIRTY", nullptr, "0|1|check", 0},
    {"TEX_MEMO", nullptr, "0|1", 0},
    {"DESC_TEMPLATE", nullptr, "0|1", 0},
    {"PUSH_SKIP", nullptr, "0|1", 0},
    {"SPLIT_DRAWS", nullptr, "0..1000", 0},
    {"VK_VALIDATION", nullptr, "0|1", 0},
    {"VK_DYN_VERTEX", "", "0|1", 0},
    {"VK_DYN_A2C", "", "0|1", 0},
    {"VK_SUBGROUP_PIN", nullptr, "0|1", 0},
    {"VRAM_HEADROOM", nullptr, "0|1", 0},
    {"HEAP_LAZY", nullptr, "0|1", 0},
    {"REPLAY_THREADS", "", "0..16", 0},
    {"NAN_GUARD", nullptr, "0|zero|mark", 0},
    {"CHEAT_UNLOCK_CHARS", nullptr, "0|1", 1},
    {"CHEAT_UNLOCK_COSTUMES", nullptr, "0|1", 1},
    {"CHEAT_UNLOCK_RACKETS", nullptr, "0|1", 1},
    {"CHEAT_UNLOCK_COURTS", nullptr, "0|1", 1},
    {"CHEAT_UNLOCK_MODES", nullptr, "0|1", 1},
    {"TRACE", "", nullptr, 0},
};

// The tunnel client's build for this system, as its publisher names its downloads.
#define TUNNEL_BUILD PLAT_NAME("windows-amd64.exe", "linux-amd64")

const CfgDefault defaults[] = {
    {"WINDOW_MODE", "windowed"},
    {"FULLSCREEN", "0"},
    {"WINDOW_SIZE", "1920x1080"},
    {"VK_PRESENT", "mailbox"},
    {"FPS_LIMIT", "60"},
    {"DYNAMIC_FPS", "0"},
    {"FRAMEGEN", "off"},
    {"PERF_OVERLAY", "off"},
    {"BACKGROUND_FPS", "15"},
    {"OUTPUT_RES", "auto"},
    {"ULTRAWIDE", "off"},
    {"HUD_POSITION", "edges"},
    {"FOV", "100"},
    {"RENDER_SCALE", "100"},
    // Unset, the run applies the recommended settings of the device: the menu shows that too.
    {"GRAPHICS_PRESET", "recommended"},
    {"UPSCALER", "fsr"},
    {"SHARPNESS", "50"},
    {"ASPECT", "fit"},
    {"ANISO", "8"},
    {"SHADOW_SCALE", "2"},
    {"TESS", "1"},
    {"DLAA", "0"},
    {"DLSS", "dlaa"},
    {"DLSS_PRESET", "default"},
    {"FXAA", "1"},
    {"SMAA", "medium"},
    {"COLOR_PRESET", "default"},
    {"COLOR_BRIGHTNESS", "0"},
    {"COLOR_CONTRAST", "100"},
    {"COLOR_SATURATION", "100"},
    {"COLOR_GAMMA", "1"},
    {"HDR", "0"},
    {"HDR_PEAK_NITS", "1000"},
    {"HDR_PAPER_WHITE", "115"},
    {"HDR_UI_NITS", "160"},
    {"SAVE_PROFILE", "default"},
    {"FRAME_QUEUE", "0"},
    {"LANG", "en-US"},
    {"OPERATION_MODE", "docked"},
    {"ASSUME_FOCUS", "1"},
    {"VOLUME", "100"},
    {"AUDIO_CHANNELS", "auto"},
    {"PAD_LAYOUT", "auto"},
    {"BUTTON_ICONS", "auto"},
    {"MULTIPLAYER_INPUT", "0"},
    {"GPU", "vulkan"},
    {"STREAM_QUALITY", "balanced"},
    {"STREAM_CODEC", "auto"},
    {"STREAM_STUN", "stun:stun.l.google.com:19302"},
    // the tunnel client: its quick-tunnel domain, its download and the download's published digest
    {"STREAM_TUNNEL_SUFFIX", ".trycloudflare.com"},
    {"STREAM_TUNNEL_URL", "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-" TUNNEL_BUILD},
    {"STREAM_TUNNEL_DIGEST_URL",
     "https://github.com/cloudflare/cloudflared/releases/latest/download/cloudflared-" TUNNEL_BUILD ".sha256"},
    {"P1_INPUT", "auto"},
    {"P2_INPUT", "none"},
    {"P3_INPUT", "none"},
    {"P4_INPUT", "none"},
    {"MOTION", "1"},
    {"RUMBLE_STRENGTH", "100"},
    {"RUMBLE_CURVE", "1"},
    {"STICK_DEADZONE", "8"},
    {"ASYNC_PREEMPT", "1"},
    {"REPLAY_ASYNC", "0"},
    {"TIMER_1MS", "1"},
    {"PIPE_SKIP", "fullscreen"},
    {"PIPE_PREBUILD", "1"},
    // Unset leaves graphics pipeline libraries on where the device has them: the one default.
    {"GPL", "1"},
    {"ASTC", "auto"},
    {"MEMORY", "auto"},
    {"COMMIT_HEADROOM_MIB", "512"},
    {"TEX_ALIAS", "1"},
    {"TEX_VRAM_PRESSURE", "90"},
    {"FIX_C0", "1"},
    {"FIX_ZERO", "1"},
    {"BIND_SKIP", "1"},
    {"SHADER_MEMO", "1"},
    {"PIPE_MEMO", "1"},
    {"DIRTY", "1"},
    {"TEX_MEMO", "1"},
    {"DESC_TEMPLATE", "1"},
    {"PUSH_SKIP", "1"},
    {"SPLIT_DRAWS", "64"},
    {"VK_VALIDATION", "0"},
    {"VK_SUBGROUP_PIN", "1"},
    {"VRAM_HEADROOM", "1"},
    {"HEAP_LAZY", "1"},
    {"NAN_GUARD", "0"},
    {"CHEAT_UNLOCK_CHARS", "0"},
    {"CHEAT_UNLOCK_COSTUMES", "0"},
    {"CHEAT_UNLOCK_RACKETS", "0"},
    {"CHEAT_UNLOCK_COURTS", "0"},
    {"CHEAT_UNLOCK_MODES", "0"},
    {"SPIN", "1"},
    {"FREE_CORES", "0"},
    {"MOVIE_ASPECT", "keep"},
    {"SHADOW_RES", "game"},
    {"VATTR_LOG", "0"},
    {"PROBE_VS", ""},
    {"CMD_MEM_CB", "1"},
    {"GEOMETRY", "1"},
    {"SWAPCHAIN_SRGB", "1"},
    {"STENCIL_MASK_FULL", "1"},
    {"TEX_RELEASED_MIB", "256"},
    {"WB_EXACT", "1"},
    {"WB_MERGE", "1"},
    {"WB_FENCE_LIMIT", "65536"},
    {"VB_USED", "1"},
    {"DYN_DELTA", "1"},
    {"LIB_PREBUILD", "1"},
    {"PIPE_PREWARM_BLOCK_MS", "3000"},
    {"PIPE_WAIT", "default"},
    {"SPLIT_US", "1000"},
    {"PERF_LOG", "1"},
    // the release feed (a host may carry a port) and the page shown when it names none
    {"UPDATE_HOST", "api.github.com"},
    {"UPDATE_OWNER", "kez-vantor"},
    {"UPDATE_REPO", "kez-vantor"},
    {"UPDATE_PAGE", "https://github.com/kez-vantor/kez-vantor/releases/latest"},
};

// Keys read by the program that have neither a description nor a default row (each reader applies
// its own default), the two older keys the file may still hold, and the sample game's own; with
// the two tables above, every key a KEZ_ variable or a kez.ini line may name.
const char* const other_keys[] = {
    "AA", "ADDR_REPORT", "APP_POOL", "ASTC_TIME", "AUDIO", "AUDIO_DUMP", "AUDIO_OFF", "AUDIO_PREFILL_MS",
    "BACKGROUND_WINDOW", "BIND_STATS", "BLOCK_VIEWS_3D", "CODEC_TRACE", "CORE_DIAG", "CRIT", "CRIT_OUT",
    "DEFERRED_BUFS", "DEPTH_TWIN", "DLAA_JITTER", "DLAA_MASKDEBUG", "DLAA_MV", "DLAA_MVDEBUG", "DLAA_OBJMV",
    "DLAA_TIMES", "DLSS_CHAR_MASK", "DLSS_REACTIVE", "DUMP", "DUMP_BUF", "DUMP_DIR", "DUMP_LOG", "DUMP_MINW",
    "DUMP_SEQ", "DUMP_SKIP_RUNS", "DUMP_SSBO", "DUMP_TEX", "DUMP_UBO", "EXEFS", "FEEDBACK", "FG_BIAS", "FG_DUMP",
    "FG_DUMP_DIR", "FG_LAMBDA", "FLUSH_SPAN", "FONT_LINEAR", "FPS_LOG", "FREEZE_IDLE", "GOB_X1", "GPL_DRAW_BUILD",
    "GPL_DRAW_LINK", "GPU_NAME", "INPUT", "INPUT_FILE", "INPUT_FILE_TAKEN", "INPUT_SCRIPT", "LDN_HOST", "LDN_PORT", "LOCALE",
    "MENU_TEST", "MENU_TEST_DIR", "MENU_TEST_SET",
    "MINIMAL_LAYOUT", "MIRROR_GAP", "MVOBJ_ALL", "MVOBJ_BANKS", "MVOBJ_EQUAL", "MVOBJ_EXACT", "MVOBJ_EXEC",
    "MVOBJ_NOC4", "MVOBJ_ONLY", "MVOBJ_TIMES", "MVPREV_SKIP", "NET", "NO_CULL", "NRO_CAPTURE", "ONESHOT_BUDGET_MS",
    "OQ_ALL_VISIBLE", "PASS_CRUMBS", "PCSS", "PCSS_K", "PIN_SWEEP", "PIPELINE_CACHE", "PIPE_SYNC", "PROBE_DIR",
    "PROC_SCAN", "PROFILE_DIR", "PUSH_STAGE", "REC_CHECK", "REC_DELAY_US", "REC_END", "REC_PUB", "REC_SPIN",
    "REEXEC", "RENDER_ALWAYS", "REPLAY_CHECK", "RESOLVE_CHECK", "RESTART_WAIT", "ROMFS", "RUMBLE", "SAMPLE_CROP", "SAMPLE_FRAMES",
    "SAMPLE_SCENARIO", "SAMPLE_VARIANT", "SCAN_DT", "SHADER_DIR", "SHADER_TRACE", "SHADOW", "SHADOW_WAIT",
    "SHARED_FONTS", "SHARED_FONT_TTF", "SHOTS", "SKIP_VS", "TRACE_MAPMEM", "TXD_TRANSPOSE", "UBO_SNAPSHOT",
    "UB_OVERLAY", "VK_NO_FLOAT64", "VK_PIPE_CACHE", "VK_RECORDER", "VK_SSBO_ALIGN", "VK_SUBGROUP", "VRAM_LIMIT_MIB",
    "VRR", "VSYNC_HZ", "VS_INIT_OUTS", "VS_OUTS", "WATCH", "WATCH_FRAMES", "WATCH_FROM", "WATCH_KEY", "WATCH_LOG",
    "UPDATE_CA_FILE", "UPDATE_CHECK", "UPDATE_NOTIFIED_TAG", "UPDATE_TEST_TAG",
};

// One file entry: upper-case key without prefix, value or null (unset). None of its texts is ever
// freed, so a pointer a reader got stays valid for the life of the process.
struct Entry {
    const char* key;
    const char* value;   // the user's own: the file's, or a change
    const char* chosen;  // the program's choice for the user (the recommended preset), never saved:
                         // read while value is null
    const char* notes;   // the file's comment lines before this one, written back before it
};

// An environment value handed out once; kept so the pointer stays valid after the variable
// changes.
struct EnvNode {
    EnvNode* next;
    const char* name;
    const char* value;
};

// Every value the store ever held, chained so that replaced ones stay reachable (and are never
// freed while a reader may still hold them).
struct Kept {
    Kept* next;
    char text[];
};

struct Store {
    Entry entries[CFG_MAX_KEYS];
    Kept* kept;            // guarded by write_lock
    int32_t count;         // raised only after the new entry is complete
    uint32_t version;
    int32_t last_save_ok;
    PlatMutex write_lock;  // serialises writers; readers take no lock
    PlatOnce init_once;
    PlatOnce meta_once;
    EnvNode* env;
    int set_drops;         // new keys cfg_set could not store; guarded by write_lock
    int32_t metas_held;    // described settings among the entries, counted while the file is read
    PlatMutex save_lock;   // serialises saves
    char unread[256];      // why kez.ini was not taken whole (empty: it was); the next save keeps
                           // it beside before writing a new one. Guarded by save_lock after start.
    const char* tail;      // the file's comment lines after its last setting; set while it is read
};

Store S = {{}, nullptr, 0, 0, 1, {}, {}, {}, nullptr, 0, 0, {}, {}, nullptr};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool same_nocase(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (upper(*a) != upper(*b)) return false;
    return *a == *b;
}

bool has_prefix_nocase(const char* s) { return s[0] && s[1] && s[2] && s[3] && upper(s[0]) == 'K' && upper(s[1]) == 'E' && upper(s[2]) == 'Z' && s[3] == '_'; }

const char* strip_prefix_exact(const char* name) { return strncmp(name, "KEZ_", 4) == 0 ? name + 4 : name; }

const char* strip_prefix_nocase(const char* name) { return has_prefix_nocase(name) ? name + 4 : name; }

char* copy_text(const char* s, size_t n) {
    char* c = (char*)malloc(n + 1);
    if (!c) rt_fatal("cfg: allocation");
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

// A value's copy on the kept chain; the caller holds the write lock.
const char* keep_value(const char* v, size_t n) {
    Kept* k = (Kept*)malloc(sizeof(Kept) + n + 1);
    if (!k) rt_fatal("cfg: allocation");
    memcpy(k->text, v, n);
    k->text[n] = 0;
    k->next = S.kept;
    S.kept = k;
    return k->text;
}

// Settings that lay out the game's folders or its memory: one that cannot be held must not
// silently give way to the default.
bool decides_layout(const char* key) {
    static const char* const keys[] = {"EXEFS", "ROMFS", "PROFILE_DIR", "APP_POOL"};
    for (const char* k : keys)
        if (same_nocase(k, key)) return true;
    return false;
}

// Texts already logged once (a reader may ask again on every change of the settings).
struct Noted {
    Noted* next;
    const void* id;
    char text[];
};
Noted* g_noted;

// True the first time for this text and id. Lock-free: two threads that race may both see true.
bool first_time(const char* text, const void* id) {
    for (Noted* n = __atomic_load_n(&g_noted, __ATOMIC_ACQUIRE); n; n = n->next)
        if (n->id == id && strcmp(n->text, text) == 0) return false;
    size_t len = strlen(text);
    Noted* n = (Noted*)malloc(sizeof(Noted) + len + 1);
    if (!n) return true;
    n->id = id;
    memcpy(n->text, text, len + 1);
    n->next = __atomic_load_n(&g_noted, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&g_noted, &n->next, n, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return true;
}

// An environment value longer than the platform reads is refused rather than cut.
void refuse_long(const char* name, size_t len) {
    if (strncmp(name, "KEZ_", 4) == 0 && decides_layout(name + 4))
        rt_fatal("cfg: %s is %zu bytes long, over the %zu bytes a setting may have", name, len, ENV_CAP - 1);
    if (first_time(name, nullptr))
        rt_log("cfg: %s is %zu bytes long, over the %zu bytes a setting may have; it is ignored", name, len,
               ENV_CAP - 1);
}

const char* env_value(const char* name) {
    char buf[ENV_CAP];
    size_t n = plat_getenv(name, buf, sizeof buf);
    if (!n) {
        if (size_t full = plat_getenv_size(name)) refuse_long(name, full);
        return nullptr;
    }
    for (EnvNode* e = __atomic_load_n(&S.env, __ATOMIC_ACQUIRE); e; e = e->next)
        if (strcmp(e->name, name) == 0 && strcmp(e->value, buf) == 0) return e->value;
    EnvNode* node = (EnvNode*)malloc(sizeof(EnvNode));
    if (!node) rt_fatal("cfg: allocation");
    node->name = copy_text(name, strlen(name));
    node->value = copy_text(buf, n);
    node->next = __atomic_load_n(&S.env, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&S.env, &node->next, node, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return node->value;
}

Entry* find_entry(const char* key) {
    int32_t n = __atomic_load_n(&S.count, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < n; i++)
        if (same_nocase(S.entries[i].key, key)) return &S.entries[i];
    return nullptr;
}

// The user's own value of an entry.
const char* user_value(const Entry* e) { return e ? __atomic_load_n(&e->value, __ATOMIC_ACQUIRE) : nullptr; }

// What readers get: the user's value, else the program's choice.
const char* entry_value(const Entry* e) {
    if (!e) return nullptr;
    const char* v = __atomic_load_n(&e->value, __ATOMIC_ACQUIRE);
    return v ? v : __atomic_load_n(&e->chosen, __ATOMIC_ACQUIRE);
}

// Appends an entry; the caller holds the write lock. False when the table is full.
bool append_entry(const char* key, size_t kn, const char* value, const char* chosen = nullptr,
                  const char* notes = nullptr) {
    int32_t n = S.count;
    if (n >= CFG_MAX_KEYS) return false;
    char* k = copy_text(key, kn);
    for (char* p = k; *p; p++) *p = upper(*p);
    S.entries[n].key = k;
    S.entries[n].value = value;
    S.entries[n].chosen = chosen;
    S.entries[n].notes = notes;
    __atomic_store_n(&S.count, n + 1, __ATOMIC_RELEASE);
    return true;
}

void fill_meta_defaults(void*) {
    for (CfgMeta& m : metas) {
        if (m.def) continue;
        const char* d = "";
        for (const CfgDefault& row : defaults)
            if (strcmp(row.key, m.key) == 0) {
                d = row.def;
                break;
            }
        m.def = d;
    }
}

const CfgMeta* meta_filled(int i) {
    plat_once(&S.meta_once, fill_meta_defaults, nullptr);
    return &metas[i];
}

// kez.ini beside the executable; false when the executable's folder is unknown.
bool ini_path(char* out, size_t cap) {
    const char* dir = plat_exe_dir();
    if (!dir[0]) return false;
    int n = snprintf(out, cap, "%s/kez.ini", dir);
    return n > 0 && (size_t)n < cap;
}

// A value written as e"..." carries its line breaks and backslashes escaped.
std::string unescape(const char* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\\' && i + 1 < n) {
            char c = s[i + 1];
            if (c == 'n' || c == 'r' || c == '\\') {
                out += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
                i++;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Writes a value so that the reader gets back exactly these bytes.
void put_value(std::string& out, const char* v) {
    size_t n = strlen(v);
    if (strpbrk(v, "\r\n")) {
        out += "e\"";
        for (const char* p = v; *p; p++) {
            if (*p == '\n')
                out += "\\n";
            else if (*p == '\r')
                out += "\\r";
            else if (*p == '\\')
                out += "\\\\";
            else
                out += *p;
        }
        out += '"';
    } else if (n && (is_blank(v[0]) || is_blank(v[n - 1]) || v[0] == '"' || v[n - 1] == '"')) {
        // The reader trims blanks and drops one pair of outer quotes.
        out += '"';
        out += v;
        out += '"';
    } else {
        out += v;
    }
}

// A file line the store does not hold: past the 256 keys, or a name that is no setting (or one
// already held) past the room the described settings keep. Every one is named up to a limit; one
// that lays out the game's folders or memory, with no earlier line of its key, stops the start.
int g_file_drops;
void drop_file_key(const char* key, const char* path, bool full) {
    std::string k = key;
    for (char& c : k) c = upper(c);
    const char* why = full ? "holds more than 256 keys" : "holds more names than the settings keep room for";
    if (decides_layout(key) && !find_entry(key)) rt_fatal("cfg: %s %s; %s cannot be dropped", path, why, k.c_str());
    if (g_file_drops++ < DROPS_LOGGED) rt_log("cfg: %s %s; %s is dropped", path, why, k.c_str());
}

int meta_index(const char* key) {
    for (int i = 0; i < CFG_META_COUNT; i++)
        if (same_nocase(metas[i].key, key)) return i;
    return -1;
}

bool known_key(const char* key);

// Entries kept free, while the file is read, for settings the program sets itself: every described
// setting not held yet (the menu's), and a few more (such as the release notice's tag).
constexpr int SET_ROOM = 8;

// What a line of the file is to the reader.
enum LineKind { LINE_SETTING, LINE_NOTE, LINE_NOT_READ, LINE_DROPPED };

// A comment, a section line or a blank line: nothing to read, kept through a save. The header a
// save writes is its own, not a note (it is written anew).
bool is_note(const char* s, size_t n) {
    while (n && is_blank(*s)) s++, n--;
    return !n || *s == '#' || *s == ';' || *s == '[';
}

bool is_header_line(const char* s, size_t n) {
    const char* second = strchr(HEADER, '\n') + 1;
    const size_t first_n = (size_t)(second - HEADER) - 1, second_n = strlen(second) - 1;
    return (n == first_n && memcmp(s, HEADER, n) == 0) || (n == second_n && memcmp(s, second, n) == 0);
}

// One line (without its line break); notes are the caller's. A line without an equals sign or a
// key, or with a NUL byte (no setting can hold one), is not read.
LineKind parse_line(const char* s, size_t n, const char* path, const std::string& notes) {
    if (memchr(s, 0, n)) return LINE_NOT_READ;
    if (is_note(s, n)) return LINE_NOTE;
    while (n && is_blank(*s)) s++, n--;
    while (n && is_blank(s[n - 1])) n--;
    const char* eq = (const char*)memchr(s, '=', n);
    if (!eq) return LINE_NOT_READ;
    const char* k = s;
    size_t kn = (size_t)(eq - s);
    const char* v = eq + 1;
    size_t vn = n - kn - 1;
    while (kn && is_blank(k[kn - 1])) kn--;
    while (vn && is_blank(*v)) v++, vn--;
    std::string value;
    if (vn >= 3 && v[0] == 'e' && v[1] == '"' && v[vn - 1] == '"') {
        value = unescape(v + 2, vn - 3);
    } else {
        if (vn >= 2 && v[0] == '"' && v[vn - 1] == '"') v++, vn -= 2;
        value.assign(v, vn);
    }
    std::string key(k, kn);
    const char* kp = strip_prefix_nocase(key.c_str());
    if (!*kp) return LINE_NOT_READ;
    // A name that is no setting, or one held already, never takes the room of a setting: junk in
    // the file neither pushes out the settings after it nor the menu's changes.
    const bool first = !find_entry(kp);
    const bool setting = first && known_key(kp);
    if (S.count >= CFG_MAX_KEYS ||
        (!setting && S.count + (CFG_META_COUNT - S.metas_held) + SET_ROOM >= CFG_MAX_KEYS)) {
        drop_file_key(kp, path, S.count >= CFG_MAX_KEYS);
        return LINE_DROPPED;  // named; its notes go with the next line
    }
    if (setting && meta_index(kp) >= 0) S.metas_held++;
    append_entry(kp, strlen(kp), value.empty() ? nullptr : keep_value(value.data(), value.size()), nullptr,
                 notes.empty() ? nullptr : keep_value(notes.data(), notes.size()));
    return LINE_SETTING;
}

// The file is not taken whole: the next save keeps it beside before it writes a new one.
void unread(const char* fmt, ...) RT_PRINTF(1, 2);
void unread(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(S.unread, sizeof S.unread, fmt, ap);
    va_end(ap);
}

// The settings of older versions, converted once.
void convert_old_keys() {
    if (const char* aa = entry_value(find_entry("AA"))) {
        if (!entry_value(find_entry("DLAA"))) cfg_set("DLAA", strcmp(aa, "dlaa") == 0 ? "1" : "0");
        if (!entry_value(find_entry("FXAA")) && strcmp(aa, "off") == 0) cfg_set("FXAA", "0");
        cfg_set("AA", nullptr);
    }
    if (const char* rumble = entry_value(find_entry("RUMBLE"))) {
        if (strcmp(rumble, "0") == 0 && !entry_value(find_entry("RUMBLE_STRENGTH"))) cfg_set("RUMBLE_STRENGTH", "0");
        cfg_set("RUMBLE", nullptr);
    }
}

bool known_key(const char* key) {
    for (const CfgMeta& m : metas)
        if (same_nocase(m.key, key)) return true;
    for (const CfgDefault& row : defaults)
        if (same_nocase(row.key, key)) return true;
    for (const char* k : other_keys)
        if (same_nocase(k, key)) return true;
    return false;
}

void name_unknown_env(const char* name, void* count) {
    if (known_key(name + 4)) return;
    if (++*(int*)count <= DROPS_LOGGED)
        rt_log("cfg: %s is not a setting of this program (a typo?); it is ignored", name);
}

// A misspelt setting would otherwise do nothing without a word.
void name_unknown(const char* path) {
    int count = 0;
    plat_env_each("KEZ_", name_unknown_env, &count);
    const int32_t n = __atomic_load_n(&S.count, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < n; i++) {
        bool earlier = false;
        for (int32_t k = 0; k < i && !earlier; k++) earlier = same_nocase(S.entries[k].key, S.entries[i].key);
        if (earlier || known_key(S.entries[i].key)) continue;
        if (++count <= DROPS_LOGGED)
            rt_log("cfg: %s in %s is not a setting of this program (a typo?); it is ignored", S.entries[i].key, path);
    }
    if (count > DROPS_LOGGED)
        rt_log("cfg: %d more names that are not settings of this program are ignored", count - DROPS_LOGGED);
}

// UTF-16 text (after its byte-order mark) as UTF-8; false with the offset of the first unit that
// is no character (a lone surrogate, an odd last byte).
bool utf16_to_utf8(const unsigned char* p, size_t n, bool big, std::string* out, size_t* bad) {
    const auto unit = [&](size_t i) {
        return big ? (uint32_t)(p[i] << 8 | p[i + 1]) : (uint32_t)(p[i + 1] << 8 | p[i]);
    };
    out->reserve(n + n / 2);
    for (size_t i = 0; i < n;) {
        *bad = i;
        if (i + 2 > n) return false;
        uint32_t c = unit(i);
        size_t used = 2;
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 4 > n) return false;
            const uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            used = 4;
        }
        if (c < 0x80) {
            *out += (char)c;
        } else if (c < 0x800) {
            *out += (char)(0xC0 | c >> 6);
            *out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += (char)(0xE0 | c >> 12);
            *out += (char)(0x80 | (c >> 6 & 0x3F));
            *out += (char)(0x80 | (c & 0x3F));
        } else {
            *out += (char)(0xF0 | c >> 18);
            *out += (char)(0x80 | (c >> 12 & 0x3F));
            *out += (char)(0x80 | (c >> 6 & 0x3F));
            *out += (char)(0x80 | (c & 0x3F));
        }
        i += used;
    }
    return true;
}

// "line 4", "lines 2, 3 and 9", "lines 2, ..., 9 and 40 more" of the lines not read.
constexpr int LINES_NAMED = 8;
std::string lines_text(const int* nums, int count) {
    std::string out = count == 1 ? "line " : "lines ";
    const int shown = count < LINES_NAMED ? count : LINES_NAMED;
    for (int i = 0; i < shown; i++) {
        if (i) out += i == shown - 1 && shown == count ? " and " : ", ";
        out += std::to_string(nums[i]);
    }
    if (count > shown) out += " and " + std::to_string(count - shown) + " more";
    return out;
}

// Reads the text's lines into the entries; the caller holds the write lock. Comments, section
// lines and blank lines between settings are kept with the setting after them (those after the
// last in S.tail) and written back by a save; a line that is neither a note nor KEY = value is
// named by its number, and the file counts as not read whole.
void read_lines(const char* body, size_t len, const char* path) {
    std::string notes;    // note lines waiting for the next setting
    size_t text_end = 0;  // notes up to their last line that is not blank
    bool seen = false;    // anything but blank lines came before (blank lines at the top are dropped)
    int not_read = 0, line_no = 0;
    int named[LINES_NAMED];
    for (size_t start = 0; start < len;) {
        size_t end = start;
        while (end < len && body[end] != '\n' && body[end] != '\r') end++;
        const char* l = body + start;
        const size_t n = end - start;
        start = end < len && body[end] == '\r' && end + 1 < len && body[end + 1] == '\n' ? end + 2 : end + 1;
        line_no++;
        if (is_header_line(l, n)) continue;
        switch (parse_line(l, n, path, notes)) {
            case LINE_SETTING:
                notes.clear();
                text_end = 0;
                seen = true;
                break;
            case LINE_NOTE: {
                size_t k = 0;
                while (k < n && is_blank(l[k])) k++;
                if (!seen && k == n) break;
                seen = true;
                notes.append(l, n);
                notes += '\n';
                if (k < n) text_end = notes.size();
                break;
            }
            case LINE_NOT_READ:
                if (not_read < LINES_NAMED) named[not_read] = line_no;
                if (not_read++ < DROPS_LOGGED)
                    rt_log("cfg: %s line %d is not KEY = value; it is not read", path, line_no);
                break;
            case LINE_DROPPED:
                break;
        }
    }
    notes.resize(text_end);  // blank lines at the end are dropped
    if (!notes.empty()) S.tail = keep_value(notes.data(), notes.size());
    if (not_read > DROPS_LOGGED) rt_log("cfg: %s: %d more lines are not read", path, not_read - DROPS_LOGGED);
    if (g_file_drops > DROPS_LOGGED) rt_log("cfg: %s: %d more names are dropped", path, g_file_drops - DROPS_LOGGED);
    std::string why;
    if (not_read) why = lines_text(named, not_read) + (not_read == 1 ? " is" : " are") + " not KEY = value";
    if (g_file_drops) why += (why.empty() ? "" : "; ") + std::to_string(g_file_drops) + " of its names were dropped";
    if (!why.empty()) unread("%s", why.c_str());
}

void load_file(char* path) {
    // A link is neither read through nor written through: a save writes only a regular file, and
    // what the menu keeps must land where it was read from.
    if (plat_fs_kind(path) == PLAT_FS_LINK) {
        rt_log("cfg: %s is a symbolic link, not a regular file: no settings are read from it and none are saved "
               "to it (put the file itself there)",
               path);
        return;
    }
    if (plat_dir_exists(path)) {
        rt_log("cfg: %s is a folder, not a file; no settings are read from it", path);
        return;
    }
    if (!plat_file_exists(path)) return;
    // A settings file is a few kilobytes: a huge one is not read into memory whole.
    const auto too_big = [path](uint64_t bytes) {
        rt_log("cfg: %s is %llu bytes, over the %llu MiB a settings file may have; no settings are read from it",
               path, (unsigned long long)bytes, (unsigned long long)(INI_MAX >> 20));
        unread("it is %llu bytes, over the %llu MiB a settings file may have", (unsigned long long)bytes,
               (unsigned long long)(INI_MAX >> 20));
    };
    const int64_t on_disk = plat_file_size(path);
    if (on_disk > (int64_t)INI_MAX) return too_big((uint64_t)on_disk);
    uint64_t size = 0;
    char* text = plat_file_read(path, &size);
    if (text && size > INI_MAX) {  // grown since it was measured
        free(text);
        return too_big(size);
    }
    if (!text) {
        // A FIFO or a device is not opened at all (it could block the start for ever).
        if (!plat_file_regular(path)) {
            rt_log("cfg: %s is not a regular file; no settings are read from it", path);
        } else if (on_disk > 0) {
            char why[160];
            plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
            rt_log("cfg: %s cannot be read (%s); no settings are read from it", path, why);
            unread("it could not be read: %s", why);
        }
        return;
    }
    // The text as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 with one (as Windows' editors
    // write "Unicode") is converted, or refused whole at a broken character.
    const unsigned char* u = (const unsigned char*)text;
    const char* body = text;
    size_t len = (size_t)size;
    std::string decoded;
    if (size >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
        body += 3;
        len -= 3;
    } else if (size >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
        size_t bad = 0;
        if (!utf16_to_utf8(u + 2, len - 2, u[0] == 0xFE, &decoded, &bad)) {
            free(text);
            rt_log("cfg: %s is UTF-16 text with a broken character at byte %zu; no settings are read from it", path,
                   bad + 2);
            unread("it is UTF-16 text with a broken character at byte %zu", bad + 2);
            return;
        }
        rt_log("cfg: %s is UTF-16 text: it is read as such, and a save writes it as UTF-8", path);
        body = decoded.data();
        len = decoded.size();
    }
    plat_mutex_lock(&S.write_lock);
    read_lines(body, len, path);
    plat_mutex_unlock(&S.write_lock);
    free(text);
    rt_log("cfg: %s, %d keys", path, (int)__atomic_load_n(&S.count, __ATOMIC_ACQUIRE));
}

void load(void*) {
    char path[PATH_CAP] = "";
    if (ini_path(path, sizeof path)) load_file(path);
    name_unknown(path);
    convert_old_keys();
}

}  // namespace

void cfg_init() { plat_once(&S.init_once, load, nullptr); }

const char* cfg_get(const char* name) {
    if (!name) return nullptr;
    if (const char* v = env_value(name)) return v;
    if (strncmp(name, "KEZ_", 4) == 0) return entry_value(find_entry(name + 4));
    return nullptr;
}

namespace {
// The built-in default of a setting as cfg_value gives it: the defaults table, else the description's.
const char* builtin_default(const char* name) {
    const char* key = strip_prefix_exact(name);
    for (const CfgDefault& row : defaults)
        if (strcmp(row.key, key) == 0) return row.def;
    if (const CfgMeta* m = cfg_meta(key)) return m->def;
    return "";
}
}  // namespace

const char* cfg_value(const char* name) {
    if (!name) return "";
    if (const char* v = env_value(name)) return v;
    if (strncmp(name, "KEZ_", 4) == 0)
        if (const char* v = entry_value(find_entry(name + 4))) return v;
    return builtin_default(name);
}

namespace {
// For a setting of the word table: v when its row takes it, else used, named once as what is used.
// Any other setting's v as it is.
const char* word_checked(const char* name, const char* v, const char* used);
}  // namespace

// Any value but "0" is on; one outside its row of the word table is named with that.
int cfg_bool(const char* name) {
    const char* v = cfg_value(name);
    const int on = *v && strcmp(v, "0") != 0;
    if (on && name) word_checked(name, v, "1");
    return on;
}

int cfg_int(const char* name) {
    const char* v = cfg_value(name);
    if (!*v) return 0;
    char* end;
    long long r = strtoll(v, &end, 0);
    if (*end) return 0;
    // The 32-bit result saturates, as strtol does where long has 32 bits.
    if (r > INT32_MAX || r < INT32_MIN) {
        r = r > 0 ? INT32_MAX : INT32_MIN;
        if (first_time(name, v)) rt_log("cfg: %s '%s' does not fit a 32-bit integer; %lld is used", name, v, r);
    }
    return (int)r;
}

double cfg_double(const char* name) {
    const char* v = cfg_value(name);
    if (!*v) return 0;
    char* end;
    double r = strtod(v, &end);
    return *end ? 0 : r;
}

int cfg_from_env(const char* name) { return name && env_value(name) != nullptr; }

int cfg_is_set(const char* name) {
    const char* v = cfg_get(name);
    return v && *v;
}

void cfg_set(const char* name, const char* value) {
    if (name) {
        const char* key = strip_prefix_exact(name);
        plat_mutex_lock(&S.write_lock);
        Entry* e = find_entry(key);
        if (e || S.count < CFG_MAX_KEYS) {
            const char* copy = value ? keep_value(value, strlen(value)) : nullptr;
            if (e)
                __atomic_store_n(&e->value, copy, __ATOMIC_RELEASE);
            else
                append_entry(key, strlen(key), copy);
        } else if (S.set_drops++ < DROPS_LOGGED) {
            rt_log("cfg: the settings hold at most %d keys; %s is not stored", CFG_MAX_KEYS, key);
        }
        plat_mutex_unlock(&S.write_lock);
    }
    __atomic_add_fetch(&S.version, 1u, __ATOMIC_SEQ_CST);
}

void cfg_set_chosen(const char* name, const char* value) {
    if (name && value) {
        const char* key = strip_prefix_exact(name);
        plat_mutex_lock(&S.write_lock);
        Entry* e = find_entry(key);
        if (e)
            __atomic_store_n(&e->chosen, keep_value(value, strlen(value)), __ATOMIC_RELEASE);
        else if (S.count < CFG_MAX_KEYS)
            append_entry(key, strlen(key), nullptr, keep_value(value, strlen(value)));
        else if (S.set_drops++ < DROPS_LOGGED)
            rt_log("cfg: the settings hold at most %d keys; %s is not stored", CFG_MAX_KEYS, key);
        plat_mutex_unlock(&S.write_lock);
    }
    __atomic_add_fetch(&S.version, 1u, __ATOMIC_SEQ_CST);
}

int cfg_take_chosen() {
    int taken = 0;
    plat_mutex_lock(&S.write_lock);
    for (int32_t i = 0; i < S.count; i++) {
        Entry& e = S.entries[i];
        const char* c = __atomic_load_n(&e.chosen, __ATOMIC_ACQUIRE);
        if (!c || user_value(&e)) continue;
        __atomic_store_n(&e.value, c, __ATOMIC_RELEASE);  // the same text: readers see no change
        taken++;
    }
    plat_mutex_unlock(&S.write_lock);
    return taken;
}

int cfg_reset(const char* const* keys, int n) {
    int cleared = 0;
    for (int i = 0; keys && i < n; i++) {
        if (!keys[i]) continue;
        const char* key = strip_prefix_nocase(keys[i]);
        if (!user_value(find_entry(key))) continue;
        cfg_set(key, nullptr);
        cleared++;
    }
    return cleared;
}

uint32_t cfg_version() { return __atomic_load_n(&S.version, __ATOMIC_SEQ_CST); }

namespace {
// A file that was not taken whole is moved aside, to "<path>.unread-<local time>" (a counter after
// it when that is taken), before a save writes over it: what it held stays the user's. True when
// there is nothing to keep or it was kept; false, named, when it could not be (the save then
// writes nothing). The caller holds save_lock.
bool keep_unread(const char* path) {
    if (!S.unread[0]) return true;
    if (plat_fs_kind(path) != PLAT_FS_FILE) {  // gone, or anything but a file (left as it is anyway)
        S.unread[0] = 0;
        return true;
    }
    struct tm t;
    plat_local_time(&t);
    char aside[PATH_CAP];
    int r = PLAT_FS_EXISTS;
    for (int i = 0; r == PLAT_FS_EXISTS && i < 100; i++) {
        int n = snprintf(aside, sizeof aside, "%s.unread-%04d%02d%02d-%02d%02d%02d", path, t.tm_year + 1900,
                         t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        if (i && n > 0 && (size_t)n < sizeof aside) n += snprintf(aside + n, sizeof aside - (size_t)n, "-%d", i);
        if (n < 0 || (size_t)n >= sizeof aside) break;
        r = plat_fs_rename(path, aside, 1);
    }
    if (r != PLAT_FS_OK) {
        char why[160];
        plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
        rt_log("cfg: %s was not read whole (%s) and cannot be kept beside it (%s); the settings are not written "
               "over it",
               path, S.unread, why);
        return false;
    }
    rt_log("cfg: %s was not read whole (%s); it is kept as %s and a new one is written", path, S.unread, aside);
    S.unread[0] = 0;
    return true;
}
}  // namespace

int cfg_save() {
    char path[PATH_CAP];
    int ok = 0;
    if (ini_path(path, sizeof path)) {
        // The user's own values with the file's comments where they stood; the program's choices
        // are its own and are made again at the next start.
        std::string text = HEADER;
        int32_t n = __atomic_load_n(&S.count, __ATOMIC_ACQUIRE);
        for (int32_t i = 0; i < n; i++) {
            if (S.entries[i].notes) text += S.entries[i].notes;
            const char* v = user_value(&S.entries[i]);
            if (!v) continue;
            text += S.entries[i].key;
            text += " = ";
            put_value(text, v);
            text += '\n';
        }
        if (S.tail) text += S.tail;
        // A temporary file of this process and thread, flushed, then renamed over the old file:
        // two instances beside one executable never write into each other's file.
        const char* found = nullptr;
        plat_mutex_lock(&S.save_lock);
        const bool kept = keep_unread(path);
        ok = kept && plat_file_write_over_file(path, text.data(), text.size(), &found) == PLAT_FS_OK;
        plat_mutex_unlock(&S.save_lock);
        if (ok) {
            rt_log("cfg: settings saved to %s", path);
        } else if (kept) {
            char why[160];
            if (found) snprintf(why, sizeof why, "it is %s, not a regular file, and is left as it is", found);
            else plat_fs_error_text(plat_fs_os_error(), why, sizeof why);
            rt_log("cfg: cannot write %s: %s", path, why);
        }
    }
    __atomic_store_n(&S.last_save_ok, ok, __ATOMIC_SEQ_CST);
    return ok;
}

int cfg_last_save_ok() { return __atomic_load_n(&S.last_save_ok, __ATOMIC_SEQ_CST); }

const CfgMeta* cfg_meta(const char* key) {
    if (!key) return nullptr;
    key = strip_prefix_nocase(key);
    for (int i = 0; i < CFG_META_COUNT; i++)
        if (same_nocase(metas[i].key, key)) return meta_filled(i);
    return nullptr;
}

const CfgMeta* cfg_meta_at(int i) { return i >= 0 && i < CFG_META_COUNT ? meta_filled(i) : nullptr; }

int rt_knob(const char* name, const char* def) {
    char var[4 + 63 + 1];
    snprintf(var, sizeof var, "KEZ_%.63s", name ? name : "");
    const char* v = cfg_get(var);
    if (!v || !*v) v = def ? def : "";
    else if (strcmp(v, "ab") != 0 && strcmp(v, "0") != 0) word_checked(var, v, "1");  // named, read as on
    if (strcmp(v, "0") == 0) return 0;
    if (strcmp(v, "ab") == 0) return 2;
    return 1;
}

namespace {
// True the first time this setting holds this refused value (readers of live settings ask again).
bool refused_first(const char* name, const char* v) {
    std::string key = std::string(name) + "=" + v;
    static const char marker = 0;
    return first_time(key.c_str(), &marker);
}
}  // namespace

int cfg_known(const char* key) { return key && known_key(strip_prefix_nocase(key)); }

int cfg_parse_num(const char* text, int64_t lo, int64_t hi, int64_t* out) {
    // Decimal, or hexadecimal after "0x", an optional minus; no blanks, no plus, nothing after. A
    // leading zero is decimal: nobody means 48 by "060".
    if (!text || !(isdigit((unsigned char)text[0]) || (text[0] == '-' && isdigit((unsigned char)text[1]))))
        return 0;
    const char* digits = text[0] == '-' ? text + 1 : text;
    const int base = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') ? 16 : 10;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, base);
    if (*end || errno == ERANGE || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

int cfg_parse_real(const char* text, double lo, double hi, double* out) {
    if (!text || !(isdigit((unsigned char)text[0]) || text[0] == '.' ||
                   (text[0] == '-' && (isdigit((unsigned char)text[1]) || text[1] == '.'))))
        return 0;
    char* end = nullptr;
    const double v = strtod(text, &end);
    // strtod's words (inf, nan) and hex floats never start with a digit then end as such, but
    // "0x1p3" does: refused with the rest, as an x is no part of a setting's real number.
    if (*end || strchr(text, 'x') || strchr(text, 'X') || !(v >= lo && v <= hi)) return 0;
    *out = v;
    return 1;
}

int cfg_parse_dec(const char* text, int64_t lo, int64_t hi, int64_t* out) {
    if (!text) return 0;
    const char* p = text[0] == '-' ? text + 1 : text;
    if (!*p) return 0;
    for (const char* q = p; *q; q++)
        if (!isdigit((unsigned char)*q)) return 0;
    errno = 0;
    const long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

int cfg_refused_first(const char* name, const char* value) { return name && value && refused_first(name, value); }

int64_t cfg_num(const char* name, int64_t def, int64_t lo, int64_t hi, const char* used) {
    const char* v = cfg_get(name);
    if (!v || !*v) return def;
    int64_t r;
    if (cfg_parse_num(v, lo, hi, &r)) return r;
    if (refused_first(name, v)) {
        if (used)
            rt_log("cfg: %s=%s is not a whole number from %lld to %lld; %s", name, v, (long long)lo, (long long)hi, used);
        else
            rt_log("cfg: %s=%s is not a whole number from %lld to %lld; %lld is used", name, v, (long long)lo,
                   (long long)hi, (long long)def);
    }
    return def;
}

double cfg_real(const char* name, double def, double lo, double hi, const char* used) {
    const char* v = cfg_get(name);
    if (!v || !*v) return def;
    double r;
    if (cfg_parse_real(v, lo, hi, &r)) return r;
    if (refused_first(name, v)) {
        if (used) rt_log("cfg: %s=%s is not a number from %g to %g; %s", name, v, lo, hi, used);
        else rt_log("cfg: %s=%s is not a number from %g to %g; %g is used", name, v, lo, hi, def);
    }
    return def;
}

double cfg_real_clamped(const char* name, double def, double lo, double hi) {
    const char* v = cfg_get(name);
    double r;
    if (!v || !*v || cfg_parse_real(v, lo, hi, &r)) return cfg_real(name, def, lo, hi);
    // Any finite number: the nearer bound is what the user meant.
    if (!cfg_parse_real(v, -HUGE_VAL, HUGE_VAL, &r) || !std::isfinite(r)) return cfg_real(name, def, lo, hi);
    const double used = r > hi ? hi : lo;
    if (refused_first(name, v)) rt_log("cfg: %s=%s is %s %g; %g is used", name, v, r > hi ? "above" : "below", used, used);
    return used;
}

double cfg_described_real(const char* name) {
    const CfgMeta* m = name ? cfg_meta(name) : nullptr;
    const char* dots = m && m->values ? strstr(m->values, "..") : nullptr;
    if (!dots) rt_fatal("cfg: %s has no range in the settings table", name ? name : "(null)");
    const double lo = strtod(m->values, nullptr), hi = strtod(dots + 2, nullptr), def = strtod(builtin_default(name), nullptr);
    return cfg_real_clamped(name, def, lo, hi);
}

// ---- word settings ----

namespace {

// A whole window size WIDTHxHEIGHT the window can take.
bool fits_window_size(const char* v) {
    const char* x = strchr(v, 'x');
    if (!x || x - v > 5) return false;
    char w[8];
    memcpy(w, v, (size_t)(x - v));
    w[x - v] = 0;
    int64_t a, b;
    return cfg_parse_dec(w, 640, 7680, &a) && cfg_parse_dec(x + 1, 360, 4320, &b);
}

// A STUN address as the client page and the peers both take it: stun:HOST:PORT, at most 200
// characters of a host name, an address or a bracketed IPv6 address.
bool fits_stun(const char* v) {
    const size_t n = strlen(v);
    if (strncmp(v, "stun:", 5) != 0 || n <= 5 || n > 200) return false;
    for (const char* p = v + 5; *p; p++)
        if (!isalnum((unsigned char)*p) && !strchr(":.-_[]", *p)) return false;
    return true;
}

// The DLSS model: "default" (per mode), or one letter of the models A to M in either case.
bool fits_dlss_preset(const char* v) {
    if (strcmp(v, "default") == 0) return true;
    const char c = v[0];
    return v[1] == 0 && ((c >= 'A' && c <= 'M') || (c >= 'a' && c <= 'm'));
}

// The menu's unattended test: FRAME, or FRAME:FRAMES_PER_PAGE.
bool fits_menu_test(const char* v) {
    const char* colon = strchr(v, ':');
    const std::string frame = colon ? std::string(v, (size_t)(colon - v)) : std::string(v);
    int64_t n;
    return cfg_parse_dec(frame.c_str(), 0, 1ll << 48, &n) && (!colon || cfg_parse_dec(colon + 1, 0, 1ll << 32, &n));
}

struct CfgWords {
    const char* key;
    const char* accepted;       // words and decimal ranges lo..hi, by bars; null: the description's values
    bool (*fits)(const char*);  // in place of a list: what the row takes
    const char* shape;          // with fits: what it takes, for the refusal line
    const char* unset;          // what an empty default leaves, for the refusal line
    const char* refused = nullptr;  // what a refused value gives where that is not the default
};

// Every setting read as a word. Ranges hold whole numbers unless a bound has a point.
const CfgWords words[] = {
    {"WINDOW_MODE", nullptr, nullptr, nullptr, nullptr},
    {"FULLSCREEN", nullptr, nullptr, nullptr, nullptr},
    {"WINDOW_SIZE", nullptr, fits_window_size, "a size WIDTHxHEIGHT from 640x360 to 7680x4320", nullptr},
    {"VK_PRESENT", nullptr, nullptr, nullptr, nullptr},
    {"FPS_LIMIT", "display|unlimited|30..1000", nullptr, nullptr, nullptr},
    {"DYNAMIC_FPS", nullptr, nullptr, nullptr, nullptr},
    {"FRAMEGEN", "off|120|monitor|auto|unlimited|1..10", nullptr, nullptr, nullptr},
    {"PERF_OVERLAY", nullptr, nullptr, nullptr, nullptr},
    {"PERF_LOG", "0|1", nullptr, nullptr, nullptr},
    {"BACKGROUND_FPS", "0..240", nullptr, nullptr, nullptr},  // read as a number (cfg_num)
    {"OUTPUT_RES", "auto|1..100000", nullptr, nullptr, nullptr},  // its reader brings it to 480..4320
    {"ULTRAWIDE", nullptr, nullptr, nullptr, nullptr},
    {"HUD_POSITION", nullptr, nullptr, nullptr, nullptr},
    {"RENDER_SCALE", "game|1..200", nullptr, nullptr, nullptr},
    {"GRAPHICS_PRESET", nullptr, nullptr, nullptr, nullptr},
    {"UPSCALER", nullptr, nullptr, nullptr, nullptr},
    {"ASPECT", nullptr, nullptr, nullptr, nullptr},
    {"ANISO", nullptr, nullptr, nullptr, nullptr},
    {"SHADOW_SCALE", "1..4", nullptr, nullptr, nullptr},  // read as a number (cfg_num)
    {"TESS", nullptr, nullptr, nullptr, nullptr},
    {"DLAA", nullptr, nullptr, nullptr, nullptr},
    {"DLSS", nullptr, nullptr, nullptr, nullptr},
    {"DLSS_PRESET", nullptr, fits_dlss_preset, "default or one letter from A to M", nullptr},
    {"FXAA", nullptr, nullptr, nullptr, nullptr},
    {"SMAA", nullptr, nullptr, nullptr, nullptr},
    {"COLOR_PRESET", nullptr, nullptr, nullptr, nullptr},
    {"HDR", nullptr, nullptr, nullptr, nullptr},
    {"FRAME_QUEUE", nullptr, nullptr, nullptr, nullptr},
    // The codes the game knows, and two older spellings it takes for its Chinese ones.
    {"LANG", "en-US|en-GB|ja|fr|fr-CA|de|it|es|es-419|pt-BR|nl|ko|zh-Hans|zh-Hant|pt|ru|zh-CN|zh-TW|auto", nullptr,
     nullptr, nullptr},
    {"OPERATION_MODE", nullptr, nullptr, nullptr, nullptr},
    {"ASSUME_FOCUS", nullptr, nullptr, nullptr, nullptr},
    {"AUDIO_CHANNELS", nullptr, nullptr, nullptr, nullptr},
    {"PAD_LAYOUT", nullptr, nullptr, nullptr, nullptr},
    {"BUTTON_ICONS", nullptr, nullptr, nullptr, nullptr},
    {"MULTIPLAYER_INPUT", nullptr, nullptr, nullptr, nullptr},
    {"P1_INPUT", "auto|none|keyboard|pad:0|pad:1|pad:2|pad:3", nullptr, nullptr, nullptr},
    {"P2_INPUT", "auto|none|keyboard|pad:0|pad:1|pad:2|pad:3", nullptr, nullptr, nullptr},
    {"P3_INPUT", "auto|none|keyboard|pad:0|pad:1|pad:2|pad:3", nullptr, nullptr, nullptr},
    {"P4_INPUT", "auto|none|keyboard|pad:0|pad:1|pad:2|pad:3", nullptr, nullptr, nullptr},
    {"STREAM_QUALITY", nullptr, nullptr, nullptr, nullptr},
    {"STREAM_CODEC", nullptr, nullptr, nullptr, nullptr},
    {"STREAM_STUN", nullptr, fits_stun, "a STUN address stun:HOST:PORT", nullptr},
    {"MOTION", nullptr, nullptr, nullptr, nullptr},
    {"MENU_LANG", "en|pt-BR|pt", nullptr, nullptr, nullptr, "en"},  // a set language other than Portuguese
    {"MENU_TEST", nullptr, fits_menu_test, "FRAME or FRAME:FRAMES_PER_PAGE", "the menu test stays off"},
    {"ASYNC_PREEMPT", nullptr, nullptr, nullptr, nullptr},
    {"REPLAY_ASYNC", nullptr, nullptr, nullptr, nullptr},
    {"TIMER_1MS", nullptr, nullptr, nullptr, nullptr},
    {"PIPE_SKIP", "strict|any|fullscreen|0|1|2", nullptr, nullptr, nullptr},
    {"PIPE_PREBUILD", nullptr, nullptr, nullptr, nullptr},
    {"GPL", nullptr, nullptr, nullptr, nullptr},
    {"ASTC", "auto|gpu|native|cpu|check", nullptr, nullptr, nullptr},
    {"MEMORY", nullptr, nullptr, nullptr, nullptr},
    {"SPARSE_MIRROR_COPY", nullptr, nullptr, nullptr, "the automatic choice is used"},
    {"TEX_ALIAS", nullptr, nullptr, nullptr, nullptr},
    {"ASTC_BC", nullptr, nullptr, nullptr, "the automatic choice is used"},
    {"FIX_C0", nullptr, nullptr, nullptr, nullptr},
    {"FIX_ZERO", nullptr, nullptr, nullptr, nullptr},
    {"BIND_SKIP", "0|1|check", nullptr, nullptr, nullptr},
    {"SHADER_MEMO", "0|1|check", nullptr, nullptr, nullptr},
    {"PIPE_MEMO", nullptr, nullptr, nullptr, nullptr},
    {"DIRTY", nullptr, nullptr, nullptr, nullptr},
    {"TEX_MEMO", "0|1|check", nullptr, nullptr, nullptr},
    {"DESC_TEMPLATE", nullptr, nullptr, nullptr, nullptr},
    {"PUSH_SKIP", nullptr, nullptr, nullptr, nullptr},
    {"VK_VALIDATION", nullptr, nullptr, nullptr, nullptr},
    {"VK_DYN_VERTEX", nullptr, nullptr, nullptr, "the automatic choice is used"},
    {"VK_DYN_A2C", nullptr, nullptr, nullptr, "the automatic choice is used"},
    {"VK_SUBGROUP_PIN", nullptr, nullptr, nullptr, nullptr},
    {"VRAM_HEADROOM", nullptr, nullptr, nullptr, nullptr},
    {"HEAP_LAZY", nullptr, nullptr, nullptr, nullptr},
    {"NAN_GUARD", "0|1|zero|mark", nullptr, nullptr, nullptr},
    {"CHEAT_UNLOCK_CHARS", nullptr, nullptr, nullptr, nullptr},
    {"CHEAT_UNLOCK_COSTUMES", nullptr, nullptr, nullptr, nullptr},
    {"CHEAT_UNLOCK_RACKETS", nullptr, nullptr, nullptr, nullptr},
    {"CHEAT_UNLOCK_COURTS", nullptr, nullptr, nullptr, nullptr},
    {"CHEAT_UNLOCK_MODES", nullptr, nullptr, nullptr, nullptr},
    // Switches and words of diagnostics read with cfg_word where the reader decides what unset means.
    {"ASTC_TIME", "0|1", nullptr, nullptr, "it stays off"},
    {"BIND_STATS", "0|1", nullptr, nullptr, "it stays off"},
    {"CORE_DIAG", "0|1", nullptr, nullptr, "it stays off"},
    {"GPL_DRAW_BUILD", "0|1", nullptr, nullptr, "it stays on"},
    {"GPL_DRAW_LINK", "0|1", nullptr, nullptr, "the device decides"},
    {"MINIMAL_LAYOUT", "0|1", nullptr, nullptr, "it stays on"},
    {"NET", "offline|online", nullptr, nullptr, "local play and sockets stay on"},
    {"PIN_SWEEP", "0|1", nullptr, nullptr, "it stays on"},
    {"PIPE_WAIT", "default|draw", nullptr, nullptr, nullptr},
    {"REPLAY_CHECK", "0|1", nullptr, nullptr, "it stays off"},
    {"RESOLVE_CHECK", "0|1", nullptr, nullptr, "it stays off"},
    {"SHADER_TRACE", "0|1", nullptr, nullptr, "it stays off"},
    {"SHADOW", "0|1", nullptr, nullptr, "the platform decides"},
    {"UPDATE_CHECK", "0|1", nullptr, nullptr, "it stays on"},
    {"GPU", "vulkan|null", nullptr, nullptr, nullptr},
    {"AUDIO", "none", nullptr, nullptr, "the sound device is used"},
    {"DLSS_CHAR_MASK", "-1000000..1000000", nullptr, nullptr, "the characters' mask keeps its strength 0.65"},
    {"FEEDBACK", "0|restart|1", nullptr, nullptr, "the device decides"},
    {"PUSH_STAGE", "vs|fs", nullptr, nullptr, "the vertex set is pushed"},
    {"VS_OUTS", "all", nullptr, nullptr, "the vertex shader writes what its fragment shaders read"},
    // Switches read with rt_knob (its default given where it reads) or cfg_bool.
    {"AUDIO_OFF", "0|1", nullptr, nullptr, "it stays off"},
    {"BLOCK_VIEWS_3D", "0|1", nullptr, nullptr, "it stays off"},
    {"CMD_MEM_CB", "0|1", nullptr, nullptr, "it stays off"},
    {"CODEC_TRACE", "0|1", nullptr, nullptr, "it stays off"},
    {"DEFERRED_BUFS", "0|1", nullptr, nullptr, "it stays off"},
    {"DEPTH_TWIN", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_JITTER", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_MASKDEBUG", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_MV", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_MVDEBUG", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_OBJMV", "0|1", nullptr, nullptr, "it stays off"},
    {"DLAA_TIMES", "0|1", nullptr, nullptr, "it stays off"},
    {"DLSS_REACTIVE", "0|1", nullptr, nullptr, "it stays off"},
    {"DYN_DELTA", "0|1", nullptr, nullptr, "it stays off"},
    {"FLUSH_SPAN", "0|1", nullptr, nullptr, "it stays off"},
    {"FONT_LINEAR", "0|1", nullptr, nullptr, "it stays off"},
    {"FPS_LOG", "0|1", nullptr, nullptr, "it stays off"},
    {"FREE_CORES", "0|1", nullptr, nullptr, "it stays off"},
    {"GOB_X1", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_ALL", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_BANKS", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_EQUAL", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_EXEC", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_NOC4", "0|1", nullptr, nullptr, "it stays off"},
    {"MVOBJ_TIMES", "0|1", nullptr, nullptr, "it stays off"},
    {"NO_CULL", "0|1", nullptr, nullptr, "it stays off"},
    {"OQ_ALL_VISIBLE", "0|1", nullptr, nullptr, "it stays off"},
    {"REC_CHECK", "0|1", nullptr, nullptr, "it stays off"},
    {"REC_END", "0|1", nullptr, nullptr, "it stays off"},
    {"RENDER_ALWAYS", "0|1", nullptr, nullptr, "it stays off"},
    {"SHADOW_WAIT", "0|1", nullptr, nullptr, "it stays off"},
    {"STENCIL_MASK_FULL", "0|1", nullptr, nullptr, "it stays off"},
    {"SWAPCHAIN_SRGB", "0|1", nullptr, nullptr, "it stays off"},
    {"TRACE_MAPMEM", "0|1", nullptr, nullptr, "it stays off"},
    {"UBO_SNAPSHOT", "0|1", nullptr, nullptr, "it stays off"},
    {"UB_OVERLAY", "0|1", nullptr, nullptr, "it stays off"},
    {"VATTR_LOG", "0|1", nullptr, nullptr, "it stays off"},
    {"VK_RECORDER", "0|1", nullptr, nullptr, "it stays off"},
    {"VRR", "0|1", nullptr, nullptr, "it stays off"},
    {"VS_INIT_OUTS", "0|1", nullptr, nullptr, "it stays off"},
    {"WATCH_KEY", "0|1", nullptr, nullptr, "it stays off"},
    {"WB_EXACT", "0|1", nullptr, nullptr, "it stays off"},
    {"WB_MERGE", "0|1", nullptr, nullptr, "it stays off"},
};

const CfgWords* word_row(const char* key) {
    for (const CfgWords& w : words)
        if (same_nocase(w.key, key)) return &w;
    return nullptr;
}

// The list a row takes: its own, else its description's.
const char* accepted_list(const CfgWords* w, const char* key) {
    if (w && w->accepted) return w->accepted;
    const CfgMeta* m = cfg_meta(key);
    return m ? m->values : nullptr;
}

// One item of a list: a word, or a decimal range. The table's ranges hold whole numbers unless a
// bound has a point; a description's range says nothing of that, and takes any number in it.
bool item_takes(const char* item, size_t n, const char* text, bool table) {
    const std::string it(item, n);
    const size_t dots = it.find("..");
    if (dots == std::string::npos) return it == text;
    const std::string lo = it.substr(0, dots), hi = it.substr(dots + 2);
    if (table && lo.find('.') == std::string::npos && hi.find('.') == std::string::npos) {
        int64_t v;
        return cfg_parse_dec(text, strtoll(lo.c_str(), nullptr, 10), strtoll(hi.c_str(), nullptr, 10), &v);
    }
    double d;
    return cfg_parse_real(text, strtod(lo.c_str(), nullptr), strtod(hi.c_str(), nullptr), &d);
}

bool list_takes(const char* list, const char* text, bool table) {
    for (const char* p = list;;) {
        const char* bar = strchr(p, '|');
        const size_t n = bar ? (size_t)(bar - p) : strlen(p);
        if (item_takes(p, n, text, table)) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// "off, low, medium, high", a range as "a whole number from 1 to 10"; "one of" before several.
std::string list_words(const char* list) {
    std::string out;
    int items = 0;
    for (const char* p = list;;) {
        const char* bar = strchr(p, '|');
        const std::string it = bar ? std::string(p, (size_t)(bar - p)) : std::string(p);
        const size_t dots = it.find("..");
        if (items++) out += ", ";
        if (dots == std::string::npos)
            out += it.empty() ? "empty" : it;
        else
            out += std::string(it.find('.') < dots || it.find('.', dots + 2) != std::string::npos ? "a number"
                                                                                                 : "a whole number") +
                   " from " + it.substr(0, dots) + " to " + it.substr(dots + 2);
        if (!bar) break;
        p = bar + 1;
    }
    return items > 1 ? "one of " + out : out;
}

bool row_takes(const CfgWords* w, const char* key, const char* text) {
    if (w && w->fits) return w->fits(text);
    const char* list = accepted_list(w, key);
    return !list || list_takes(list, text, w && w->accepted);
}

}  // namespace

namespace {
const char* word_checked(const char* name, const char* v, const char* used) {
    const CfgWords* w = word_row(strip_prefix_exact(name));
    if (!w || row_takes(w, w->key, v)) return v;
    if (refused_first(name, v)) {
        const std::string what = w->fits ? w->shape : list_words(accepted_list(w, w->key));
        if (*used) rt_log("cfg: %s=%s is not %s; %s is used", name, v, what.c_str(), used);
        else rt_log("cfg: %s=%s is not %s; %s", name, v, what.c_str(), w->unset ? w->unset : "it is left unset");
    }
    return used;
}
}  // namespace

const char* cfg_word(const char* name) {
    if (!name) return "";
    const CfgWords* w = word_row(strip_prefix_exact(name));
    if (!w) return cfg_value(name);
    const char* v = cfg_get(name);
    const char* def = builtin_default(name);
    return v && *v ? word_checked(name, v, w->refused ? w->refused : def) : def;
}

int cfg_on(const char* name) { return strcmp(cfg_word(name), "1") == 0; }

int cfg_accepts(const char* name, const char* text) {
    if (!name || !text) return 0;
    const char* key = strip_prefix_nocase(name);
    return row_takes(word_row(key), key, text);
}

const char* cfg_word_key(int i) { return i >= 0 && i < (int)(sizeof words / sizeof words[0]) ? words[i].key : nullptr; }
