// ASTC on the GPU: the ASTC mode of the device (decode on the CPU, decode with a compute shader,
// or sample natively) and the compute path, recorded into the caller's command buffer: ASTC
// blocks decoded to RGBA8 and copied into the image, optionally re-encoded to BC3 first.
#pragma once

#include <cstdint>

#include "gpu/device/vk.h"

// The ASTC mode (VK_ASTC_*), decided once per device: KEZ_ASTC (auto, cpu, gpu, native, check),
// the device's ASTC sampling and whether the decoder builds; the BC3 re-encode (KEZ_ASTC_BC) is
// decided with it. 0 without a device context.
int vk_astc_mode();
// 1 when ASTC textures of this format are sampled natively: mode NATIVE and the format's
// optimal-tiling features include sampling and both transfer directions.
int vk_astc_native(VkFormat astc_format);
// 1 when the compute decoder serves textures that are not sampled natively.
int vk_astc_gpu();
// 1 when ASTC decoded on the GPU is re-encoded to BC3 (mode GPU with the encoder built).
int vk_astc_bc();

// Records the decode of n regions of ASTC blocks (bw x bh, sRGB endpoints with srgb) from src
// into img (GENERAL layout when the commands run), re-encoded to BC3 first with bc (every region
// on a 4 x 4 corner, and ending on one or at its level's edge). With readback (not with bc) the
// decoded RGBA8 of all regions is also copied, region after region, to that buffer from offset 0
// and made visible to the host.
// 1 when recorded; 0 when declined with nothing recorded (the caller decodes on the CPU or
// leaves the texture). The caller holds the upload lock with an upload batch open.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, const VkAstcRegion* rg, int n,
                   uint32_t bw, uint32_t bh, int srgb, int bc, VkImage img, VkImageAspectFlags aspect,
                   VkBuffer readback);

// Builds the pipelines of the mode (vk_astc_mode) and, when the compute decoder serves, decodes
// (and with the re-encode encodes) one block on the device and waits for it: drivers that compile
// a shader at its first dispatch do so here, on the boot's prewarm thread, not in the first frame.
// Nothing without a device context.
void vk_astc_warm();
// With KEZ_ASTC_TIME: logs the GPU time of the decodes so far, per footprint and the largest.
void vk_astc_time_summary();
// Destroys the pipelines, the tables and the timing queries of the current device and forgets the
// mode (the device teardown).
void vk_astc_release();

// Test seam: the next builds of the decoder (decoder non-zero) or the BC3 encoder (encoder
// non-zero) fail as a driver's pipeline creation would.
void vk_astc_test_break(int decoder, int encoder);
