// The layout of the SMAA lookup tables, shared by their generator (smaa_tables.cpp), the weight
// shaders and the tests: only #defines, so that GLSL includes it too.
//
// AreaTex, 160 x 560, two channels (r: the area on the pixel's own side of its edge, which it takes
// from the neighbour across; g: the area on the neighbour's side, which the neighbour takes from
// it). Seven blocks of 80 rows, one per subsample offset; in each block the left 80 columns hold the
// orthogonal areas (5 x 5 crossing patterns of 16 x 16 distance cells, x the low end, y the high
// end), the right 80 the diagonal ones (4 x 4 end patterns of 20 x 20 cells; the last two blocks'
// diagonal halves are unused and zero).
//
// Orthogonal distance cells: cell k holds distance k up to SMAA_NEAR_CELLS, then every
// SMAA_FAR_STEP pixels; a distance between two cells is filtered linearly between them.
//
// SearchTex, 64 x 16, one channel: column 16 * direction + crossing code, row edge code, where the
// codes are a bilinear fetch's value times 15 rounded (see smaa_weights.comp). The value is
// SMAA_SEARCH_GO when the search goes on, else (step + 2) * 64 with the step (-1, 0 or 1) from the
// fetch's front pixel to the line's last pixel.
#ifndef SMAA_LAYOUT_H
#define SMAA_LAYOUT_H

#define SMAA_AREA_W 160
#define SMAA_AREA_H 560
#define SMAA_AREA_BLOCK 80
#define SMAA_AREA_OFFSETS 7
#define SMAA_AREA_DIAG_OFFSETS 5
#define SMAA_ORTHO_CELL 16
#define SMAA_DIAG_CELL 20
#define SMAA_NEAR_CELLS 10
#define SMAA_FAR_STEP 5
#define SMAA_SEARCH_W 64
#define SMAA_SEARCH_H 16
#define SMAA_SEARCH_GO 255
// Search directions (SearchTex quarters): toward lower x, higher x, lower y, higher y.
#define SMAA_DIR_LEFT 0
#define SMAA_DIR_RIGHT 1
#define SMAA_DIR_UP 2
#define SMAA_DIR_DOWN 3
// The bilinear search fetch's weights: 1/3 and 2/3 along the edge (lower and higher pixel), 0.2
// and 0.8 across it (neighbour's and own side), so that its value times 15 is a 4-bit code: 8 the
// higher pixel on the own side, 4 the lower one, 2 and 1 the same on the neighbour's side.
#define SMAA_FETCH_ALONG (2.0 / 3.0)
#define SMAA_FETCH_ACROSS 0.8

// The edge pass's lists of the pixels that the weight and blending passes work on, in one storage
// buffer of 32-bit words: the two passes' indirect dispatch sizes (x, y, z, in workgroups of
// SMAA_LIST_GROUP invocations, one a pixel) for the pixels with a top edge and for those with a
// left edge, the two lists' lengths, then the pixels (x | y << 16) with a top edge and, after room
// for every pixel of the picture, those with a left edge.
#define SMAA_LIST_GROUP 64
#define SMAA_LIST_ARGS_TOP 0
#define SMAA_LIST_ARGS_LEFT 3
#define SMAA_LIST_COUNT_TOP 6
#define SMAA_LIST_COUNT_LEFT 7
#define SMAA_LIST_ITEMS 8
// An edge-pass invocation takes a block of SMAA_EDGE_BLOCK x SMAA_EDGE_BLOCK pixels, a workgroup 8 x 8 blocks.
#define SMAA_EDGE_BLOCK 4
#endif
