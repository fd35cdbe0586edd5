// The shared fonts. One mutex serialises loading; a loaded font is read without locking (its
// record is published with a release store after the block is filled). Blocks are never freed.
//
// A BFTTF file is an 8-byte header and the font, every 4-byte word (big-endian) XORed with the
// file's key. The format's header constant is not known here: the key comes from the font's first
// word, which must be a font signature, and the header's size word must then agree with the file's
// length; the first header word XOR the key is kept as the constant.
#include "services/ov_shared_fonts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/cfg.h"
#include "core/host.h"
#include "core/ldr.h"
#include "base/log.h"
#include "core/mem.h"
#include "services/font_roboto.h"
#include "services/ov_ldn.h"
#include "platform/platform.h"
#include "base/rt.h"

namespace {

const char* const FONT_FILES[FONT_TYPES] = {
    "0-standard.bfttf",       "1-chinese-simplified.bfttf", "2-chinese-simplified-extension.bfttf",
    "3-chinese-traditional.bfttf", "4-korean.bfttf",        "5-nintendo-extension.bfttf",
};

// Until a font file shows the real one.
constexpr uint32_t BFTTF_CONSTANT_DEFAULT = 0x4B455A46;

struct Font {
    uint8_t* block;  // header and font; null until loaded
    uint64_t size;   // font bytes
};

struct Fonts {
    PlatMutex lock;
    Font font[FONT_TYPES];
    uint32_t constant = BFTTF_CONSTANT_DEFAULT;
    int setting_logged;  // an unusable KEZ_SHARED_FONT_TTF was named once
};
Fonts S;

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The key of a BFTTF image and its font size; 0 when it is not one.
int bfttf_key(const uint8_t* p, uint64_t len, uint32_t* key, uint64_t* size) {
    if (len < 12) return 0;
    for (uint32_t sig : {FONT_SIG_TTF, FONT_SIG_OTTO}) {
        const uint32_t k = be32(p + 8) ^ sig;
        const uint64_t n = be32(p + 4) ^ k;
        if (n + 8 == len) {
            *key = k;
            *size = n;
            return 1;
        }
    }
    return 0;
}

uint8_t* kernel_block(uint64_t n) {
    void* p = mem_kernel_alloc(n, 16);
    if (!p) rt_fatal("nn::pl: no kernel memory for a shared font of %llu bytes", (unsigned long long)n);
    return (uint8_t*)p;
}

// Why a stand-in font file cannot serve (null when it can): it must read whole, hold 12 bytes to
// 64 MiB and start with a font signature, as the font inside a BFTTF file does; anything else would
// only fail later inside the game's font engine, which names no file.
const char* stand_in_fault(const char* data, uint64_t len) {
    if (!data) return "cannot be read";
    if (len < 12 || len > (uint64_t)FONT_MAX_FILE) return "size out of range";
    const uint32_t sig = be32((const uint8_t*)data);
    if (sig != FONT_SIG_TTF && sig != FONT_SIG_OTTO) return "no TrueType or OpenType signature";
    return nullptr;
}

// Under the lock: loads a font file or its stand-in. A firmware file that is there but cannot be
// read is taken as absent (its line says so); one that reads but is broken stops the process.
void load_locked(uint64_t t, const char* fn, uint64_t ret_addr) {
    char dir[1024], path[2048];
    ov_shared_font_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%s/%s", dir, FONT_FILES[t]);
    const char* short_name = FONT_FILES[t] + 2;
    const char* absent = "not found";
    if (plat_file_regular(path)) {
        const int64_t len = plat_file_size(path);
        if (len < 12 || len > FONT_MAX_FILE) rt_fatal("nn::pl: shared font %s: size %lld", path, (long long)len);
        uint64_t got = 0;
        if (char* file = plat_file_read(path, &got)) {
            uint32_t key;
            uint64_t size;
            if (got != (uint64_t)len || !bfttf_key((const uint8_t*)file, got, &key, &size))
                rt_fatal("nn::pl: shared font %s is not a BFTTF font", path);
            uint8_t* block = kernel_block(got);
            memcpy(block, file, got);
            free(file);
            S.constant = be32(block) ^ key;
            if (key != 0) {
                uint8_t k[4];
                put_be32(k, key);
                for (uint64_t i = 0; i + 4 <= got; i += 4)
                    for (int j = 0; j < 4; ++j) block[i + j] ^= k[j];
            }
            S.font[t].size = size;
            __atomic_store_n(&S.font[t].block, block, __ATOMIC_RELEASE);
            rt_log("pl: shared font %lld (%s): %llu bytes from %s", (long long)t, short_name, (unsigned long long)size,
                   path);
            return;
        }
        absent = "cannot be read";
    }
    const char* set = cfg_get("KEZ_SHARED_FONT_TTF");
    const char* sub = set && *set ? set : FONT_HOST_TTF;
    const char* name = sub;
    uint64_t len = 0;
    char* host = plat_file_read(sub, &len);
    const uint8_t* data = (const uint8_t*)host;
    if (const char* fault = stand_in_fault(host, len)) {
        // The user's choice gets one line naming it; the built-in host path is simply absent.
        if (sub == set && !S.setting_logged) {
            S.setting_logged = 1;
            rt_log("[RED] pl: KEZ_SHARED_FONT_TTF %s: %s; the embedded Roboto-Medium.ttf stands in", sub, fault);
        }
        free(host);
        host = nullptr;
        data = font_roboto_ttf();
        len = font_roboto_ttf_size();
        name = "<embedded Roboto-Medium.ttf>";
        if (!data || len < 12 || len > (uint64_t)FONT_MAX_FILE)
            rt_fatal("nn::pl::%s(%lld) from %s: no shared font %s and no stand-in TTF %s (set KEZ_SHARED_FONTS to the "
                     "firmware fonts or KEZ_SHARED_FONT_TTF to a TrueType font)",
                     fn, (long long)t, ldr_describe_text(ret_addr - 4).s, path, sub);
    }
    uint8_t* block = kernel_block(len + 8);
    put_be32(block, S.constant);
    put_be32(block + 4, (uint32_t)len);
    memcpy(block + 8, data, len);
    free(host);
    S.font[t].size = len;
    __atomic_store_n(&S.font[t].block, block, __ATOMIC_RELEASE);
    rt_log("pl: shared font %lld (%s): stand-in %s (%llu bytes; firmware font %s %s)", (long long)t, short_name, name,
           (unsigned long long)len, path, absent);
}

const Font& font_data(uint64_t t, const char* fn, uint64_t ret_addr) {
    if (t >= FONT_TYPES) rt_fatal("nn::pl::%s: invalid shared font type %lld", fn, (long long)t);
    if (!__atomic_load_n(&S.font[t].block, __ATOMIC_ACQUIRE)) {
        plat_mutex_lock(&S.lock);
        if (!S.font[t].block) load_locked(t, fn, ret_addr);
        plat_mutex_unlock(&S.lock);
    }
    return S.font[t];
}

// ---- overrides ----

void ov_font_load_state(Cpu* c) {
    const uint64_t t = (uint32_t)arg_x(c, 0);
    if (t >= FONT_TYPES) rt_fatal("nn::pl::%s: invalid shared font type %lld", "GetSharedFontLoadState", (long long)t);
    ret_x(c, 1);
}

void ov_font_address(Cpu* c) {
    ret_x(c, ov_shared_font_address((uint32_t)arg_x(c, 0), "GetSharedFontAddress", c->x[30]));
}

void ov_font_size(Cpu* c) { ret_x(c, ov_shared_font_size((uint32_t)arg_x(c, 0), "GetSharedFontSize", c->x[30])); }

}  // namespace

const char* ov_shared_font_dir(char* buf, size_t n) {
    const char* set = cfg_get("KEZ_SHARED_FONTS");
    if (set && *set) {
        snprintf(buf, n, "%s", set);
        return buf;
    }
    char probe[2048];
    snprintf(probe, sizeof probe, "%s/shared-fonts/0-standard.bfttf", plat_exe_dir());
    if (plat_file_exists(probe)) snprintf(buf, n, "%s/shared-fonts", plat_exe_dir());
    else snprintf(buf, n, "%s/../../firmware/shared-fonts", rt_config()->romfs ? rt_config()->romfs : ".");
    return buf;
}

uint64_t ov_bfttf_size(const void* p, uint64_t len) {
    uint32_t key;
    uint64_t size;
    return p && bfttf_key((const uint8_t*)p, len, &key, &size) ? size : 0;
}

uint32_t ov_bfttf_constant() {
    plat_mutex_lock(&S.lock);
    const uint32_t v = S.constant;
    plat_mutex_unlock(&S.lock);
    return v;
}

uint64_t ov_shared_font_address(uint64_t type, const char* fn, uint64_t ret_addr) {
    return (uint64_t)(uintptr_t)font_data(type, fn, ret_addr).block + 8;
}

uint64_t ov_shared_font_size(uint64_t type, const char* fn, uint64_t ret_addr) {
    return font_data(type, fn, ret_addr).size;
}

void ov_shared_fonts_test_reset() {
    plat_mutex_lock(&S.lock);
    for (Font& f : S.font) f = Font{};
    S.constant = BFTTF_CONSTANT_DEFAULT;
    S.setting_logged = 0;
    plat_mutex_unlock(&S.lock);
}

RT_OVERRIDE("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", ov_font_load_state);
RT_OVERRIDE("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", ov_font_address);
RT_OVERRIDE("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", ov_font_size);
RT_OVERRIDE("_ZN2nn2pl21RequestSharedFontLoadENS0_14SharedFontTypeE", nothing);
