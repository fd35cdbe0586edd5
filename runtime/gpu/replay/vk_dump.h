// Frame dumps (the replay engine's diagnostic): for a chosen range of frames, passes.txt describes
// every render pass, dispatch, copy and uniform update the replay made; pictures of the targets,
// written storage images and small sampled textures are copied on the GPU, decoded on the
// completion thread and written as PNG files with their statistics in images.txt; guest buffer
// ranges are snapshotted raw, and a watched range is compared pass by pass in bufs.txt. Off unless
// KEZ_DUMP is set (a frame number, or "key": each F12 dumps the next frames).
#pragma once

#include <cstdint>

#include <vulkan/vulkan.h>

#include "gpu/replay/vk_exec.h"

struct VkTexImage;
struct GfxShader;

// At a normal exit: a dump whose frames the game never reached says so ("vk_dump: the game ended
// after frame N, before the dump's frame F: nothing was dumped to DIR", or the frames it holds)
// and its files are closed.
void vk_dump_exit();

// F12 in the game window (key mode only): the next KEZ_DUMP_SEQ whole frames go to a new folder;
// a request while a dump is in progress is ignored.
void vk_dump_request();

// Recording side, each a no-op unless the dump is active for the frame being replayed (the draw,
// dispatch and uniform-update hooks are declared in vk_exec.h: a draw joins the pass's group of
// draws with the same pipeline and bindings, 48 groups a pass, each described once; a dispatch
// gets its line, the storage images it wrote and its storage buffers; an update of a non-zero
// size is printed with KEZ_DUMP_UBO).
// The end of a render pass (after it was ended): its line, its targets' pictures, the lookup
// textures queued during it and the buffer watch.
void vk_dump_pass_end(VkExec* ex);
// A sampled texture's layers queued for a picture at the end of the pass (dump frames only).
void vk_dump_queue_lut(const VkTexImage* t, int id);
// The 64-bit FNV-1a of a shader's SPIR-V; its words go once a run to sh_<hash>.spv.
uint64_t vk_dump_shader_hash(const GfxShader* s);

// Records a copy of one subresource region of image into a host buffer; once the GPU has run it
// the picture becomes <name>.png. w, h, d: the texel grid to decode (blocks for a compressed
// image); ext: the copy's extent. Returns why nothing was copied, or null.
const char* vk_dump_copy_region(VkExec* ex, VkImage image, VkFormat vf, VkImageAspectFlags aspect, uint32_t level,
                                uint32_t layer, uint32_t z, VkExtent3D ext, uint32_t w, uint32_t h, uint32_t d,
                                const char* name);
// Records a copy of a guest buffer range: <name>.bin, or, without a name, the buffer watch's
// snapshot after pass. Returns why nothing was copied, or null.
const char* vk_dump_snap_range(VkExec* ex, uint64_t addr, uint64_t size, int pass, const char* name);

// Uniform data as the replay sees it (the uniform-update code's; a weak stand-in that reads
// nothing until that code is linked in).
int vk_exec_ub_peek(const VkExec* ex, uint64_t addr, void* out, size_t n);

// ---- pieces exposed for tests ----
// The folder of the current dump ("" before the first).
const char* vk_dump_dir();
// The completion side of a picture copy on texels already in host memory: decodes, writes the
// PNG (and the tone-mapped one of float formats) and the images.txt line. 0 when the format is
// not decoded.
int vk_dump_picture(const void* texels, VkFormat vf, uint32_t w, uint32_t h, uint32_t d, const char* name);
// The completion side of the buffer watch's snapshot after pass (bd_size bytes).
void vk_dump_watch(int pass, const void* bytes);
// The PNG bytes a picture is estimated at, and the estimate of the current dump so far.
uint64_t vk_dump_png_estimate(VkFormat vf, uint32_t w, uint32_t h, uint32_t d);
int64_t vk_dump_png_bytes();
