// A library whose relative relocations the linker packs into a RELR table (address words and
// bitmaps), for the tests of the game library's file check: the sample game's linker output has
// none.
static int v[70];

#define P8(n) v + (n), v + (n) + 1, v + (n) + 2, v + (n) + 3, v + (n) + 4, v + (n) + 5, v + (n) + 6, v + (n) + 7
extern "C" {
__attribute__((visibility("default"))) int* relr_table[72] = {P8(0),  P8(8),  P8(16), P8(24), P8(32),
                                                              P8(40), P8(48), P8(56), P8(62)};
}
