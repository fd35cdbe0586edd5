// The device-memory allocator on a real device: lavapipe (Mesa's software Vulkan device, the same
// on every machine) with the Khronos validation layer, whose every error fails the test. Buffers
// and an image made through the allocator are mapped, written, copied through and read back; an
// image is bound at an offset inside a larger allocation and a copy through it reads back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/mem/vk_alloc.h"

namespace {

// SetUp gives this path to the Vulkan loader, so the driver it describes is the one enumerated,
// whatever else the machine has installed.
const char* const LAVAPIPE = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Shared by the callback and the fixture: SetUp clears both globals for each test, on_message adds
// to them, and TearDown fails the test if the count is not zero.
int g_errors;
std::string g_messages;

// The messenger also subscribes to warnings, but they are dropped here and only errors count. The
// text is kept so that TearDown can print it with the failure.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* d, void*) {
    if (sev & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        g_errors++;
        g_messages += std::string(d->pMessage) + "\n";
    }
    // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would abort it.
    return VK_FALSE;
}

// Each handle starts null, which is how TearDown knows what SetUp managed to create before a
// failed assertion.
struct Dev {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VmaAllocator vma = nullptr;
};

// Each test gets its own instance, device, queue and allocator, so no memory block or validation
// state carries over from one test to the next.
class VkAlloc : public testing::Test {
  protected:
    Dev d;

    // A failed ASSERT returns from here at once. GoogleTest then skips the test body but still
    // calls TearDown, which releases the part that was built.
    void SetUp() override {
        // The loader reads this variable while creating the instance, so it must be set before
        // that; the 1 replaces a value already in the environment.
        setenv("VK_ICD_FILENAMES", LAVAPIPE, 1);
        g_errors = 0;
        g_messages.clear();
        const char* layer = "VK_LAYER_KHRONOS_validation";
        const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.apiVersion = VK_API_VERSION_1_3;
        VkDebugUtilsMessengerCreateInfoEXT mi{};
        mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        mi.pfnUserCallback = on_message;
        VkInstanceCreateInfo ici{};
        ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        // Chaining the messenger's settings here also reports errors raised inside
        // vkCreateInstance and vkDestroyInstance, when the separate messenger does not exist yet
        // or no longer does.
        ici.pNext = &mi;
        ici.pApplicationInfo = &app;
        ici.enabledLayerCount = 1;
        ici.ppEnabledLayerNames = &layer;
        ici.enabledExtensionCount = 1;
        ici.ppEnabledExtensionNames = &ext;
        ASSERT_EQ(vkCreateInstance(&ici, nullptr, &d.instance), VK_SUCCESS) << "lavapipe and the validation layer";
        // This is an extension function, so its address has to be asked for from the instance that
        // enabled the extension.
        auto create_messenger =
            (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d.instance, "vkCreateDebugUtilsMessengerEXT");
        ASSERT_NE(create_messenger, nullptr);
        ASSERT_EQ(create_messenger(d.instance, &mi, nullptr, &d.messenger), VK_SUCCESS);
        uint32_t n = 1;
        // n goes in as the room for one handle and comes back as the number written. Error codes
        // are negative while VK_INCOMPLETE is positive, so having further devices passes this
        // check; having none is caught by the next one.
        ASSERT_GE(vkEnumeratePhysicalDevices(d.instance, &n, &d.phys), 0);
        ASSERT_EQ(n, 1u);
        float prio = 1;
        VkDeviceQueueCreateInfo q{};
        q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        q.queueFamilyIndex = 0;
        q.queueCount = 1;
        q.pQueuePriorities = &prio;
        VkPhysicalDeviceVulkan12Features f12{};
        f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        // Needed both by the allocator's device-address flag below and by buffers created with the
        // shader-device-address usage. Without the feature the validation layer would report them.
        f12.bufferDeviceAddress = VK_TRUE;
        VkDeviceCreateInfo dci{};
        dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        dci.pNext = &f12;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &q;
        ASSERT_EQ(vkCreateDevice(d.phys, &dci, nullptr, &d.device), VK_SUCCESS);
        vkGetDeviceQueue(d.device, 0, 0, &d.queue);
        // The queue family index stays 0 from the zero initialisation. It must match the family of
        // the queue above, since run submits this pool's command buffers there.
        VkCommandPoolCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        ASSERT_EQ(vkCreateCommandPool(d.device, &pci, nullptr, &d.pool), VK_SUCCESS);
        VmaAllocatorCreateInfo ai{};
        ai.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
        ai.physicalDevice = d.phys;
        ai.device = d.device;
        ai.instance = d.instance;
        ai.vulkanApiVersion = VK_API_VERSION_1_3;
        ASSERT_EQ(vmaCreateAllocator(&ai, &d.vma), VK_SUCCESS);
    }

    // Destroys in the reverse order of creation, as each object needs the ones made before it. The
    // messenger outlives the device so that errors from destroying the device are still counted,
    // and the count is checked last, after the instance is gone.
    void TearDown() override {
        if (d.vma) vmaDestroyAllocator(d.vma);
        if (d.pool) vkDestroyCommandPool(d.device, d.pool, nullptr);
        if (d.device) vkDestroyDevice(d.device, nullptr);
        if (d.messenger) {
            auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(d.instance,
                                                                                     "vkDestroyDebugUtilsMessengerEXT");
            destroy(d.instance, d.messenger, nullptr);
        }
        if (d.instance) vkDestroyInstance(d.instance, nullptr);
        EXPECT_EQ(g_errors, 0) << g_messages;
    }

    // Records with rec, submits and waits.
    template <typename F>
    void run(F rec) {
        // rec is called once, before run returns, so a lambda may capture the caller's locals by
        // reference. A failed ASSERT in here leaves run but not the test that called it.
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = d.pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cb;
        ASSERT_EQ(vkAllocateCommandBuffers(d.device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        rec(cb);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Submission makes host writes that finished earlier visible to the device, so the command
        // buffers need no barrier for bytes the CPU wrote beforehand.
        ASSERT_EQ(vkQueueSubmit(d.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        // The wait lets the command buffer be freed below, and lets the caller read results and
        // destroy resources as soon as run returns.
        ASSERT_EQ(vkQueueWaitIdle(d.queue), VK_SUCCESS);
        vkFreeCommandBuffers(d.device, d.pool, 1, &cb);
    }

    // Creates the buffer, allocates its memory and binds the two in one call. The caller owns both
    // and gives them back with vmaDestroyBuffer. ASSERT cannot be used in a function that returns
    // a value, so a failure is recorded and a null handle comes back.
    VkBuffer buffer(VkDeviceSize size, VkBufferUsageFlags usage, VmaMemoryUsage mu, VmaAllocationCreateFlags flags,
                    VmaAllocation* al, VmaAllocationInfo* info) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = usage;
        VmaAllocationCreateInfo ci{};
        ci.usage = mu;
        ci.flags = flags;
        VkBuffer b = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateBuffer(d.vma, &bi, &ci, &b, al, info), VK_SUCCESS);
        return b;
    }
};

// The initial layout stays UNDEFINED from the zero initialisation, so an image made from this
// needs a transition before its first copy. The format takes 4 bytes a texel, which is where the
// tests' W * H * 4 comes from.
VkImageCreateInfo image_info(uint32_t w, uint32_t h) {
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UINT;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return ii;
}

// With from UNDEFINED the old contents may be discarded, which suits an image not yet written.
// With from GENERAL the layout stays as it is and the barrier just orders an earlier copy into the
// image before the next copy out of it, keeping the texels.
void to_general(VkCommandBuffer cb, VkImage img, VkImageLayout from) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &b);
}

// Makes the copies recorded so far visible to later copies and to the CPU. The host part matters
// at the end of a recording: waiting for the queue does not by itself make device writes visible
// to mapped reads.
void transfer_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                         0, 1, &b, 0, nullptr, 0, nullptr);
}

// Row length and image height stay 0, which means tightly packed rows of w texels from the
// buffer's start. The image must already be in the GENERAL layout.
void copy_to_image(VkCommandBuffer cb, VkBuffer src, VkImage img, uint32_t w, uint32_t h) {
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, src, img, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
}

void copy_from_image(VkCommandBuffer cb, VkImage img, VkBuffer dst, uint32_t w, uint32_t h) {
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, dst, 1, &r);
}

// Staging (written once by the CPU) -> a device buffer -> an image -> a read-back buffer (cached,
// invalidated before it is read): every byte arrives.
TEST_F(VkAlloc, BuffersAndAnImageMappedWrittenCopiedAndReadBack) {
    const uint32_t W = 64, H = 32;
    const VkDeviceSize N = (VkDeviceSize)W * H * 4;
    VmaAllocation sa, da, ra, ia;
    VmaAllocationInfo si, di, ri, ii;
    // With an AUTO usage, mapping needs one of the host-access flags; this one promises that the
    // CPU fills the memory in order.
    VkBuffer staging = buffer(N, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                              VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                              &sa, &si);
    VkBuffer dev = buffer(N,
                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                          VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, &da, &di);
    // Random host access asks for memory the CPU can read quickly, usually cached, which is why
    // the invalidate comes before the compare.
    VkBuffer back = buffer(N, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VMA_MEMORY_USAGE_AUTO,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, &ra, &ri);
    const VkImageCreateInfo ici = image_info(W, H);
    VmaAllocationCreateInfo ci{};
    ci.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img;
    ASSERT_EQ(vmaCreateImage(d.vma, &ici, &ci, &img, &ia, &ii), VK_SUCCESS);
    ASSERT_NE(si.pMappedData, nullptr);
    ASSERT_NE(ri.pMappedData, nullptr);
    EXPECT_EQ(di.pMappedData, nullptr) << "not asked to be mapped";
    // The buffers share the device's one block; the image is placed beside them.
    EXPECT_EQ(si.deviceMemory, di.deviceMemory);
    EXPECT_EQ(ii.deviceMemory, si.deviceMemory);

    uint8_t* src = (uint8_t*)si.pMappedData;
    // The cast wraps at 256: byte 0 is 3, byte 36 is 255 and byte 37 is 6.
    for (VkDeviceSize i = 0; i < N; i++) src[i] = (uint8_t)(i * 7 + 3);
    // Has an effect only if the memory is not host-coherent, and must come before the submission
    // that reads it.
    ASSERT_EQ(vmaFlushAllocation(d.vma, sa, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    // Clears the target so that leftover memory contents cannot pass for a finished copy.
    memset(ri.pMappedData, 0, N);
    run([&](VkCommandBuffer cb) {
        VkBufferCopy c{0, 0, N};
        vkCmdCopyBuffer(cb, staging, dev, 1, &c);
        to_general(cb, img, VK_IMAGE_LAYOUT_UNDEFINED);
        // Without this the copy into the image could read dev before the copy from staging has
        // landed there.
        transfer_barrier(cb);
        copy_to_image(cb, dev, img, W, H);
        to_general(cb, img, VK_IMAGE_LAYOUT_GENERAL);
        copy_from_image(cb, img, back, W, H);
        transfer_barrier(cb);
    });
    ASSERT_EQ(vmaInvalidateAllocation(d.vma, ra, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(memcmp(ri.pMappedData, si.pMappedData, N), 0);

    // run has waited for the queue, so nothing is in use. Each call frees the object along with
    // its allocation, which must happen before TearDown destroys the allocator.
    vmaDestroyImage(d.vma, img, ia);
    vmaDestroyBuffer(d.vma, staging, sa);
    vmaDestroyBuffer(d.vma, dev, da);
    vmaDestroyBuffer(d.vma, back, ra);
}

// An image bound at an offset inside a larger allocation (as textures alias their pool's
// memory): its copy reads back, and the buffer bound at the allocation's start keeps its bytes.
TEST_F(VkAlloc, AnImageBoundAtAnOffsetInsideALargerAllocation) {
    const uint32_t W = 32, H = 32;
    const VkDeviceSize N = (VkDeviceSize)W * H * 4;
    VkImageCreateInfo ici = image_info(W, H);
    VkImage img;
    // Created without memory, because the size and alignment it reports are needed to lay out the
    // shared allocation first.
    ASSERT_EQ(vkCreateImage(d.device, &ici, nullptr, &img), VK_SUCCESS);
    VkMemoryRequirements ir;
    vkGetImageMemoryRequirements(d.device, img, &ir);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = N;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer head;
    ASSERT_EQ(vkCreateBuffer(d.device, &bi, nullptr, &head), VK_SUCCESS);
    VkMemoryRequirements br;
    vkGetBufferMemoryRequirements(d.device, head, &br);

    // One allocation inside a block: the buffer at its start, the image from the first aligned
    // offset past it.
    const VkDeviceSize at = (br.size + ir.alignment - 1) / ir.alignment * ir.alignment;
    // The offset is rounded up: a 4100-byte buffer with an image alignment of 64 would give 4160.
    // The size leaves one alignment of slack after the image. Alignments are powers of two, so the
    // larger serves both resources, and the type mask keeps only memory types that both accept.
    VkMemoryRequirements mr{at + ir.size + ir.alignment, ir.alignment > br.alignment ? ir.alignment : br.alignment,
                            ir.memoryTypeBits & br.memoryTypeBits};
    VmaAllocationCreateInfo ci{};
    ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    // Host-visible memory lets the test fill and check the buffer's bytes through the mapping, and
    // coherent memory spares it the flush and invalidate. The properties are named outright
    // because a bare allocation gives the AUTO usages no buffer or image to judge by.
    ci.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocation al;
    VmaAllocationInfo info;
    VmaAllocation first;  // so that the allocation does not start at the block's start
    VmaAllocationInfo first_info;
    // Uses the same type mask and flags as the main allocation, so that both are placed in the
    // same block.
    VkMemoryRequirements small{256, 256, mr.memoryTypeBits};
    ASSERT_EQ(vmaAllocateMemory(d.vma, &small, &ci, &first, &first_info), VK_SUCCESS);
    ASSERT_EQ(vmaAllocateMemory(d.vma, &mr, &ci, &al, &info), VK_SUCCESS);
    EXPECT_NE(info.offset, 0u);
    EXPECT_EQ(info.deviceMemory, first_info.deviceMemory);
    ASSERT_EQ(vmaBindBufferMemory(d.vma, al, head), VK_SUCCESS);
    // The offset counts from the start of al, and the allocator adds al's own place in the block.
    // The image therefore sits at info.offset + at in the device memory.
    ASSERT_EQ(vmaBindImageMemory2(d.vma, al, at, img, nullptr), VK_SUCCESS);

    VmaAllocation sa, ra;
    VmaAllocationInfo si, ri;
    VkBuffer staging = buffer(N, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
                              VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                              &sa, &si);
    VkBuffer back = buffer(N, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VMA_MEMORY_USAGE_AUTO,
                           VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, &ra, &ri);
    uint8_t* src = (uint8_t*)si.pMappedData;
    // Wraps as a byte: byte 19 is 248 and byte 20 is 5.
    for (VkDeviceSize i = 0; i < N; i++) src[i] = (uint8_t)(i * 13 + 1);
    // Fills the whole size the buffer requires, which can exceed N, so an image write straying
    // below its offset would show up in the check at the end.
    memset(info.pMappedData, 0x5a, br.size);
    run([&](VkCommandBuffer cb) {
        to_general(cb, img, VK_IMAGE_LAYOUT_UNDEFINED);
        copy_to_image(cb, staging, img, W, H);
        to_general(cb, img, VK_IMAGE_LAYOUT_GENERAL);
        copy_from_image(cb, img, back, W, H);
        transfer_barrier(cb);
    });
    ASSERT_EQ(vmaInvalidateAllocation(d.vma, ra, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(memcmp(ri.pMappedData, src, N), 0);
    const uint8_t* head_bytes = (const uint8_t*)info.pMappedData;
    for (VkDeviceSize i = 0; i < br.size; i++) ASSERT_EQ(head_bytes[i], 0x5a) << "byte " << i << " of the buffer";

    // img and head were created directly through Vulkan, so they are destroyed the same way, and
    // the one allocation behind both is freed once, after them.
    vkDestroyImage(d.device, img, nullptr);
    vkDestroyBuffer(d.device, head, nullptr);
    vmaFreeMemory(d.vma, al);
    vmaFreeMemory(d.vma, first);
    vmaDestroyBuffer(d.vma, staging, sa);
    vmaDestroyBuffer(d.vma, back, ra);
}

}  // namespace
