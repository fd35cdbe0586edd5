// The device choice and the capability rules as pure functions over descriptions: which GPU is
// picked and what each one logs, the required features, the feedback-loop handling, the driver
// version texts and the subgroup pin. No device is needed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_util.h"
#include "gpu/device/vk.h"
#include "gpu/device/vk_caps.h"
#include "gpu/device/vk_device.h"

namespace fs = std::filesystem;

namespace {

const char* const ALL_EXTS[] = {"VK_KHR_swapchain", "VK_KHR_push_descriptor", "VK_EXT_depth_clip_control"};
const char* const NO_CLIP[] = {"VK_KHR_swapchain", "VK_KHR_push_descriptor"};

constexpr int DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr int INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr int CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
const uint32_t V13 = VK_MAKE_API_VERSION(0, 1, 3, 250);
const uint32_t V12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

VkDevDesc dev(const char* name, int type, uint32_t api = V13, bool all_exts = true, bool family = true) {
    return VkDevDesc{name, type, api, all_exts ? ALL_EXTS : NO_CLIP, all_exts ? 3 : 2, family ? 1 : 0};
}

struct PickCase {
    const char* what;
    std::vector<VkDevDesc> devs;
    int index;
    const char* name;
    int chosen;
    std::vector<std::string> lines;    // logged, in this order (other lines may come between)
    std::vector<std::string> never;    // texts no line holds
};

TEST(VkPick, TheDeviceChosenAndWhatIsLogged) {
    const PickCase cases[] = {
        {"two discrete GPUs: the first",
         {dev("GPU A", DISCRETE), dev("GPU B", DISCRETE)},
         -1,
         nullptr,
         0,
         {"vk: gpu 0: GPU A (type 2, api 1.3.250)", "vk: gpu 1: GPU B (type 2, api 1.3.250)"},
         {"skipped"}},
        {"discrete over integrated over others",
         {dev("cpu", CPU), dev("igpu", INTEGRATED), dev("dgpu", DISCRETE), dev("dgpu 2", DISCRETE)},
         -1,
         nullptr,
         2,
         {},
         {}},
        {"an index wins over the type",
         {dev("dgpu", DISCRETE), dev("cpu", CPU)},
         1,
         nullptr,
         1,
         {"vk: gpu 0: dgpu (type 2, api 1.3.250)", "vk: gpu 1: cpu (type 4, api 1.3.250)"},
         {"skipped"}},
        {"an index naming a device without an extension: named, and the device chosen as without it",
         {dev("dgpu", DISCRETE), dev("old", DISCRETE, V13, false)},
         1,
         nullptr,
         0,
         {"vk: gpu 1 skipped: missing extension VK_EXT_depth_clip_control",
          "vk: KEZ_GPU_INDEX=1 is not usable (see above); the device is chosen as when unset"},
         {"gpu 0 skipped", "no device with"}},
        {"an index naming a device without a presenting family",
         {dev("headless", DISCRETE, V13, true, false)},
         0,
         nullptr,
         -1,
         {"vk: gpu 0 skipped: no graphics+compute+present queue family",
          "vk: KEZ_GPU_INDEX=0 is not usable (see above); the device is chosen as when unset",
          "vk: no device with Vulkan 1.3 and the required extensions (see above)"},
         {}},
        {"an index beyond the devices",
         {dev("dgpu", DISCRETE)},
         5,
         nullptr,
         0,
         {"vk: gpu 0: dgpu (type 2, api 1.3.250)",
          "vk: KEZ_GPU_INDEX=5 is not usable (see above); the device is chosen as when unset"},
         {"skipped", "no device with"}},
        {"a Vulkan 1.2 device by index is tried",
         {dev("dgpu", DISCRETE), dev("vk12", DISCRETE, V12)},
         1,
         nullptr,
         1,
         {"vk: gpu 1: Vulkan below 1.3 (1.2.0), trying anyway due to KEZ_GPU_INDEX"},
         {"skipped"}},
        {"a Vulkan 1.2 device without an index is skipped",
         {dev("vk12", DISCRETE, V12), dev("igpu", INTEGRATED)},
         -1,
         nullptr,
         1,
         {"vk: gpu 0 skipped: Vulkan below 1.3"},
         {"trying anyway"}},
        {"a name matches in any case, anywhere; the others log no reason",
         {dev("NVIDIA GeForce", DISCRETE), dev("AMD Radeon RX 7600", DISCRETE, V12),
          dev("AMD Radeon Pro", INTEGRATED)},
         -1,
         "radeon pro",
         2,
         {"vk: gpu 2: AMD Radeon Pro (type 1, api 1.3.250)"},
         {"skipped"}},
        {"a name nothing usable matches",
         {dev("NVIDIA GeForce", DISCRETE), dev("AMD Radeon", DISCRETE, V13, false)},
         -1,
         "RADEON",
         0,
         {"vk: gpu 1 skipped: missing extension VK_EXT_depth_clip_control",
          "vk: no usable gpu matches KEZ_GPU_NAME=RADEON (see above); the device is chosen as when unset"},
         {"gpu 0 skipped"}},
        {"no device qualifies",
         {dev("vk12", DISCRETE, V12), dev("old", INTEGRATED, V13, false)},
         -1,
         "",
         -1,
         {"vk: gpu 0 skipped: Vulkan below 1.3", "vk: gpu 1 skipped: missing extension VK_EXT_depth_clip_control",
          "vk: no device with Vulkan 1.3 and the required extensions (see above)"},
         {}},
        {"no device at all", {}, -1, nullptr, -1, {"vk: no Vulkan device"}, {"gpu 0"}},
    };
    for (const PickCase& k : cases) {
        int chosen = -2;
        const std::string err = stderr_of([&] { chosen = vk_pick_device(k.devs.data(), (int)k.devs.size(), k.index, k.name); });
        EXPECT_EQ(chosen, k.chosen) << k.what << "\n" << err;
        size_t at = 0;
        for (const std::string& l : k.lines) {
            const size_t found = err.find("[host] " + l + "\n", at);
            EXPECT_NE(found, std::string::npos) << k.what << ": missing or out of order: " << l << "\n" << err;
            if (found != std::string::npos) at = found;
        }
        for (const std::string& n : k.never) EXPECT_EQ(err.find(n), std::string::npos) << k.what << "\n" << err;
    }
}

TEST(VkPick, TheGraphicsFamilyAndTheRequiredExtensions) {
    const VkQueueFamilyProperties fam[3] = {{VK_QUEUE_TRANSFER_BIT, 1, 0, {}},
                                            {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1, 0, {}},
                                            {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1, 0, {}}};
    const int all[3] = {1, 1, 1}, not_first[3] = {1, 0, 1}, none[3] = {0, 0, 0};
    EXPECT_EQ(vk_find_gfx_family(fam, 3, all), 1u);
    EXPECT_EQ(vk_find_gfx_family(fam, 3, not_first), 2u);
    EXPECT_EQ(vk_find_gfx_family(fam, 3, none), ~0u);
    const char* const push_only[] = {"VK_KHR_push_descriptor"};
    VkDevDesc d = dev("x", DISCRETE);
    EXPECT_EQ(vk_missing_required(&d), nullptr);
    d.exts = push_only;
    d.n_exts = 1;
    EXPECT_STREQ(vk_missing_required(&d), "VK_KHR_swapchain") << "tested in order";
}

// The required features in their order; the first missing one is logged with the device's name.
TEST(VkPick, RequiredFeatures) {
    FeatureChain c;
    vk_feature_chain_init(&c);
    c.f12.timelineSemaphore = c.f13.dynamicRendering = c.f13.synchronization2 = VK_TRUE;
    VkPhysicalDeviceFeatures& f = c.f2.features;
    f.shaderStorageImageWriteWithoutFormat = f.shaderInt64 = f.samplerAnisotropy = f.independentBlend = VK_TRUE;
    f.geometryShader = f.textureCompressionBC = VK_TRUE;
    c.clip.depthClipControl = VK_TRUE;
    EXPECT_EQ(vk_missing_feature(&c, "dev"), nullptr);
    f.geometryShader = VK_FALSE;
    std::string err = stderr_of([&] { EXPECT_STREQ(vk_missing_feature(&c, "Some GPU"), "geometryShader"); });
    EXPECT_EQ(err, "[host] vk: required feature missing on Some GPU: geometryShader\n");
    f.textureCompressionBC = VK_FALSE;
    c.f12.timelineSemaphore = VK_FALSE;
    err = stderr_of([&] { EXPECT_STREQ(vk_missing_feature(&c, "Some GPU"), "timelineSemaphore"); });
    EXPECT_EQ(err, "[host] vk: required feature missing on Some GPU: timelineSemaphore\n") << "only the first";
    // The chain links its always-present structures and nothing else.
    EXPECT_EQ(c.f2.pNext, &c.f11);
    EXPECT_EQ(c.f13.pNext, &c.clip);
    EXPECT_EQ(c.clip.pNext, nullptr);
}

TEST(VkPick, FeedbackLoopHandling) {
    const struct {
        int usable;
        const char* setting;
        int mode;
    } cases[] = {
        {1, nullptr, VK_FEEDBACK_LAYOUT},  {0, nullptr, VK_FEEDBACK_RESTART}, {1, "", VK_FEEDBACK_LAYOUT},
        {1, "1", VK_FEEDBACK_LAYOUT},      {1, "layout", VK_FEEDBACK_LAYOUT}, {0, "layout", VK_FEEDBACK_RESTART},
        {1, "restart", VK_FEEDBACK_RESTART}, {0, "restart", VK_FEEDBACK_RESTART}, {1, "0", VK_FEEDBACK_OFF},
        {0, "0", VK_FEEDBACK_OFF},         {1, "00", VK_FEEDBACK_LAYOUT},
    };
    for (const auto& k : cases)
        EXPECT_EQ(vk_feedback_mode(k.usable, k.setting), k.mode) << k.usable << " " << (k.setting ? k.setting : "unset");
}

// Each vendor's fields; the raw values differ in every field, so a field taken from the wrong bits
// shows.
TEST(VkPick, DriverVersionTexts) {
    const struct {
        uint32_t vendor, version;
        const char* text;
    } cases[] = {
        {0x8086, (101u << 14) | 4255u, "101.4255"},
        {0x10DE, (535u << 22) | (98u << 14) | (3u << 6) | 17u, "535.98.3.17"},
        {0x1002, (2u << 22) | (7u << 12) | 279u, "2.7.279"},
        {0x10005, 1, "0.0.1"},
    };
    for (const auto& k : cases) {
        char out[64];
        vk_caps_driver_version(k.vendor, k.version, out, sizeof out);
        EXPECT_STREQ(out, k.text) << std::hex << k.vendor;
    }
}

TEST(VkPick, SubgroupPin) {
    const VkShaderStageFlags REQ = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const struct {
        const char *size, *pin;
        int control;
        uint32_t lo, hi;
        uint32_t sg;
        VkShaderStageFlags stages;
        bool refused = false;  // with the setting's line
    } cases[] = {
        {"64", nullptr, 1, 32, 64, 64, REQ},   // in range, with size control
        {"64", nullptr, 1, 32, 32, 64, 0},     // limited to 32: no pin, the size still reads 64
        {nullptr, nullptr, 1, 32, 64, 32, REQ},  // unset: 32
        {nullptr, nullptr, 1, 8, 8, 32, 0},    // lavapipe's 8
        {"64", nullptr, 0, 32, 64, 64, 0},     // no size control
        {"64", "0", 1, 32, 64, 64, 0},         // pin switched off
        {"0x20", "1", 1, 16, 64, 32, REQ},
        {"48", nullptr, 1, 32, 64, 32, REQ, true},   // not a power of two: refused, 32
        {"256", nullptr, 1, 32, 64, 32, REQ, true},  // above 128
        {"0", nullptr, 1, 32, 64, 32, REQ, true},
        {"128", nullptr, 1, 32, 128, 128, REQ},
        // Mend: read through strtoul in C notation, 040 was 32 (octal) and -32 wrapped: the checked
        // parser's decimal and its range.
        {"040", nullptr, 1, 32, 64, 32, REQ, true},
        {"064", nullptr, 1, 32, 64, 64, REQ},
        {"-32", nullptr, 1, 32, 64, 32, REQ, true},
        {"32x", nullptr, 1, 32, 64, 32, REQ, true},
    };
    for (const auto& k : cases) {
        uint32_t sg = 0;
        VkShaderStageFlags stages = 99;
        testing::internal::CaptureStderr();
        vk_caps_subgroup(k.size, k.pin, k.control, k.lo, k.hi, REQ, &sg, &stages);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(std::string("vk caps: KEZ_VK_SUBGROUP=") + (k.size ? k.size : "") +
                           " refused: not a power of two up to 128; 32\n") != std::string::npos,
                  k.refused)
            << err;
        EXPECT_EQ(sg, k.sg) << (k.size ? k.size : "unset") << " " << k.lo << "-" << k.hi;
        EXPECT_EQ(stages, k.stages) << (k.size ? k.size : "unset") << " " << k.lo << "-" << k.hi;
    }
}

// The driver's shader cache goes beside the executable unless the variable is set; the process
// environment itself changes (the loader and the driver read it with getenv). The cache is off
// beforehand, so that the folder is named but not made beside the test programs.
TEST(VkPick, MesaShaderCacheBesideTheExecutable) {
    const auto body = [](const char* preset) {
        plat_setenv("MESA_SHADER_CACHE_DISABLE", "true");
        plat_setenv("MESA_SHADER_CACHE_DIR", preset);
        vk_mesa_cache_beside_exe();
        const char* v = getenv("MESA_SHADER_CACHE_DIR");
        const std::string want = preset ? preset : (bin_dir() / "mesa-cache").string();
        plat_exit(v && want == v ? 0 : 1);
    };
    EXPECT_EXIT(body(nullptr), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(body("/elsewhere/cache"), testing::ExitedWithCode(0), "");
}

// In a child: a tmpfs of size over dir, in a mount namespace of the process's own.
bool small_file_system(const fs::path& dir, const char* size = "size=2m") {
    fs::create_directories(dir);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, size) == 0;
}

// Mend: a disk that filled under the driver's cache (at start, or after it) ended the run with
// SIGBUS on the driver's cache thread, reading or writing its mapped index (exit 71, no picture).
// The cache is on only in a folder with a bound of its own: the root of a file system of its own,
// larger than the cache's limit (MESA_SHADER_CACHE_MAX_SIZE) and 64 MiB more, with 64 MiB of it free.
// Anywhere else it is off for the run (MESA_SHADER_CACHE_DISABLE) with a line naming the folder and
// why, which the device's bring-up logs; a decision already made is kept. The file systems of their own are tmpfs mounted in a mount
// namespace of the child's own, where one can be made.
TEST(VkPick, MesaShaderCacheOnlyWhereItsFolderHasABoundOfItsOwn) {
    const fs::path dir = own_temp_dir("kez-mesa-cache");
    fs::create_directories(dir);
    const fs::path file = dir / "a-file";
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::string cache;
        const char* mount;     // a tmpfs of this size over the cache folder (or its parent, for "small") first
        const char* max;       // MESA_SHADER_CACHE_MAX_SIZE, null for unset
        const char* disabled;  // preset MESA_SHADER_CACHE_DISABLE, null for none
        const char* want;      // MESA_SHADER_CACHE_DISABLE afterwards, null for unset
        std::string log;       // the line (a regular expression), "^$" for none
        int fill_mib = 0;      // a file of that size in the folder first
    };
    const std::string off = "\\[host\\] vk: the driver's shader cache is left off: its folder ";
    const std::string end = ", and a disk that filled under the cache's mapped index would end the run; the "
                            "program's pipeline cache keeps the built pipelines\n";
    const Case cases[] = {
        {"a shared disk", (dir / "cache").string(), nullptr, nullptr, nullptr, "true",
         off + ".*/cache shares its file system with other files" + end},
        {"a file in the way", (file / "cache").string(), nullptr, nullptr, nullptr, "true",
         off + ".*/a-file/cache cannot be made \\(Not a directory\\)" + end},
        {"its own, above the limit", (dir / "own").string(), "size=100m", "16M", nullptr, nullptr, "^$"},
        {"its own, under the default limit", (dir / "own").string(), "size=100m", nullptr, nullptr, "true",
         off + ".*/own is on a file system of 100 MiB, smaller than the cache's limit of 1024 MiB and 64 MiB" + end},
        {"its own, under the limit", (dir / "own").string(), "size=100m", "50M", nullptr, "true",
         off + ".*/own is on a file system of 100 MiB, smaller than the cache's limit of 50 MiB and 64 MiB" + end},
        {"its own, with little room left", (dir / "own").string(), "size=100m", "16M", nullptr, "true",
         off + ".*/own has [0-9.]+ MiB free, less than 64 MiB" + end, 60},
        {"decided already", (file / "cache").string(), nullptr, nullptr, "false", "false", "^$"},
    };
    const bool can_mount = [&] {
        const pid_t pid = fork();
        if (pid == 0) _exit(small_file_system(dir / "probe") ? 0 : 1);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mount && !can_mount) {
            printf("(%s: no mount namespace here, not run)\n", c.name);
            continue;
        }
        EXPECT_EXIT(
            {
                if (c.mount && !small_file_system(c.cache, c.mount)) plat_exit(2);
                if (c.fill_mib) {
                    std::ofstream f(c.cache + "/fill", std::ios::binary);
                    const std::string mib(1 << 20, 'x');
                    for (int i = 0; i < c.fill_mib; i++) f << mib;
                }
                plat_setenv("MESA_SHADER_CACHE_DIR", c.cache.c_str());
                plat_setenv("MESA_SHADER_CACHE_MAX_SIZE", c.max);
                plat_setenv("MESA_SHADER_CACHE_DISABLE", c.disabled);
                vk_mesa_cache_beside_exe();
                if (vk_mesa_cache_off()[0]) fprintf(stderr, "[host] %s\n", vk_mesa_cache_off());
                const char* v = getenv("MESA_SHADER_CACHE_DISABLE");
                const bool as_wanted = c.want ? v && strcmp(v, c.want) == 0 : !v;
                plat_exit(as_wanted && getenv("MESA_SHADER_CACHE_DIR") == c.cache ? 0 : 1);
            },
            testing::ExitedWithCode(0), c.log);
    }
    fs::remove_all(dir);
}

}  // namespace
