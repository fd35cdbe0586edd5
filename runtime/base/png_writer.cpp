// The PNG writer. The whole file is laid out in one buffer (signature, IHDR, one IDAT holding the
// zlib stream of stored blocks, IEND) and handed to the platform's replacing write, which checks
// every write and the close and moves the file into place only when whole: a full disk never
// leaves a cut-off picture over a good one. It does not flush to disk: screenshots are taken on
// the writer thread and dumps write hundreds of pictures. The one state is the writer thread's
// queue, set up on first use: the present thread hands it its pictures and never waits on a disk.
#include "base/png_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/rt.h"
#include "platform/platform.h"

namespace {

constexpr size_t BLOCK = 65535;           // bytes of a stored deflate block at most
constexpr size_t CHUNK_MAX = 0x7FFFFFFF;  // a chunk's length field holds at most 2^31 - 1

// The CRC-32 eight bytes at a time ("slicing by 8", little-endian loads): t[0] is the usual byte
// table, t[k] gives a byte's effect k bytes further on. A constant, so no thread ever builds it.
// Byte at a time the CRC took most of a 1080p picture's writing time.
struct CrcTables {
    uint32_t t[8][256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++) v = v & 1 ? 0xEDB88320u ^ (v >> 1) : v >> 1;
        c.t[0][i] = v;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xFF];
    return c;
}

constexpr CrcTables CRC = make_crc_tables();

void be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Adler-32 state over the image data (modulus 65521), reduced every 5552 bytes, the most that
// cannot overflow 32 bits.
struct Adler {
    uint32_t a = 1, b = 0;
    void add(const uint8_t* p, size_t n) {
        while (n) {
            size_t k = n < 5552 ? n : 5552;
            n -= k;
            for (; k; k--) {
                a += *p++;
                b += a;
            }
            a %= 65521;
            b %= 65521;
        }
    }
};

// Bytes of the file for a w x h picture, 0 when PNG cannot hold it or size_t cannot count it:
// raw = h x (4w + 1) filtered bytes in ceil(raw / 65535) blocks of 5 header bytes each, the zlib
// header and Adler-32 (6), the 8-byte signature and three chunks of 12 bytes plus IHDR's 13.
size_t file_size(int w, int h, size_t* raw) {
    if (w <= 0 || h <= 0) return 0;
    size_t row, r, blocks, stream;
    if (__builtin_mul_overflow((size_t)w, (size_t)4, &row) || __builtin_add_overflow(row, (size_t)1, &row) ||
        __builtin_mul_overflow(row, (size_t)h, &r))
        return 0;
    blocks = r / BLOCK + (r % BLOCK != 0);
    if (__builtin_mul_overflow(blocks, (size_t)5, &stream) || __builtin_add_overflow(stream, r + 6, &stream) ||
        stream > CHUNK_MAX)
        return 0;
    *raw = r;
    return 8 + 12 + 13 + 12 + stream + 12;
}

}  // namespace

uint32_t png_crc(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = CRC.t;
    uint32_t c = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 4, 4);
        a ^= c;
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; n; n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint8_t* png_chunk(uint8_t* out, const char* type, uint32_t n) {
    be32(out, n);
    memcpy(out + 4, type, 4);
    be32(out + 8 + n, png_crc(0, out + 4, (size_t)n + 4));
    return out + 12 + n;
}

int rt_write_png(const char* path, const uint8_t* rgba, int w, int h, char* why, size_t cap) {
    char text[160];
    size_t raw = 0;
    const size_t total = path && rgba ? file_size(w, h, &raw) : 0;
    uint8_t* file = total ? (uint8_t*)malloc(total) : nullptr;
    if (!file) {
        snprintf(text, sizeof text, "%s", total ? "no memory for it" : "no picture of a size PNG can hold");
        rt_log("png: %s could not be written: %s", path ? path : "(no path)", text);
        if (why && cap) snprintf(why, cap, "%s", text);
        return 0;
    }
    static const uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    memcpy(file, SIGNATURE, 8);
    uint8_t* o = file + 8;
    uint8_t* d = o + 8;
    be32(d, (uint32_t)w);
    be32(d + 4, (uint32_t)h);
    d[8] = 8;   // bits per channel
    d[9] = 6;   // RGBA
    d[10] = 0;  // deflate
    d[11] = 0;  // no filtering beyond the row's filter byte
    d[12] = 0;  // not interlaced
    o = png_chunk(o, "IHDR", 13);

    // IDAT: the zlib header, the filtered rows (filter byte 0 before each) cut into stored
    // blocks, the Adler-32 of the rows.
    uint8_t* s = o + 8;
    s[0] = 0x78;
    s[1] = 0x01;
    uint8_t* p = s + 2;
    const size_t row = (size_t)w * 4 + 1;
    size_t left = raw, y = 0, x = 0;  // x: the next byte's place in its filtered row
    Adler adler;
    while (left) {
        const size_t n = left < BLOCK ? left : BLOCK;
        left -= n;
        p[0] = left ? 0 : 1;  // the last block is final; type 00 is stored
        p[1] = (uint8_t)n;
        p[2] = (uint8_t)(n >> 8);
        p[3] = (uint8_t)~n;
        p[4] = (uint8_t)(~n >> 8);
        p += 5;
        uint8_t* block = p;
        for (size_t k = n; k;) {
            if (x == 0) {
                *p++ = 0;
                x = 1;
                k--;
                continue;
            }
            const size_t take = k < row - x ? k : row - x;
            memcpy(p, rgba + y * (row - 1) + (x - 1), take);
            p += take;
            x += take;
            k -= take;
            if (x == row) {
                x = 0;
                y++;
            }
        }
        adler.add(block, n);
    }
    be32(p, adler.b << 16 | adler.a);
    p += 4;
    o = png_chunk(o, "IDAT", (uint32_t)(p - s));
    o = png_chunk(o, "IEND", 0);

    const char* found = nullptr;
    const int ok = plat_file_write_over_file_unsynced(path, file, (size_t)(o - file), &found) == PLAT_FS_OK;
    free(file);
    if (!ok) {
        plat_file_why(found, text, sizeof text);
        rt_log("png: %s could not be written: %s", path, text);
        if (why && cap) snprintf(why, cap, "%s", text);
    }
    return ok;
}

// ---- the writer thread ----

namespace {

struct PngJob {
    PngPicture pics[2];
    int n;
    char line[512];
    uint64_t bytes;
    PngJob* next;
};

struct PngQueue {
    PlatOnce once;
    int started;    // 1 once set up: a process that never handed a picture has nothing to drain
    int thread;     // 1 when the writer thread runs
    PlatMutex lock;
    PlatCond work;  // a job was queued
    PlatCond done;  // a job was finished
    PngJob* head;
    PngJob* tail;
    uint64_t bytes;   // of the jobs queued and the one being written
    uint64_t queued;  // jobs handed, ever
    uint64_t finished;
    uint64_t pics_queued;    // pictures of those jobs
    uint64_t pics_finished;
    uint32_t exit_wait_ms;   // 0: PNG_EXIT_WAIT_MS
} Q;

void write_job(PngJob* j) {
    int ok = 1;
    for (int i = 0; i < j->n; i++) {
        // The first failure is said by the writer; the rest of the job is not written for nothing.
        if (ok) ok = rt_write_png(j->pics[i].path, j->pics[i].rgba, j->pics[i].w, j->pics[i].h);
        free(j->pics[i].rgba);
    }
    if (ok && j->line[0]) rt_log("%s", j->line);
}

void writer_main(void*) {
    plat_mutex_lock(&Q.lock);
    for (;;) {
        while (!Q.head) plat_cond_wait(&Q.work, &Q.lock);
        PngJob* j = Q.head;
        Q.head = j->next;
        if (!Q.head) Q.tail = nullptr;
        plat_mutex_unlock(&Q.lock);
        write_job(j);
        plat_mutex_lock(&Q.lock);
        Q.bytes -= j->bytes;
        Q.finished++;
        Q.pics_finished += (uint64_t)j->n;
        free(j);
        plat_cond_broadcast(&Q.done);
    }
}

void start_writer(void*) {
    plat_mutex_init(&Q.lock);
    plat_cond_init(&Q.work);
    plat_cond_init(&Q.done);
    Q.thread = plat_thread_spawn(writer_main, nullptr, "png writer", 0);
    if (!Q.thread) rt_log("png: the writer thread could not start: pictures are written where they are taken");
    __atomic_store_n(&Q.started, 1, __ATOMIC_RELEASE);
}

}  // namespace

int png_queue_write(PngPicture* pics, int n, const char* line) {
    plat_once(&Q.once, start_writer, nullptr);
    PngJob* j = (PngJob*)calloc(1, sizeof(PngJob));
    if (j) {
        j->n = n < 2 ? n : 2;
        for (int i = 0; i < j->n; i++) {
            j->pics[i] = pics[i];
            j->bytes += (uint64_t)pics[i].w * (uint64_t)pics[i].h * 4;
        }
        snprintf(j->line, sizeof j->line, "%s", line ? line : "");
    }
    if (j && !Q.thread) {
        write_job(j);
        free(j);
        return 1;
    }
    plat_mutex_lock(&Q.lock);
    const uint64_t waiting = Q.bytes;
    const int take = j && (!waiting || waiting + j->bytes <= PNG_QUEUE_BYTES);
    if (take) {
        Q.bytes += j->bytes;
        Q.queued++;
        Q.pics_queued += (uint64_t)j->n;
        if (Q.tail) Q.tail->next = j;
        else Q.head = j;
        Q.tail = j;
        plat_cond_signal(&Q.work);
    }
    plat_mutex_unlock(&Q.lock);
    if (take) return 1;
    for (int i = 0; i < n && i < 2; i++) {
        if (j) rt_log("png: %s dropped: %llu MiB of pictures wait to be written", pics[i].path,
                      (unsigned long long)(waiting >> 20));
        else rt_log("png: %s dropped: out of memory", pics[i].path);
        free(pics[i].rgba);
    }
    free(j);
    return 0;
}

void png_queue_drain() { png_queue_drain_for(~0ull); }

int png_queue_drain_for(uint64_t ns) {
    if (!__atomic_load_n(&Q.started, __ATOMIC_ACQUIRE)) return 0;
    const uint64_t until = ns == ~0ull ? ~0ull : plat_now_ns() + ns;
    plat_mutex_lock(&Q.lock);
    const uint64_t upto = Q.queued, pics = Q.pics_queued;
    while (Q.finished < upto) {
        const uint64_t now = plat_now_ns();
        if (now >= until) break;
        plat_cond_wait_ns(&Q.done, &Q.lock, until - now);
    }
    const int left = Q.pics_finished < pics ? (int)(pics - Q.pics_finished) : 0;
    plat_mutex_unlock(&Q.lock);
    return left;
}

void png_queue_exit_wait(uint32_t ms) { __atomic_store_n(&Q.exit_wait_ms, ms, __ATOMIC_RELAXED); }

namespace {
// The last exit hook: the screenshots and frame dumps the other hooks may still have handed over,
// for a bounded time: a disk that takes no more does not keep the program from ending.
void png_exit() {
    const uint32_t set = __atomic_load_n(&Q.exit_wait_ms, __ATOMIC_RELAXED);
    const uint32_t ms = set ? set : PNG_EXIT_WAIT_MS;
    if (const int left = png_queue_drain_for((uint64_t)ms * 1000000ull))
        rt_log("png: %d picture%s asked for %s not written: the disk did not take %s within %.1f s, and the program "
               "ends without %s",
               left, left == 1 ? "" : "s", left == 1 ? "was" : "were", left == 1 ? "it" : "them", ms / 1000.0,
               left == 1 ? "it" : "them");
}
}  // namespace
RT_EXIT_HOOK(60, "screenshots", png_exit);
