// Extraction of the update package. The package was verified by the runtime before the hand-over,
// yet it is read as untrusted: only regular files and folders are written, every path stays under
// the stage (no "..", no absolute path, no drive, nothing through a file), the sizes are capped,
// and every entry is judged before the first byte is written.
//
// The package is a zip, read from its central directory (so a truncated package fails instead of
// yielding the entries before the cut): stored and deflated entries (zlib), Zip64 sizes and
// offsets, names in UTF-8. Entries may not overlap in the package, which keeps one compressed run
// from being counted as many files. Each file is written through the platform's regular-file
// writer as a new file (a second entry of the same name, in any case where the system ignores
// case, is refused); a file marked executable in the package is written beside the stage and
// installed as a program.
#include "upd_extract.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// The package's bytes are read in blocks of this size; an entry's ratio is judged with one block
// of slack, as a block is read ahead of what it yields.
constexpr size_t READ_BLOCK = 64 << 10;
// The central directory is read whole; a package's is a few hundred kilobytes.
constexpr uint64_t DIRECTORY_MAX = 64ull << 20;

int fail(char* why, size_t cap, const char* fmt, const char* a = "", const char* b = "") {
    if (why && cap) snprintf(why, cap, fmt, a, b);
    return -1;
}

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

struct Package {
    PlatFile* f = nullptr;
    uint64_t size = 0;
    ~Package() { plat_file_close(f); }
    bool read(uint64_t off, void* buf, size_t n) const {
        if (off > size || n > size - off) return false;
        uint8_t* p = (uint8_t*)buf;
        while (n) {
            const uint32_t ask = n > (1u << 30) ? 1u << 30 : (uint32_t)n;
            const int64_t got = plat_file_pread(f, p, ask, off);
            if (got <= 0) return false;
            p += got;
            off += (uint64_t)got;
            n -= (size_t)got;
        }
        return true;
    }
};

struct Entry {
    std::string name;
    std::string rel;  // below the stage
    int kind;
    bool exec;
    uint16_t flags, method;
    uint32_t crc;
    uint64_t csize, usize, local, data;
};

// Where the central directory lies; null, or what is wrong.
const char* find_directory(const Package& z, uint64_t* off, uint64_t* size, uint64_t* count) {
    const uint64_t tail = std::min<uint64_t>(z.size, 22 + 65535);
    std::vector<uint8_t> t(tail);
    if (tail < 22 || !z.read(z.size - tail, t.data(), tail)) return "too short";
    // The end record, with its comment reaching exactly to the end of the package.
    int64_t at = -1;
    for (int64_t i = (int64_t)tail - 22; i >= 0; i--)
        if (le32(&t[i]) == 0x06054b50 && (uint64_t)i + 22 + le16(&t[i + 20]) == tail) {
            at = i;
            break;
        }
    if (at < 0) return "no end of its central directory (cut short?)";
    const uint8_t* e = &t[at];
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) return "spread over several disks";
    *count = le16(e + 10);
    *size = le32(e + 12);
    *off = le32(e + 16);
    uint64_t end = z.size - tail + (uint64_t)at;  // the directory ends before this
    if (*count == 0xffff || *size == 0xffffffff || *off == 0xffffffff) {
        uint8_t loc[20], z64[56];
        if (end < 20 || !z.read(end - 20, loc, sizeof loc) || le32(loc) != 0x07064b50) return "no Zip64 locator";
        const uint64_t z64_at = le64(loc + 8);
        if (z64_at > end - 20 || !z.read(z64_at, z64, sizeof z64) || le32(z64) != 0x06064b50) return "no Zip64 end record";
        if (le32(z64 + 16) != 0 || le32(z64 + 20) != 0 || le64(z64 + 24) != le64(z64 + 32)) return "spread over several disks";
        *count = le64(z64 + 32);
        *size = le64(z64 + 40);
        *off = le64(z64 + 48);
        end = z64_at;
    }
    if (*off > end || *size > end - *off) return "a central directory outside the package";
    if (*size > DIRECTORY_MAX) return "a central directory too large";
    return nullptr;
}

bool utf8_valid(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 9;
        if (n == 9 || i + n >= s.size() + (n ? 0 : 1)) return false;
        uint32_t cp = n == 0 ? c : c & (0x3f >> n);
        for (size_t k = 1; k <= n; k++) {
            const unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return false;
        i += n + 1;
    }
    return true;
}

// The kind of an entry and whether it is marked executable, from its name and attributes.
void kind_of(const std::string& name, uint16_t made_by, uint32_t attrs, int* kind, bool* exec) {
    const bool dir_name = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const unsigned host = made_by >> 8;
    const unsigned mode = attrs >> 16;
    *exec = false;
    // Unix (and macOS's own) writers keep the mode in the upper half.
    if ((host == 3 || host == 19) && (mode & 0170000)) {
        const unsigned type = mode & 0170000;
        *kind = type == 0040000 ? UPD_ENTRY_DIR
                : type == 0100000 ? (dir_name ? UPD_ENTRY_DIR : UPD_ENTRY_FILE)
                : type == 0120000 ? UPD_ENTRY_LINK
                                  : UPD_ENTRY_OTHER;
        *exec = *kind == UPD_ENTRY_FILE && (mode & 0111);
        return;
    }
    // Windows' attributes: a folder, or a reparse point (a link).
    if (attrs & 0x400) *kind = UPD_ENTRY_LINK;
    else *kind = dir_name || (attrs & 0x10) ? UPD_ENTRY_DIR : UPD_ENTRY_FILE;
}

// Reads the central directory into entries, judging each; null, or what is refused (written to
// why).
int read_entries(const Package& z, std::vector<Entry>* out, char* why, size_t cap) {
    uint64_t off, size, count;
    if (const char* no = find_directory(z, &off, &size, &count)) return fail(why, cap, "not a zip package: %s", no);
    std::vector<uint8_t> d(size);
    if (!z.read(off, d.data(), size)) return fail(why, cap, "not a zip package: its central directory cannot be read");
    const uint64_t whole = z.size;
    uint64_t total = 0;
    size_t p = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (p + 46 > d.size() || le32(&d[p]) != 0x02014b50) return fail(why, cap, "not a zip package: a damaged central directory");
        const uint8_t* h = &d[p];
        Entry e{};
        const uint16_t made_by = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc = le32(h + 16);
        e.csize = le32(h + 20);
        e.usize = le32(h + 24);
        const size_t nlen = le16(h + 28), xlen = le16(h + 30), clen = le16(h + 32);
        const uint32_t attrs = le32(h + 38);
        e.local = le32(h + 42);
        if (p + 46 + nlen + xlen + clen > d.size()) return fail(why, cap, "not a zip package: a damaged central directory");
        e.name.assign((const char*)h + 46, nlen);
        // Zip64: the fields that do not fit, in this order, in the extra field 0x0001.
        for (size_t x = 0; x + 4 <= xlen;) {
            const uint8_t* f = h + 46 + nlen + x;
            const size_t flen = le16(f + 2);
            if (x + 4 + flen > xlen) break;
            if (le16(f) == 0x0001) {
                size_t k = 0;
                for (uint64_t* v : {&e.usize, &e.csize, &e.local})
                    if (*v == 0xffffffff) {
                        if (k + 8 > flen) return fail(why, cap, "%s: refused (a damaged Zip64 field)", e.name.c_str());
                        *v = le64(f + 4 + k);
                        k += 8;
                    }
            }
            x += 4 + flen;
        }
        p += 46 + nlen + xlen + clen;

        const char* name = e.name.c_str();
        if (e.name.find('\0') != std::string::npos) return fail(why, cap, "an entry with a NUL in its name");
        bool high = false;
        for (unsigned char c : e.name) high = high || c >= 0x80;
        // Bit 11: the name is UTF-8. Any other encoding would depend on the writer's code page.
        if ((high && !(e.flags & 0x800)) || !utf8_valid(e.name)) return fail(why, cap, "%s: refused (a name not in UTF-8)", name);
        kind_of(e.name, made_by, attrs, &e.kind, &e.exec);
        char rel[PLAT_PATH_MAX];
        if (const char* no = upd_entry_refusal(name, e.kind, rel, sizeof rel)) return fail(why, cap, "%s: refused (%s)", name, no);
        e.rel = rel;
        if (e.flags & 0x41) return fail(why, cap, "%s: refused (encrypted)", name);
        if (e.kind == UPD_ENTRY_FILE && e.method != 0 && e.method != 8)
            return fail(why, cap, "%s: refused (compressed by a method other than deflate)", name);
        // An entry cannot be bigger in the package than the package: what it declares beyond the
        // ratio over the whole package is refused before a byte is written.
        if (e.usize > UPD_MAX_RATIO * whole || e.usize > UPD_MAX_TOTAL - total)
            return fail(why, cap, "%s: refused (declares too many bytes)", name);
        if (e.method == 0 && e.usize != e.csize) return fail(why, cap, "%s: refused (a stored entry of two sizes)", name);
        total += e.usize;
        uint8_t lh[30];
        if (!z.read(e.local, lh, sizeof lh) || le32(lh) != 0x04034b50)
            return fail(why, cap, "%s: refused (no local header where the directory says)", name);
        e.data = e.local + 30 + le16(lh + 26) + le16(lh + 28);
        if (e.data > off || e.csize > off - e.data) return fail(why, cap, "%s: refused (its data runs past the package's files)", name);
        out->push_back(std::move(e));
    }
    // No two entries share bytes of the package.
    std::vector<const Entry*> by_place;
    for (const Entry& e : *out) by_place.push_back(&e);
    std::sort(by_place.begin(), by_place.end(), [](const Entry* a, const Entry* b) { return a->local < b->local; });
    for (size_t i = 1; i < by_place.size(); i++)
        if (by_place[i]->local < by_place[i - 1]->data + by_place[i - 1]->csize)
            return fail(why, cap, "%s: refused (it overlaps another entry)", by_place[i]->name.c_str());
    return 0;
}

// Every folder of rel below the stage, made where missing; with last, rel itself too.
int make_folders(const std::string& stage, const std::string& rel, bool last, char* why, size_t cap) {
    for (size_t at = 0; at <= rel.size(); at++) {
        if (at < rel.size() ? rel[at] != '/' : !last) continue;
        const std::string sub = stage + "/" + rel.substr(0, at);
        int k = plat_fs_kind(sub.c_str());
        if (k == PLAT_FS_MISSING && plat_fs_mkdir(sub.c_str()) != PLAT_FS_OK) {
            char e[160];
            plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
            return fail(why, cap, "%s: %s", rel.substr(0, at).c_str(), e);
        }
        if (k == PLAT_FS_MISSING) k = plat_fs_kind(sub.c_str());
        if (k != PLAT_FS_DIR) {
            const char* what = plat_file_not_regular(sub.c_str());
            return fail(why, cap, "%s: refused (a path through %s)", rel.c_str(), what ? what : "a file");
        }
    }
    return 0;
}

// Writes one file entry's bytes to f, checking its caps, its size and its checksum.
int write_entry(const Package& z, const Entry& e, FILE* f, uint64_t* total, char* why, size_t cap) {
    const char* rel = e.rel.c_str();
    std::vector<uint8_t> in(READ_BLOCK), out(READ_BLOCK);
    z_stream s{};
    if (e.method == 8 && inflateInit2(&s, -MAX_WBITS) != Z_OK) return fail(why, cap, "%s: no memory to inflate it", rel);
    uint64_t read = 0, made = 0;
    uLong crc = crc32(0, nullptr, 0);
    int rc = 0;
    bool ended = e.method == 0 && e.csize == 0;
    while (rc == 0 && !ended) {
        size_t n_in = 0;
        if (read < e.csize) {
            n_in = (size_t)std::min<uint64_t>(READ_BLOCK, e.csize - read);
            if (!z.read(e.data + read, in.data(), n_in)) {
                rc = fail(why, cap, "%s: the package cannot be read", rel);
                break;
            }
            read += n_in;
        }
        const uint8_t* chunk = in.data();
        size_t chunk_n = n_in;
        if (e.method == 8) {
            if (n_in == 0) {
                rc = fail(why, cap, "%s: damaged (its data ends early)", rel);
                break;
            }
            s.next_in = in.data();
            s.avail_in = (uInt)n_in;
        }
        do {
            if (e.method == 8) {
                s.next_out = out.data();
                s.avail_out = (uInt)out.size();
                const int r = inflate(&s, Z_NO_FLUSH);
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                    rc = fail(why, cap, "%s: damaged (%s)", rel, s.msg ? s.msg : "not deflate data");
                    break;
                }
                if (r == Z_STREAM_END) ended = true;
                chunk = out.data();
                chunk_n = out.size() - s.avail_out;
            } else if (read == e.csize) {
                ended = true;
            }
            made += chunk_n;
            *total += chunk_n;
            if (made > e.usize || *total > UPD_MAX_TOTAL || made > UPD_MAX_RATIO * (read + READ_BLOCK)) {
                rc = fail(why, cap, "%s: refused (expands past its cap)", rel);
                break;
            }
            crc = crc32(crc, chunk, (uInt)chunk_n);
            if (chunk_n && fwrite(chunk, 1, chunk_n, f) != chunk_n) {
                rc = fail(why, cap, "%s: cannot be written", rel);
                break;
            }
        } while (e.method == 8 && !ended && (s.avail_in > 0 || s.avail_out == 0));
    }
    if (e.method == 8) inflateEnd(&s);
    if (rc == 0 && (made != e.usize || crc != e.crc)) rc = fail(why, cap, "%s: damaged (its size or checksum differs)", rel);
    return rc;
}

}  // namespace

const char* upd_entry_refusal(const char* path, int kind, char* rel, size_t cap) {
    if (kind != UPD_ENTRY_FILE && kind != UPD_ENTRY_DIR)
        return kind == UPD_ENTRY_LINK ? "a symbolic link" : "not a file or folder";
    if (path[0] == '/' || path[0] == '\\') return "an absolute path";
    std::string out;
    const char* p = path;
    while (*p) {
        const char* end = p;
        while (*end && *end != '/' && *end != '\\') end++;
        const std::string part(p, end);
        if (part == "..") return "a path out of the stage";
        // A drive ("C:") or a stream of a file ("name:stream") on Windows.
        if (part.find(':') != std::string::npos) return "a name with a colon";
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        p = *end ? end + 1 : end;
    }
    if (out.empty()) return "an empty path";
    if (out.size() + 1 > cap) return "a path too long";
    memcpy(rel, out.c_str(), out.size() + 1);
    return nullptr;
}

int upd_extract(const char* zip, const char* stage_path, char* why, size_t cap) {
    // Only a regular file: a FIFO put in the package's place is refused, not waited on.
    if (const char* what = plat_file_not_regular(zip)) return fail(why, cap, "cannot open %s: it is %s", zip, what);
    Package z;
    z.f = plat_file_open(zip);
    PlatFileId id{};
    if (!z.f || !plat_file_id(z.f, &id)) {
        char e[160];
        plat_fs_error_text(plat_fs_os_error(), e, sizeof e);
        return fail(why, cap, "cannot open %s: %s", zip, e);
    }
    z.size = id.size;
    std::vector<Entry> entries;
    if (read_entries(z, &entries, why, cap) != 0) return -1;

    const std::string stage = stage_path;
    // Files marked executable are written here first, then installed as programs.
    const std::string scratch = stage + ".part";
    uint64_t total = 0;
    for (const Entry& e : entries) {
        const char* rel = e.rel.c_str();
        if (make_folders(stage, e.rel, e.kind == UPD_ENTRY_DIR, why, cap) != 0) return -1;
        if (e.kind == UPD_ENTRY_DIR) continue;
        const std::string target = stage + "/" + e.rel;
        if (plat_fs_kind(target.c_str()) != PLAT_FS_MISSING)
            return fail(why, cap, "%s: refused (a second entry of the name)", rel);
        const std::string& first = e.exec ? scratch : target;
        if (e.exec && plat_fs_kind(scratch.c_str()) != PLAT_FS_MISSING && plat_fs_unlink(scratch.c_str()) != PLAT_FS_OK)
            return fail(why, cap, "%s: cannot be written (%s is in the way)", rel, scratch.c_str());
        const char* found = nullptr;
        FILE* f = plat_file_create(first.c_str(), PLAT_FILE_NEW, &found);
        if (!f) {
            char e2[160];
            plat_file_why(found, e2, sizeof e2);
            return fail(why, cap, "%s: cannot be written: %s", rel, e2);
        }
        int rc = write_entry(z, e, f, &total, why, cap);
        if (!plat_file_finish(f) && rc == 0) {
            char e2[160];
            plat_file_why(nullptr, e2, sizeof e2);
            rc = fail(why, cap, "%s: cannot be written: %s", rel, e2);
        }
        if (rc != 0) return -1;
        if (e.exec && !plat_file_install_program(scratch.c_str(), target.c_str())) {
            char e2[160];
            plat_fs_error_text(plat_fs_os_error(), e2, sizeof e2);
            return fail(why, cap, "%s: cannot be made a program: %s", rel, e2);
        }
    }
    return 0;
}
