// libFuzzer target of the game library's file check: any file must be judged without a read
// outside it, a whole file is never asked for more, and a part of one is asked only for bytes
// the file has. The input is copied into a buffer of its exact size so AddressSanitizer sees any
// stray read. The ctest entry starts from the sample game's libraries (unseeded, a few seconds
// never get past the ELF header to the relocations).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/game_elf.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> whole(data, data + size);
    char why[256];
    uint64_t need = 0;
    why[0] = 0;
    int r = game_elf_check(whole.data(), size, size, &need, why, sizeof why);
    check(r == GAME_ELF_OK || r == GAME_ELF_BAD);
    check(r == GAME_ELF_OK || why[0]);

    // The same file seen through a head of its first bytes, cut where the last byte says.
    const uint64_t head_len = size ? (uint64_t)data[size - 1] * size / 256 : 0;
    const std::vector<uint8_t> head(data, data + head_len);
    need = 0;
    const int part = game_elf_check(head.data(), head_len, size, &need, why, sizeof why);
    if (part == GAME_ELF_MORE) {
        check(need > head_len && need <= size);
    } else {
        check(part == r);
    }
    return 0;
}
