// The two text tables and the menu language's choice. The language cache belongs to the present
// thread, the only caller, so it takes no lock; the tables are constant. A text that names a file or
// a setting of the system has each system's wording (PLAT_NAME): the Windows program says Windows.
#include "ui/ui_text.h"

#include <cstring>

#include "base/cfg.h"
#include "platform/platform.h"

// English, in id order.
const char* const text_en[UI_TEXT_COUNT] = {
    "Window size",  // UI_MENU_WINDOW_SIZE
    // UI_MENU_WINDOW_SIZE_DESC
    "The window's size outside fullscreen, at most the size of the monitor or TV it is on. The game "
    "draws at its own resolution (Game resolution, which may be larger) and the picture is scaled to the "
    "window.",
    "Automatic",  // UI_MENU_GPU_AUTO
    "Graphics card",  // UI_MENU_GPU
    "The Vulkan device that draws the game.",  // UI_MENU_GPU_DESC
    "Automatic (the display's)",  // UI_MENU_OUTPUT_RES_AUTO
    "Game resolution",  // UI_MENU_OUTPUT_RES
    // UI_MENU_OUTPUT_RES_DESC
    "The size the game draws its picture and HUD in, as a console docked to a TV of that size. "
    "Automatic: 3840 x 2160 on a 4K display, else 2560 x 1440. Above 2560 x 1440 the game needs more "
    "video memory and GPU time.",
    "Game (80 %)",  // UI_MENU_RENDER_SCALE_GAME
    "3D render scale",  // UI_MENU_RENDER_SCALE
    // UI_MENU_RENDER_SCALE_DESC
    "The size the 3D scene is drawn at, as a share of the output resolution; the HUD always has the full "
    "size. The game's own choice docked is 80 %. Under 100 % DLSS (with DLAA on) or the game's FXAA "
    "scales the scene up. A DLSS mode other than DLAA sets this itself.",
    "English (US)",  // UI_MENU_LANGNAME_EN
    "English (UK)",  // UI_MENU_LANGNAME_EN_GB
    "Japanese",  // UI_MENU_LANGNAME_JA
    "French",  // UI_MENU_LANGNAME_FR
    "French (Canada)",  // UI_MENU_LANGNAME_FR_CA
    "German",  // UI_MENU_LANGNAME_DE
    "Italian",  // UI_MENU_LANGNAME_IT
    "Spanish (Spain)",  // UI_MENU_LANGNAME_ES
    "Spanish (Latin America)",  // UI_MENU_LANGNAME_ES_419
    "Portuguese (Brazil)",  // UI_MENU_LANGNAME_PT_BR
    "Dutch",  // UI_MENU_LANGNAME_NL
    "Korean",  // UI_MENU_LANGNAME_KO
    "Chinese (Simplified)",  // UI_MENU_LANGNAME_ZH_HANS
    "Chinese (Traditional)",  // UI_MENU_LANGNAME_ZH_HANT
    PLAT_NAME("Windows' language", "System language"),  // UI_MENU_GAME_LANG_AUTO
    "Game language",  // UI_MENU_GAME_LANG
    // UI_MENU_GAME_LANG_DESC
    "The language the game shows. A language the game lacks falls back to another one.",
    "Game's own",  // UI_MENU_COLOR_DEFAULT
    "Vivid (OLED)",  // UI_MENU_COLOR_VIVID
    "Clarity",  // UI_MENU_COLOR_CLARITY
    "Custom",  // UI_MENU_COLOR_CUSTOM
    "Colour",  // UI_MENU_COLOR
    "Colour profile",  // UI_MENU_COLOR_PRESET
    // UI_MENU_COLOR_PRESET_DESC
    "Sets the four values below. Vivid: more contrast and saturation, shadows opened a little (made for "
    "OLED screens). Clarity: a little more contrast, saturation and brightness. Moving a value makes the "
    "profile Custom. The HUD changes with the picture; this menu does not.",
    "Brightness",  // UI_MENU_COLOR_BRIGHTNESS
    "Added to every colour; 0 leaves it.",  // UI_MENU_COLOR_BRIGHTNESS_DESC
    "Contrast",  // UI_MENU_COLOR_CONTRAST
    // UI_MENU_COLOR_CONTRAST_DESC
    "Spreads colours away from mid-grey (above 100 %) or towards it; 100 % leaves them.",
    "Saturation",  // UI_MENU_COLOR_SATURATION
    "Colour strength against grey; 100 % leaves it.",  // UI_MENU_COLOR_SATURATION_DESC
    "Gamma",  // UI_MENU_COLOR_GAMMA
    // UI_MENU_COLOR_GAMMA_DESC
    "Below 1 brightens dark and middle tones, above 1 darkens them; 1 leaves them.",
    "Fullscreen",  // UI_MENU_FULLSCREEN
    "Fills the screen with the game; F11 toggles it.",  // UI_MENU_FULLSCREEN_DESC
    "Window mode",  // UI_MENU_WINDOW_MODE
    "Windowed",  // UI_MENU_WINDOW_MODE_WINDOWED
    "Borderless",  // UI_MENU_WINDOW_MODE_BORDERLESS
    "Fullscreen",  // UI_MENU_WINDOW_MODE_FULLSCREEN
    // UI_MENU_WINDOW_MODE_DESC
    "Windowed, borderless fullscreen, or topmost fullscreen; F11 toggles fullscreen.",
    "Mailbox",  // UI_MENU_PRESENT_MAILBOX
    "VSync",  // UI_MENU_PRESENT_VSYNC
    "Immediate",  // UI_MENU_PRESENT_IMMEDIATE
    "Presentation",  // UI_MENU_PRESENT
    "How finished frames reach the screen.",  // UI_MENU_PRESENT_DESC
    "Frame rate limit",  // UI_MENU_FPS_LIMIT
    // UI_MENU_FPS_LIMIT_DESC
    "Target frames per second (30 to 240, the display's refresh rate, or unlimited).",
    "Display",  // UI_MENU_FPS_DISPLAY
    "Unlimited",  // UI_MENU_FPS_UNLIMITED
    "Dynamic FPS",  // UI_MENU_DYNAMIC_FPS
    // UI_MENU_DYNAMIC_FPS_DESC
    "Keeps gameplay at 60 Hz real-time speed when rendering below 60 FPS (prevents slow motion).",
    "Frame generation",  // UI_MENU_FRAMEGEN
    // UI_MENU_FRAMEGEN_DESC
    "Synthesizes intermediate frames by optical flow so 60 FPS gameplay looks 120+ FPS without speeding "
    "up the game.",
    "Auto",  // UI_MENU_FRAMEGEN_AUTO
    "Target frame rate",  // UI_MENU_FRAMEGEN_TARGET
    "Enable Frame Generation first",  // UI_MENU_FRAMEGEN_FIRST
    "Off",  // UI_MENU_PERF_OFF
    "FPS",  // UI_MENU_PERF_FPS
    "Full",  // UI_MENU_PERF_FULL
    "Performance overlay",  // UI_MENU_PERF_OVERLAY
    // UI_MENU_PERF_OVERLAY_DESC
    "The frame rate in the top right corner. Full adds frame times with a graph, CPU, GPU and memory "
    "load, temperatures and the render thread's waits.",
    "Frame rate in the background",  // UI_MENU_BACKGROUND_FPS
    // UI_MENU_BACKGROUND_FPS_DESC
    "Frames per second while the window has no focus and no controller is in use, to save power. The "
    "game runs slower meanwhile.",
    "Picture",  // UI_MENU_GRAPHICS
    "AMD FSR 1",  // UI_MENU_UPSCALER_FSR
    "Bilinear",  // UI_MENU_UPSCALER_BILINEAR
    "Scaling to the window",  // UI_MENU_UPSCALER
    // UI_MENU_UPSCALER_DESC
    "How the picture is scaled when the window is larger than the game resolution. FSR keeps edges and "
    "detail sharper than bilinear.",
    "FSR sharpness",  // UI_MENU_SHARPNESS
    "Sharpening after FSR scaling; 0 turns it off.",  // UI_MENU_SHARPNESS_DESC
    "Black bars",  // UI_MENU_ASPECT_FIT
    "Stretch",  // UI_MENU_ASPECT_STRETCH
    "Picture shape",  // UI_MENU_ASPECT
    // UI_MENU_ASPECT_DESC
    "When the window's shape differs from the game resolution's (a 16:9 picture on a 21:9 screen): keep "
    "the picture's shape with black bars, or stretch it over the window.",
    "Game",  // UI_MENU_ANISO_GAME
    "Texture filtering",  // UI_MENU_ANISO
    // UI_MENU_ANISO_DESC
    "Anisotropic filtering of surface textures: ground, roads and walls seen at a shallow angle stay "
    "sharp into the distance instead of blurring. Game: the level the game asks for, as on the Switch.",
    "Grass blades",  // UI_MENU_TESS
    "The blades of the grass courts, drawn by tessellation. Off, the courts are flat.",  // UI_MENU_TESS_DESC
    "Graphics preset",  // UI_MENU_GRAPHICS_PRESET
    // UI_MENU_GRAPHICS_PRESET_DESC
    "Applies a preset across render scale, filtering, grass tessellation, AA and shadows (output "
    "resolution stays independent). Low targets weaker PCs; changing any linked option switches to "
    "Custom.",
    "Low (Weak PC)",  // UI_MENU_GPRESET_LOW
    "Balanced",  // UI_MENU_GPRESET_BALANCED
    "High",  // UI_MENU_GPRESET_HIGH
    "Ultra",  // UI_MENU_GPRESET_ULTRA
    "Custom",  // UI_MENU_GPRESET_CUSTOM
    "Shadow resolution",  // UI_MENU_SHADOW_SCALE
    // UI_MENU_SHADOW_SCALE_DESC
    "Multiplies the game's shadow map resolution (1x = Switch default, 2x-4x = sharper shadows at higher "
    "GPU cost).",
    "SMAA",  // UI_MENU_SMAA
    // UI_MENU_SMAA_DESC
    "Morphological anti-aliasing (SMAA 1x) on the finished picture: smooths edges on any GPU (useful "
    "when NVIDIA DLAA is unavailable).",
    "Low",  // UI_MENU_SMAA_LOW
    "Medium",  // UI_MENU_SMAA_MEDIUM
    "High",  // UI_MENU_SMAA_HIGH
    "Ultrawide aspect (Experimental)",  // UI_MENU_ULTRAWIDE
    // UI_MENU_ULTRAWIDE_DESC
    "Experimental: expands the 3D court horizontally for 21:9 or 32:9 monitors. 2D menus may stretch, "
    "match HUD stays in the 16:9 area, and the announcer portrait may be hidden.",
    "Ultrawide HUD",  // UI_MENU_HUD_POSITION
    "Edges",  // UI_MENU_HUD_POSITION_EDGES
    "Centered",  // UI_MENU_HUD_POSITION_CENTERED
    // UI_MENU_HUD_POSITION_DESC
    "Places HUD elements at the ultrawide edges or centered in the 16:9 safe area.",
    "Camera FOV",  // UI_MENU_FOV
    "Scales the 3D camera field of view (70 % to 140 %, 100 % = game default).",  // UI_MENU_FOV_DESC
    "NVIDIA DLSS / DLAA",  // UI_MENU_DLAA
    // UI_MENU_DLAA_DESC
    "NVIDIA DLSS on RTX GPUs, with "
    PLAT_NAME("nvngx_dlss.dll beside kez-vantor.exe", "libnvidia-ngx-dlss.so beside kez-vantor")
    ": anti-aliasing from the game's "
    "motion, sharper and steadier than FXAA. The DLSS mode below picks the scene size.",
    "DLAA (native)",  // UI_MENU_DLSS_DLAA
    "Quality",  // UI_MENU_DLSS_QUALITY
    "Balanced",  // UI_MENU_DLSS_BALANCED
    "Performance",  // UI_MENU_DLSS_PERFORMANCE
    "Ultra Performance",  // UI_MENU_DLSS_ULTRA
    "DLSS mode",  // UI_MENU_DLSS
    // UI_MENU_DLSS_DESC
    "With DLAA on. DLAA: the scene at the render resolution, anti-aliased. Quality, Balanced, "
    "Performance and Ultra Performance draw the scene at 67, 58, 50 and 33 % of the output and DLSS "
    "scales it up, for more frame rate.",
    "Automatic",  // UI_MENU_DLSS_PRESET_DEFAULT
    "K (sharpest)",  // UI_MENU_DLSS_PRESET_K
    "J (less ghosting)",  // UI_MENU_DLSS_PRESET_J
    "DLSS model",  // UI_MENU_DLSS_PRESET
    // UI_MENU_DLSS_PRESET_DESC
    "Which DLSS model runs. Automatic follows NVIDIA's advice per mode: K for DLAA, Quality and "
    "Balanced, M for Performance, L for Ultra Performance. J: slightly less ghosting behind moving "
    "characters, a little more flicker. K: the sharpest model in every mode. Applies at once.",
    "Game anti-aliasing (FXAA)",  // UI_MENU_FXAA
    "The game's own anti-aliasing, while DLAA is off. Off: the picture as drawn.",  // UI_MENU_FXAA_DESC
    "HDR",  // UI_MENU_HDR_GROUP
    "HDR output",  // UI_MENU_HDR
    // UI_MENU_HDR_DESC
    "HDR10 output on an HDR display ("
    PLAT_NAME("Windows: Use HDR on", "the display's HDR mode on")
    "). The scene's highlights come from the game's "
    "own light; the HUD stays at its own white.",
    "Peak brightness",  // UI_MENU_HDR_PEAK
    "Your display's peak in nits; the brightest highlights stop there.",  // UI_MENU_HDR_PEAK_DESC
    "Game brightness",  // UI_MENU_HDR_GAME
    // UI_MENU_HDR_GAME_DESC
    "Nits of the picture's white (paper white). 203 is the HDR reference; raise it in a bright room.",
    "HUD and menu brightness",  // UI_MENU_HDR_UI
    "Nits of the HUD's and this menu's white.",  // UI_MENU_HDR_UI_DESC
    "Frame queue",  // UI_MENU_FRAME_QUEUE
    // UI_MENU_FRAME_QUEUE_DESC
    "The game starts a frame while the previous one waits for its turn on screen: far fewer dropped "
    "frames at the limit, up to one frame more input delay. Applies at once.",
    "Docked",  // UI_MENU_MODE_DOCKED
    "Handheld",  // UI_MENU_MODE_HANDHELD
    "Console mode",  // UI_MENU_OPERATION_MODE
    "Whether the game thinks it runs docked or handheld.",  // UI_MENU_OPERATION_MODE_DESC
    "Keep running out of focus",  // UI_MENU_ASSUME_FOCUS
    // UI_MENU_ASSUME_FOCUS_DESC
    "On (the default), the game keeps running while you are in another window, and the keyboard stays "
    "quiet until the window is in front again. Off, it pauses when its window loses focus, as on the "
    "Switch when Home is pressed; a load interrupted that way can stop for good.",
    "Volume",  // UI_MENU_VOLUME
    "Master volume of the game.",  // UI_MENU_VOLUME_DESC
    "Automatic",  // UI_MENU_CHANNELS_AUTO
    "Stereo",  // UI_MENU_CHANNELS_STEREO
    "5.1 surround",  // UI_MENU_CHANNELS_51
    "Speakers",  // UI_MENU_AUDIO_CHANNELS
    // UI_MENU_AUDIO_CHANNELS_DESC
    "Stereo or 5.1 surround output. Automatic follows the "
    PLAT_NAME("Windows", "system's")
    " speaker setup of the output device. "
    "Applies after a restart.",
    "By the labels",  // UI_MENU_PAD_LAYOUT_AUTO
    "By position (Nintendo)",  // UI_MENU_PAD_LAYOUT_POSITIONAL
    "Button layout",  // UI_MENU_PAD_LAYOUT
    // UI_MENU_PAD_LAYOUT_DESC
    "By the labels: the button marked A is A. By position: the right face button is A, as on a Switch.",
    "Button icons",  // UI_MENU_BUTTON_ICONS
    // UI_MENU_BUTTON_ICONS_DESC
    "On-screen button prompts: Automatic follows the last device used (Nintendo, Xbox, PlayStation or "
    "Keyboard).",
    "Automatic",  // UI_MENU_BUTTON_ICONS_AUTO
    "Nintendo",  // UI_MENU_BUTTON_ICONS_NINTENDO
    "Xbox",  // UI_MENU_BUTTON_ICONS_XBOX
    "PlayStation",  // UI_MENU_BUTTON_ICONS_PS
    "Keyboard",  // UI_MENU_BUTTON_ICONS_KB
    "Motion controls",  // UI_MENU_MOTION
    "The controller's gyroscope and accelerometer feed the game's motion controls.",  // UI_MENU_MOTION_DESC
    "Vibration strength",  // UI_MENU_RUMBLE_STRENGTH
    "How strong the controller vibrates.",  // UI_MENU_RUMBLE_STRENGTH_DESC
    "Vibration curve",  // UI_MENU_RUMBLE_CURVE
    "Lower values make weak vibration stronger.",  // UI_MENU_RUMBLE_CURVE_DESC
    "Analog sticks",  // UI_MENU_GROUP_STICKS
    "Stick dead zone",  // UI_MENU_STICK_DEADZONE
    "How far a stick moves before the game sees it, in % of its travel.",  // UI_MENU_STICK_DEADZONE_DESC
    PLAT_NAME("Automatic (from Windows)", "Automatic (from the system)"),  // UI_MENU_MENU_LANG_AUTO
    "Menu language",  // UI_MENU_MENU_LANG
    // UI_MENU_MENU_LANG_DESC
    "The language of this menu. Automatic follows "
    PLAT_NAME("Windows", "the system")
    ": Portuguese on a Portuguese system, else "
    "English.",
    "Off",  // UI_MENU_OFF
    "On",  // UI_MENU_ON
    "did not work",  // UI_MENU_ACTION_FAILED
    // UI_MENU_ADV_WARNING
    "These settings are for testing and troubleshooting. Change them only when you know why.",
    "Scheduling",  // UI_MENU_GROUP_SCHED
    "Off",  // UI_MENU_PREEMPT_OFF
    "On",  // UI_MENU_PREEMPT_ON
    "Inheritance only",  // UI_MENU_PREEMPT_INHERIT
    "Virtual core preemption",  // UI_MENU_ASYNC_PREEMPT
    "Lets a game thread interrupt another one on the same virtual core.",  // UI_MENU_ASYNC_PREEMPT_DESC
    "GPU frame prep on its own thread",  // UI_MENU_REPLAY_ASYNC
    // UI_MENU_REPLAY_ASYNC_DESC
    "Prepares frames for the GPU on a separate thread instead of the game thread. Adds up to one frame "
    "of latency.",
    PLAT_NAME("1 ms Windows timer", "1 ms system timer"),  // UI_MENU_TIMER_1MS
    "Raises the system timer resolution to 1 ms for steadier frame pacing.",  // UI_MENU_TIMER_1MS_DESC
    "Shaders and pipelines",  // UI_MENU_GROUP_SHADERS
    "Strict",  // UI_MENU_PIPE_SKIP_STRICT
    "Any",  // UI_MENU_PIPE_SKIP_ANY
    "Fullscreen passes",  // UI_MENU_PIPE_SKIP_FULLSCREEN
    "Draws skipped while a pipeline builds",  // UI_MENU_PIPE_SKIP
    "Which draws are dropped instead of waiting for their pipeline.",  // UI_MENU_PIPE_SKIP_DESC
    "Pipeline prebuild",  // UI_MENU_PIPE_PREBUILD
    // UI_MENU_PIPE_PREBUILD_DESC
    "Builds the pipelines earlier sessions used while the game starts: a longer start, fewer stutters "
    "when something appears for the first time in a session.",
    "Graphics pipeline library",  // UI_MENU_GPL
    // UI_MENU_GPL_DESC
    "Uses the Vulkan pipeline library extension; turn off if your driver misbehaves with it.",
    "Textures and memory",  // UI_MENU_GROUP_TEXMEM
    "Automatic",  // UI_MENU_ASTC_AUTO
    "GPU shader",  // UI_MENU_ASTC_GPU
    "Native",  // UI_MENU_ASTC_NATIVE
    "CPU",  // UI_MENU_ASTC_CPU
    "ASTC texture decoding",  // UI_MENU_ASTC
    "Where compressed ASTC textures are decoded.",  // UI_MENU_ASTC_DESC
    "Automatic",  // UI_MENU_MEMORY_AUTO
    "Import",  // UI_MENU_MEMORY_IMPORT
    "Mirror",  // UI_MENU_MEMORY_MIRROR
    "Verify",  // UI_MENU_MEMORY_VERIFY
    "GPU memory mode",  // UI_MENU_MEMORY
    "How game memory is shared with the GPU.",  // UI_MENU_MEMORY_DESC
    "Texture aliasing",  // UI_MENU_TEX_ALIAS
    // UI_MENU_TEX_ALIAS_DESC
    "A new texture created over a live texture's memory starts with that content instead of empty.",
    "Texture memory limit",  // UI_MENU_TEX_VRAM_PRESSURE
    // UI_MENU_TEX_VRAM_PRESSURE_DESC
    "Percent of video memory above which textures the game released are dropped (they come back from "
    "storage when used again). 0 keeps them.",
    "Automatic",  // UI_MENU_AUTO
    "Compress ASTC to BC3",  // UI_MENU_ASTC_BC
    // UI_MENU_ASTC_BC_DESC
    "With the GPU decoder: re-encodes decoded ASTC textures to BC3, a quarter of the video memory. "
    "Textures look slightly blockier. Auto: on for GPUs with 4 GB of video memory or less.",
    "Render fixes",  // UI_MENU_GROUP_FIXES
    "Constant buffer fix",  // UI_MENU_FIX_C0
    // UI_MENU_FIX_C0_DESC
    "Fills the driver-reserved constant bank c0 (storage sizes, dispatch size, point size, base "
    "instance) instead of reading zeros.",
    "Zero new GPU memory",  // UI_MENU_FIX_ZERO
    "New GPU memory pools start zero-filled, as Switch memory does.",  // UI_MENU_FIX_ZERO_DESC
    "Skip repeated binds",  // UI_MENU_BIND_SKIP
    "Optimisation: skips bindings that did not change.",  // UI_MENU_BIND_SKIP_DESC
    "Shader memo",  // UI_MENU_SHADER_MEMO
    "Optimisation: remembers shader lookups.",  // UI_MENU_SHADER_MEMO_DESC
    "Pipeline memo",  // UI_MENU_PIPE_MEMO
    "Optimisation: reuses the previous draw's pipeline when its state repeats.",  // UI_MENU_PIPE_MEMO_DESC
    "Texture binding memo",  // UI_MENU_TEX_MEMO
    "Optimisation: remembers texture descriptors between draws.",  // UI_MENU_TEX_MEMO_DESC
    "Descriptor templates",  // UI_MENU_DESC_TEMPLATE
    "Optimisation: updates descriptors in bulk.",  // UI_MENU_DESC_TEMPLATE_DESC
    "Skip repeated push constants",  // UI_MENU_PUSH_SKIP
    "Optimisation: skips push constants that did not change.",  // UI_MENU_PUSH_SKIP_DESC
    "Early GPU submission",  // UI_MENU_SPLIT_DRAWS
    // UI_MENU_SPLIT_DRAWS_DESC
    "Submits GPU work in parts every N draws between passes so the GPU starts earlier; 0 turns it off.",
    "Vulkan",  // UI_MENU_GROUP_VULKAN
    "The validation layer is not installed.",  // UI_MENU_VK_VALIDATION_MISSING
    "Validation layer",  // UI_MENU_VK_VALIDATION
    "Checks every Vulkan call and slows the game down a lot.",  // UI_MENU_VK_VALIDATION_DESC
    "Dynamic vertex state",  // UI_MENU_VK_DYN_VERTEX
    "Forces dynamic vertex input on or off; the default depends on the GPU.",  // UI_MENU_VK_DYN_VERTEX_DESC
    "Dynamic alpha to coverage",  // UI_MENU_VK_DYN_A2C
    // UI_MENU_VK_DYN_A2C_DESC
    "Forces dynamic alpha to coverage on or off. Default: off on AMD's driver for RDNA 2 and older, "
    "which draws characters black with it, on elsewhere.",
    "Pin subgroup size",  // UI_MENU_VK_SUBGROUP_PIN
    "Fixes the shader subgroup size.",  // UI_MENU_VK_SUBGROUP_PIN_DESC
    "Diagnostics",  // UI_MENU_GROUP_DIAG
    "Performance log",  // UI_MENU_TRACE
    "Writes frame timings to kez.log every 600 frames.",  // UI_MENU_TRACE_DESC
    "Open log folder",  // UI_MENU_OPEN_LOG
    "Opens the folder of kez.log, the log of this run, for a bug report.",  // UI_MENU_OPEN_LOG_DESC
    "Copy system info",  // UI_MENU_COPY_INFO
    // UI_MENU_COPY_INFO_DESC
    "Copies the version, the GPU and every setting that has a value to the clipboard, for a bug report.",
    "Copied",  // UI_MENU_COPY_INFO_DONE
    "Reset all settings to defaults",  // UI_MENU_RESET
    "Applies to every tab.",  // UI_MENU_RESET_DESC
    "Reset every setting to its default?",  // UI_MENU_RESET_CONFIRM
    "Reset",  // UI_MENU_RESET_YES
    "Cancel",  // UI_MENU_RESET_NO
    // UI_MENU_RESTART_CONFIRM
    "Restart the game now? The settings and the game's saves are written first, as when quitting; progress since "
    "the game last saved is not kept.",
    "could not save settings",  // UI_MENU_SAVE_FAILED
    "Restart",  // UI_MENU_RESTART_YES
    "Screen",  // UI_MENU_TAB_SCREEN
    "Graphics",  // UI_MENU_TAB_GRAPHICS
    "Game",  // UI_MENU_TAB_GAME
    "Sound",  // UI_MENU_TAB_SOUND
    "Controls",  // UI_MENU_TAB_CONTROLS
    "Multiplayer",  // UI_MENU_TAB_MULTIPLAYER
    "Cheats",  // UI_MENU_TAB_CHEATS
    "Menu",  // UI_MENU_TAB_MENU
    "Advanced",  // UI_MENU_TAB_ADVANCED
    "KEZ Vantor settings",  // UI_MENU_TITLE
    "KEZ Vantor %s, game %s",  // UI_MENU_VERSION
    "Some changes take effect after a restart.",  // UI_MENU_RESTART_PENDING
    "New update available: %s — Press F1 for details",  // UI_MENU_UPDATE_TOAST
    "Update available: %s (current: %s)",  // UI_MENU_UPDATE_REMINDER
    "Download Update",  // UI_MENU_UPDATE_DOWNLOAD
    "Update Now",  // UI_MENU_UPDATE_NOW
    "Downloading... %.1f / %.1f MB",  // UI_MENU_UPDATE_DOWNLOADING
    "Starting updater...",  // UI_MENU_UPDATE_APPLYING
    "Open GitHub",  // UI_MENU_UPDATE_BROWSER
    "Player %d connected",  // UI_MENU_PLAYER_CONNECTED
    "Player %d disconnected",  // UI_MENU_PLAYER_DISCONNECTED
    "Continue",  // UI_MENU_CONTINUE
    "Quit game",  // UI_MENU_QUIT
    "Restart now",  // UI_MENU_RESTART
    "%.0f fps",  // UI_PERF_LINE_FPS
    "%.1f ms",  // UI_MENU_OV_FRAME_MS
    "game %.0f%%",  // UI_MENU_OV_GAME_PCT
    "max %.1f ms",  // UI_MENU_OV_MAX_MS
    "FPS",  // UI_MENU_OV_FPS_LABEL
    "Frame",  // UI_MENU_OV_FRAME_LABEL
    "%.0f",  // UI_MENU_OV_FMT_FPS
    "1%% low %.0f",  // UI_MENU_OV_LOW1
    "0.1%% low %.0f",  // UI_MENU_OV_LOW01
    "GPU",  // UI_MENU_OV_GPU
    "CPU",  // UI_MENU_OV_CPU
    "RAM",  // UI_MENU_OV_RAM
    "VRAM",  // UI_MENU_OV_VRAM
    "-",  // UI_MENU_OV_NONE
    "GPU frame prep",  // UI_MENU_OV_REPLAY
    "GPU busy per frame",  // UI_MENU_OV_GPU_TIME
    "Pipeline waits",  // UI_MENU_OV_PIPE_WAIT
    "Shader waits",  // UI_MENU_OV_SHADER_WAIT
    "Texture uploads",  // UI_MENU_OV_TEX_UPLOADS
    "%.0f%%",  // UI_MENU_OV_FMT_PCT
    "%.0f °C",  // UI_MENU_OV_FMT_TEMP
    "%.0f W",  // UI_MENU_OV_FMT_POWER
    "%.0f MHz",  // UI_MENU_OV_FMT_MHZ
    "%.1f GB",  // UI_MENU_OV_FMT_GB
    "/ %.1f GB",  // UI_MENU_OV_FMT_GB_OF
    "game %.1f GB",  // UI_MENU_OV_GAME_GB
    "%.2f ms",  // UI_MENU_OV_FMT_MS
    "%.1f per frame",  // UI_MENU_OV_PER_FRAME
    "%.0f FPS",  // UI_MENU_OV_FPS
    "Window",  // UI_MENU_OV_WINDOW
    "Game image",  // UI_MENU_OV_OUTPUT
    "3D scene",  // UI_MENU_OV_SCENE
    "Scaling",  // UI_MENU_OV_SCALING
    "Frame limit",  // UI_MENU_OV_LIMIT
    "Presentation",  // UI_MENU_OV_PRESENT
    "%ux%u",  // UI_MENU_OV_FMT_SIZE
    "%ux%u, %.0f%%",  // UI_MENU_OV_FMT_SCENE
    "AMD FSR 1, sharpness %d%%",  // UI_MENU_OV_FMT_FSR
    "none (1:1)",  // UI_MENU_OV_SCALE_NONE
    "bilinear",  // UI_MENU_OV_SCALE_BILINEAR
    "area filter (shrinks the picture)",  // UI_MENU_OV_SCALE_AREA
    "No effect on HDR output: this adjustment is for SDR pictures.",  // UI_MENU_COLOR_HDR_NOTE
    "set by environment variable",  // UI_MENU_SET_BY_ENV
    "after restart",  // UI_MENU_AFTER_RESTART
    "default",  // UI_MENU_DEFAULT_MARK
    "General",  // UI_MENU_GENERAL
    "Controller",  // UI_MENU_CONTROLLER
    "Keyboard",  // UI_MENU_KEYBOARD
    "Button mapping",  // UI_BINDS_GROUP_BUTTONS
    "Left stick",  // UI_BINDS_GROUP_MOVE
    "Right stick",  // UI_BINDS_GROUP_CAMERA
    "Select a button and press the new gamepad button to bind. Delete/Y clears.",  // UI_BINDS_HELP_PAD
    "Select a slot and press the new key to bind. Delete/Backspace clears.",  // UI_BINDS_HELP_KEYS
    "Primary",  // UI_BINDS_COL_KEY1
    "Secondary",  // UI_BINDS_COL_KEY2
    "Press a key for %s...",  // UI_BINDS_PRESS_KEY
    "Press a gamepad button for %s...",  // UI_BINDS_PRESS_PAD
    "Esc to cancel (%d s)",  // UI_BINDS_CANCEL_HINT
    "Moved %s from %s.",  // UI_BINDS_TAKEN
    "Swapped %s with %s.",  // UI_BINDS_SWAPPED
    "Reset button bindings",  // UI_BINDS_RESET
    "Restores all keyboard and gamepad bindings to their defaults.",  // UI_BINDS_RESET_DESC
    "A",  // UI_BIND_A
    "B",  // UI_BIND_B
    "X",  // UI_BIND_X
    "Y",  // UI_BIND_Y
    "L Stick Click",  // UI_BIND_LCLICK
    "R Stick Click",  // UI_BIND_RCLICK
    "L",  // UI_BIND_L
    "R",  // UI_BIND_R
    "ZL",  // UI_BIND_ZL
    "ZR",  // UI_BIND_ZR
    "+ (Plus)",  // UI_BIND_PLUS
    "- (Minus)",  // UI_BIND_MINUS
    "D-Pad Left",  // UI_BIND_LEFT
    "D-Pad Up",  // UI_BIND_UP
    "D-Pad Right",  // UI_BIND_RIGHT
    "D-Pad Down",  // UI_BIND_DOWN
    "Left Stick Left",  // UI_BIND_LSTICK_LEFT
    "Left Stick Up",  // UI_BIND_LSTICK_UP
    "Left Stick Right",  // UI_BIND_LSTICK_RIGHT
    "Left Stick Down",  // UI_BIND_LSTICK_DOWN
    "Right Stick Left",  // UI_BIND_RSTICK_LEFT
    "Right Stick Up",  // UI_BIND_RSTICK_UP
    "Right Stick Right",  // UI_BIND_RSTICK_RIGHT
    "Right Stick Down",  // UI_BIND_RSTICK_DOWN
    "Shake (Motion Swing)",  // UI_BIND_SHAKE
    "Input mapped to this Nintendo Switch button.",  // UI_BIND_DESC_BTN
    "Keyboard key mapped to this left-stick direction.",  // UI_BIND_DESC_MOVE
    "Keyboard key mapped to this right-stick direction.",  // UI_BIND_DESC_CAMERA
    "Key that simulates shaking the controller for motion swings.",  // UI_BIND_DESC_SHAKE
    "Space",  // UI_KEY_SPACE
    "Tab",  // UI_KEY_TAB
    "L Shift",  // UI_KEY_LSHIFT
    "L Ctrl",  // UI_KEY_LCTRL
    "Up",  // UI_KEY_UP
    "Down",  // UI_KEY_DOWN
    "Left",  // UI_KEY_LEFT
    "Right",  // UI_KEY_RIGHT
    "Mouse L",  // UI_KEY_MOUSE_L
    "Mouse R",  // UI_KEY_MOUSE_R
    "Mouse M",  // UI_KEY_MOUSE_M
    "Mouse X1",  // UI_KEY_MOUSE_X1
    "Mouse X2",  // UI_KEY_MOUSE_X2
    "Enter",  // UI_KEY_ENTER
    "Backspace",  // UI_KEY_BACKSPACE
    "R Shift",  // UI_KEY_RSHIFT
    "R Ctrl",  // UI_KEY_RCTRL
    "L Alt",  // UI_KEY_LALT
    "Caps Lock",  // UI_KEY_CAPSLOCK
    "Insert",  // UI_KEY_INSERT
    "Delete",  // UI_KEY_DELETE
    "Home",  // UI_KEY_HOME
    "End",  // UI_KEY_END
    "Page Up",  // UI_KEY_PAGEUP
    "Page Down",  // UI_KEY_PAGEDOWN
    "Num %s",  // UI_KEY_NUM_FMT
    "South",  // UI_PAD_SOUTH
    "East",  // UI_PAD_EAST
    "West",  // UI_PAD_WEST
    "North",  // UI_PAD_NORTH
    "L3",  // UI_PAD_LSTICK
    "R3",  // UI_PAD_RSTICK
    "L / LB",  // UI_PAD_L
    "R / RB",  // UI_PAD_R
    "Start / +",  // UI_PAD_START
    "Back / -",  // UI_PAD_BACK
    "D-Pad Left",  // UI_PAD_DPAD_LEFT
    "D-Pad Up",  // UI_PAD_DPAD_UP
    "D-Pad Right",  // UI_PAD_DPAD_RIGHT
    "D-Pad Down",  // UI_PAD_DPAD_DOWN
    "ZL / LT",  // UI_PAD_ZL
    "ZR / RT",  // UI_PAD_ZR
    "L Paddle 1",  // UI_PAD_LPADDLE1
    "R Paddle 1",  // UI_PAD_RPADDLE1
    "L Paddle 2",  // UI_PAD_LPADDLE2
    "R Paddle 2",  // UI_PAD_RPADDLE2
    "Cross",  // UI_PAD_CROSS
    "Circle",  // UI_PAD_CIRCLE
    "Square",  // UI_PAD_SQUARE
    "Triangle",  // UI_PAD_TRIANGLE
    "Parallel replay threads",  // UI_MENU_REPLAY_THREADS
    // UI_MENU_REPLAY_THREADS_DESC
    "Records large render passes (>=256 draws) across multiple threads in secondary command buffers. "
    "Automatic uses 6 threads on 12+ CPUs, 4 on 8+ CPUs (off on AMD).",
    "VRAM headroom pre-allocation",  // UI_MENU_VRAM_HEADROOM
    // UI_MENU_VRAM_HEADROOM_DESC
    "Pre-allocates 256 MiB VMA blocks on a background thread to prevent allocation stutters, backing off "
    "above 85% VRAM budget.",
    "Lazy guest heap commit",  // UI_MENU_HEAP_LAZY
    // UI_MENU_HEAP_LAZY_DESC
    "Commits guest heap memory on demand in 64 KiB pages"
    PLAT_NAME(" on Windows", "")
    ", reducing RAM commit on 16 GB "
    "systems.",
    "Sparse mirror write-back",  // UI_MENU_SPARSE_MIRROR
    // UI_MENU_SPARSE_MIRROR_DESC
    "Batches small GPU-to-CPU write-back ranges into one compute dispatch per pool (automatic on NVIDIA).",
    "Fragment shader NaN guard",  // UI_MENU_NAN_GUARD
    // UI_MENU_NAN_GUARD_DESC
    "Replaces NaN fragment color outputs with 0 (Zero) or a debug color (Mark) to prevent bloom "
    "artifacts.",
    "Zero",  // UI_MENU_NAN_ZERO
    "Mark (debug)",  // UI_MENU_NAN_MARK
    "Multiplayer",  // UI_MENU_MP_INPUT
    // UI_MENU_MP_INPUT_DESC
    "Assigns separate input devices (Keyboard or detected controllers) to Players 1-4.",
    "Player 1 input",  // UI_MENU_MP_P1
    "Player 2 input",  // UI_MENU_MP_P2
    "Player 3 input",  // UI_MENU_MP_P3
    "Player 4 input",  // UI_MENU_MP_P4
    "Input device assigned to this player (Keyboard or a connected controller).",  // UI_MENU_MP_PLAYER_DESC
    "Auto (Pad 1 + Keyboard)",  // UI_MENU_MP_AUTO
    "None",  // UI_MENU_MP_NONE
    "Keyboard",  // UI_MENU_MP_KEYBOARD
    // UI_MENU_CHEATS_NOTE
    "Unlocks content in memory for instant multiplayer/free-play access. Turning a cheat off restores "
    "your save state unless the game saves while active.",
    "Unlock Everything",  // UI_MENU_CHEATS_UNLOCK_ALL_BTN
    "Disable All",  // UI_MENU_CHEATS_DISABLE_ALL_BTN
    "Unlock All Characters",  // UI_MENU_CHEAT_CHARS
    "Makes the full character roster selectable immediately.",  // UI_MENU_CHEAT_CHARS_DESC
    "Unlock All Costumes & Colors",  // UI_MENU_CHEAT_COSTUMES
    // UI_MENU_CHEAT_COSTUMES_DESC
    "Unlocks alternate outfits and color variants on the character select screen.",
    "Unlock All Rackets",  // UI_MENU_CHEAT_RACKETS
    "Makes every Surge Racket selectable immediately.",  // UI_MENU_CHEAT_RACKETS_DESC
    "Unlock All Courts",  // UI_MENU_CHEAT_COURTS
    "Makes every stadium and special court selectable immediately.",  // UI_MENU_CHEAT_COURTS_DESC
    "Unlock All Cups & Modes",  // UI_MENU_CHEAT_MODES
    "Unlocks all Tournament cups and mode progression gates.",  // UI_MENU_CHEAT_MODES_DESC
    "Settings",  // UI_MENU_GAME_SETTINGS
    "Save Profiles",  // UI_MENU_GAME_SAVES
    // UI_MENU_SAVE_DESC
    "Keep separate save slots (e.g. a clean save for progression & achievements, and another save for "
    "multiplayer/cheats). Switching saves requires a restart.",
    "Active",  // UI_MENU_SAVE_ACTIVE
    "Selected (Restart)",  // UI_MENU_SAVE_SELECTED
    "Clean (Achievements OK)",  // UI_MENU_SAVE_CLEAN
    "Cheats Used (Achievements Off)",  // UI_MENU_SAVE_TAINTED
    "Select",  // UI_MENU_SAVE_SELECT
    "New Empty Save",  // UI_MENU_SAVE_NEW_BTN
    "Clone Current",  // UI_MENU_SAVE_CLONE_BTN
    "Delete",  // UI_MENU_SAVE_DELETE_BTN
    "New profile name",  // UI_MENU_SAVE_NAME_LABEL
    // UI_MENU_CHEATS_TAINTED_BANNER
    "This save profile has cheats marked as used (VantorAchievements disabled on this save).",
    "Warning: Cheats & Achievements",  // UI_MENU_CHEATS_WARN_TITLE
    // UI_MENU_CHEATS_WARN_BODY
    "Enabling cheats will permanently mark the current save profile as cheated and disable "
    "VantorAchievements on it.\n\nTip: You can create a separate save profile in Game -> Save Profiles "
    "for cheats and multiplayer with friends!",
    "Enable Anyway",  // UI_MENU_CHEATS_WARN_CONFIRM
    "Cancel",  // UI_MENU_CHEATS_WARN_CANCEL
    "VantorAchievements: Active (Clean Save)",  // UI_MENU_ACH_STATUS_RANKED
    "VantorAchievements: Disabled (Cheats Used)",  // UI_MENU_ACH_STATUS_CASUAL
    "Recommended",  // UI_MENU_GPRESET_RECOMMENDED
};

// Portuguese (Brazil), in id order.
const char* const text_pt_br[UI_TEXT_COUNT] = {
    "Tamanho da janela",  // UI_MENU_WINDOW_SIZE
    // UI_MENU_WINDOW_SIZE_DESC
    "O tamanho da janela fora da tela cheia, no máximo o tamanho do monitor ou da TV em que ela está. O "
    "jogo desenha na sua própria resolução (Resolução do jogo, que pode ser maior) e a imagem é ajustada "
    "à janela.",
    "Automático",  // UI_MENU_GPU_AUTO
    "Placa de vídeo",  // UI_MENU_GPU
    "O dispositivo Vulkan que desenha o jogo.",  // UI_MENU_GPU_DESC
    "Automática (a da tela)",  // UI_MENU_OUTPUT_RES_AUTO
    "Resolução do jogo",  // UI_MENU_OUTPUT_RES
    // UI_MENU_OUTPUT_RES_DESC
    "O tamanho em que o jogo desenha a imagem e o HUD, como um console na base ligado a uma TV desse "
    "tamanho. Automática: 3840 x 2160 em uma tela 4K, senão 2560 x 1440. Acima de 2560 x 1440 o jogo "
    "precisa de mais memória de vídeo e tempo de GPU.",
    "Jogo (80 %)",  // UI_MENU_RENDER_SCALE_GAME
    "Escala de renderização 3D",  // UI_MENU_RENDER_SCALE
    // UI_MENU_RENDER_SCALE_DESC
    "O tamanho em que a cena 3D é desenhada, como parte da resolução de saída; o HUD sempre tem o "
    "tamanho inteiro. A escolha do próprio jogo na base é 80 %. Abaixo de 100 % o DLSS (com o DLAA "
    "ligado) ou o FXAA do jogo amplia a cena. Um modo DLSS diferente de DLAA define este valor sozinho.",
    "Inglês (EUA)",  // UI_MENU_LANGNAME_EN
    "Inglês (Reino Unido)",  // UI_MENU_LANGNAME_EN_GB
    "Japonês",  // UI_MENU_LANGNAME_JA
    "Francês",  // UI_MENU_LANGNAME_FR
    "Francês (Canadá)",  // UI_MENU_LANGNAME_FR_CA
    "Alemão",  // UI_MENU_LANGNAME_DE
    "Italiano",  // UI_MENU_LANGNAME_IT
    "Espanhol (Espanha)",  // UI_MENU_LANGNAME_ES
    "Espanhol (América Latina)",  // UI_MENU_LANGNAME_ES_419
    "Português (Brasil)",  // UI_MENU_LANGNAME_PT_BR
    "Holandês",  // UI_MENU_LANGNAME_NL
    "Coreano",  // UI_MENU_LANGNAME_KO
    "Chinês (simplificado)",  // UI_MENU_LANGNAME_ZH_HANS
    "Chinês (tradicional)",  // UI_MENU_LANGNAME_ZH_HANT
    PLAT_NAME("Idioma do Windows", "Idioma do sistema"),  // UI_MENU_GAME_LANG_AUTO
    "Idioma do jogo",  // UI_MENU_GAME_LANG
    // UI_MENU_GAME_LANG_DESC
    "O idioma que o jogo mostra. Um idioma que o jogo não tem é trocado por outro.",
    "Do próprio jogo",  // UI_MENU_COLOR_DEFAULT
    "Vívido (OLED)",  // UI_MENU_COLOR_VIVID
    "Nitidez",  // UI_MENU_COLOR_CLARITY
    "Personalizado",  // UI_MENU_COLOR_CUSTOM
    "Cor",  // UI_MENU_COLOR
    "Perfil de cor",  // UI_MENU_COLOR_PRESET
    // UI_MENU_COLOR_PRESET_DESC
    "Define os quatro valores abaixo. Vívido: mais contraste e saturação, sombras um pouco mais abertas "
    "(feito para telas OLED). Nitidez: um pouco mais de contraste, saturação e brilho. Mudar um valor "
    "torna o perfil Personalizado. O HUD muda junto com a imagem; este menu não.",
    "Brilho",  // UI_MENU_COLOR_BRIGHTNESS
    "Somado a cada cor; 0 não muda nada.",  // UI_MENU_COLOR_BRIGHTNESS_DESC
    "Contraste",  // UI_MENU_COLOR_CONTRAST
    // UI_MENU_COLOR_CONTRAST_DESC
    "Afasta as cores do cinza médio (acima de 100 %) ou as aproxima dele; 100 % não muda nada.",
    "Saturação",  // UI_MENU_COLOR_SATURATION
    "Intensidade da cor em relação ao cinza; 100 % não muda nada.",  // UI_MENU_COLOR_SATURATION_DESC
    "Gama",  // UI_MENU_COLOR_GAMMA
    // UI_MENU_COLOR_GAMMA_DESC
    "Abaixo de 1 clareia os tons escuros e médios, acima de 1 os escurece; 1 não muda nada.",
    "Tela cheia",  // UI_MENU_FULLSCREEN
    "Preenche a tela com o jogo; F11 liga e desliga.",  // UI_MENU_FULLSCREEN_DESC
    "Modo de janela",  // UI_MENU_WINDOW_MODE
    "Janela",  // UI_MENU_WINDOW_MODE_WINDOWED
    "Sem bordas",  // UI_MENU_WINDOW_MODE_BORDERLESS
    "Tela cheia",  // UI_MENU_WINDOW_MODE_FULLSCREEN
    // UI_MENU_WINDOW_MODE_DESC
    "Janela, tela cheia sem bordas ou tela cheia sempre no topo; F11 liga e desliga a tela cheia.",
    "Mailbox",  // UI_MENU_PRESENT_MAILBOX
    "VSync",  // UI_MENU_PRESENT_VSYNC
    "Imediato",  // UI_MENU_PRESENT_IMMEDIATE
    "Apresentação",  // UI_MENU_PRESENT
    "Como os quadros prontos chegam à tela.",  // UI_MENU_PRESENT_DESC
    "Limite de quadros por segundo",  // UI_MENU_FPS_LIMIT
    // UI_MENU_FPS_LIMIT_DESC
    "Quadros por segundo desejados (30 a 240, a taxa de atualização da tela ou ilimitado).",
    "Da tela",  // UI_MENU_FPS_DISPLAY
    "Ilimitado",  // UI_MENU_FPS_UNLIMITED
    "FPS dinâmico",  // UI_MENU_DYNAMIC_FPS
    // UI_MENU_DYNAMIC_FPS_DESC
    "Mantém o jogo na velocidade real de 60 Hz quando a renderização fica abaixo de 60 FPS (evita câmera "
    "lenta).",
    "Geração de quadros",  // UI_MENU_FRAMEGEN
    // UI_MENU_FRAMEGEN_DESC
    "Cria quadros intermediários por fluxo óptico para que o jogo a 60 FPS pareça ter 120+ FPS sem "
    "acelerar o jogo.",
    "Auto",  // UI_MENU_FRAMEGEN_AUTO
    "Taxa de quadros alvo",  // UI_MENU_FRAMEGEN_TARGET
    "Ative a Geração de quadros primeiro",  // UI_MENU_FRAMEGEN_FIRST
    "Desligado",  // UI_MENU_PERF_OFF
    "FPS",  // UI_MENU_PERF_FPS
    "Completo",  // UI_MENU_PERF_FULL
    "Painel de desempenho",  // UI_MENU_PERF_OVERLAY
    // UI_MENU_PERF_OVERLAY_DESC
    "A taxa de quadros no canto superior direito. Completo acrescenta os tempos de quadro com um "
    "gráfico, o uso de CPU, GPU e memória, as temperaturas e as esperas da thread de renderização.",
    "Taxa de quadros em segundo plano",  // UI_MENU_BACKGROUND_FPS
    // UI_MENU_BACKGROUND_FPS_DESC
    "Quadros por segundo enquanto a janela está sem foco e nenhum controle está em uso, para economizar "
    "energia. Enquanto isso o jogo fica mais lento.",
    "Imagem",  // UI_MENU_GRAPHICS
    "AMD FSR 1",  // UI_MENU_UPSCALER_FSR
    "Bilinear",  // UI_MENU_UPSCALER_BILINEAR
    "Ajuste à janela",  // UI_MENU_UPSCALER
    // UI_MENU_UPSCALER_DESC
    "Como a imagem é ampliada quando a janela é maior que a resolução do jogo. O FSR mantém bordas e "
    "detalhes mais nítidos que o bilinear.",
    "Nitidez do FSR",  // UI_MENU_SHARPNESS
    "Realce de nitidez depois da ampliação do FSR; 0 o desliga.",  // UI_MENU_SHARPNESS_DESC
    "Barras pretas",  // UI_MENU_ASPECT_FIT
    "Esticar",  // UI_MENU_ASPECT_STRETCH
    "Formato da imagem",  // UI_MENU_ASPECT
    // UI_MENU_ASPECT_DESC
    "Quando o formato da janela é diferente do da resolução do jogo (uma imagem 16:9 em uma tela 21:9): "
    "manter o formato da imagem com barras pretas ou esticá-la sobre a janela.",
    "Jogo",  // UI_MENU_ANISO_GAME
    "Filtragem de texturas",  // UI_MENU_ANISO
    // UI_MENU_ANISO_DESC
    "Filtragem anisotrópica das texturas de superfície: chão, ruas e paredes vistos em ângulo raso "
    "continuam nítidos à distância em vez de borrar. Jogo: o nível que o jogo pede, como no Switch.",
    "Folhas de grama",  // UI_MENU_TESS
    // UI_MENU_TESS_DESC
    "As folhas das quadras de grama, desenhadas por tesselação. Desligado, as quadras ficam planas.",
    "Predefinição gráfica",  // UI_MENU_GRAPHICS_PRESET
    // UI_MENU_GRAPHICS_PRESET_DESC
    "Aplica uma predefinição à escala de renderização, filtragem, tesselação da grama, AA e sombras (a "
    "resolução de saída continua independente). Baixo é para PCs mais fracos; mudar qualquer opção "
    "ligada a ela passa para Personalizado.",
    "Baixo (PC fraco)",  // UI_MENU_GPRESET_LOW
    "Equilibrado",  // UI_MENU_GPRESET_BALANCED
    "Alto",  // UI_MENU_GPRESET_HIGH
    "Ultra",  // UI_MENU_GPRESET_ULTRA
    "Personalizado",  // UI_MENU_GPRESET_CUSTOM
    "Resolução das sombras",  // UI_MENU_SHADOW_SCALE
    // UI_MENU_SHADOW_SCALE_DESC
    "Multiplica a resolução do mapa de sombras do jogo (1x = padrão do Switch, 2x-4x = sombras mais "
    "nítidas com custo maior de GPU).",
    "SMAA",  // UI_MENU_SMAA
    // UI_MENU_SMAA_DESC
    "Anti-aliasing morfológico (SMAA 1x) na imagem pronta: suaviza bordas em qualquer GPU (útil quando o "
    "NVIDIA DLAA não está disponível).",
    "Baixo",  // UI_MENU_SMAA_LOW
    "Médio",  // UI_MENU_SMAA_MEDIUM
    "Alto",  // UI_MENU_SMAA_HIGH
    "Proporção ultrawide (experimental)",  // UI_MENU_ULTRAWIDE
    // UI_MENU_ULTRAWIDE_DESC
    "Experimental: amplia a quadra 3D na horizontal para monitores 21:9 ou 32:9. Os menus 2D podem "
    "esticar, o HUD da partida fica na área 16:9 e o retrato do locutor pode ficar escondido.",
    "HUD ultrawide",  // UI_MENU_HUD_POSITION
    "Bordas",  // UI_MENU_HUD_POSITION_EDGES
    "Centralizado",  // UI_MENU_HUD_POSITION_CENTERED
    // UI_MENU_HUD_POSITION_DESC
    "Coloca os elementos do HUD nas bordas da tela ultrawide ou centralizados na área segura 16:9.",
    "Campo de visão da câmera",  // UI_MENU_FOV
    "Ajusta o campo de visão da câmera 3D (70 % a 140 %, 100 % = padrão do jogo).",  // UI_MENU_FOV_DESC
    "NVIDIA DLSS / DLAA",  // UI_MENU_DLAA
    // UI_MENU_DLAA_DESC
    "NVIDIA DLSS em GPUs RTX, com "
    PLAT_NAME("nvngx_dlss.dll ao lado de kez-vantor.exe", "libnvidia-ngx-dlss.so ao lado de kez-vantor")
    ": anti-aliasing a partir do "
    "movimento do jogo, mais nítido e estável que o FXAA. O modo DLSS abaixo escolhe o tamanho da cena.",
    "DLAA (nativo)",  // UI_MENU_DLSS_DLAA
    "Qualidade",  // UI_MENU_DLSS_QUALITY
    "Equilibrado",  // UI_MENU_DLSS_BALANCED
    "Desempenho",  // UI_MENU_DLSS_PERFORMANCE
    "Ultra desempenho",  // UI_MENU_DLSS_ULTRA
    "Modo DLSS",  // UI_MENU_DLSS
    // UI_MENU_DLSS_DESC
    "Com o DLAA ligado. DLAA: a cena na resolução de renderização, com anti-aliasing. Qualidade, "
    "Equilibrado, Desempenho e Ultra desempenho desenham a cena a 67, 58, 50 e 33 % da saída e o DLSS a "
    "amplia, para mais quadros por segundo.",
    "Automático",  // UI_MENU_DLSS_PRESET_DEFAULT
    "K (mais nítido)",  // UI_MENU_DLSS_PRESET_K
    "J (menos rastros)",  // UI_MENU_DLSS_PRESET_J
    "Modelo DLSS",  // UI_MENU_DLSS_PRESET
    // UI_MENU_DLSS_PRESET_DESC
    "Qual modelo DLSS é usado. Automático segue a recomendação da NVIDIA para cada modo: K para DLAA, "
    "Qualidade e Equilibrado, M para Desempenho, L para Ultra desempenho. J: um pouco menos de rastros "
    "atrás de personagens em movimento, um pouco mais de cintilação. K: o modelo mais nítido em todos os "
    "modos. Vale na hora.",
    "Anti-aliasing do jogo (FXAA)",  // UI_MENU_FXAA
    // UI_MENU_FXAA_DESC
    "O anti-aliasing do próprio jogo, enquanto o DLAA está desligado. Desligado: a imagem como foi "
    "desenhada.",
    "HDR",  // UI_MENU_HDR_GROUP
    "Saída HDR",  // UI_MENU_HDR
    // UI_MENU_HDR_DESC
    "Saída HDR10 em uma tela HDR ("
    PLAT_NAME("Windows: Usar HDR ligado", "modo HDR da tela ligado")
    "). Os pontos de brilho da cena vêm da própria "
    "luz do jogo; o HUD fica no seu próprio branco.",
    "Brilho máximo",  // UI_MENU_HDR_PEAK
    "O pico da sua tela em nits; os pontos mais brilhantes param aí.",  // UI_MENU_HDR_PEAK_DESC
    "Brilho do jogo",  // UI_MENU_HDR_GAME
    // UI_MENU_HDR_GAME_DESC
    "Nits do branco da imagem (branco do papel). 203 é a referência do HDR; aumente em um ambiente claro.",
    "Brilho do HUD e do menu",  // UI_MENU_HDR_UI
    "Nits do branco do HUD e deste menu.",  // UI_MENU_HDR_UI_DESC
    "Fila de quadros",  // UI_MENU_FRAME_QUEUE
    // UI_MENU_FRAME_QUEUE_DESC
    "O jogo começa um quadro enquanto o anterior espera a vez de ir para a tela: bem menos quadros "
    "perdidos no limite, até um quadro a mais de atraso nos comandos. Vale na hora.",
    "Na base",  // UI_MENU_MODE_DOCKED
    "Portátil",  // UI_MENU_MODE_HANDHELD
    "Modo do console",  // UI_MENU_OPERATION_MODE
    "Se o jogo acha que está rodando na base ou no modo portátil.",  // UI_MENU_OPERATION_MODE_DESC
    "Continuar rodando sem foco",  // UI_MENU_ASSUME_FOCUS
    // UI_MENU_ASSUME_FOCUS_DESC
    "Ligado (o padrão), o jogo continua rodando enquanto você está em outra janela, e o teclado fica "
    "ignorado até a janela voltar para a frente. Desligado, ele pausa quando a janela perde o foco, como "
    "no Switch ao apertar Home; um carregamento interrompido assim pode parar de vez.",
    "Volume",  // UI_MENU_VOLUME
    "Volume geral do jogo.",  // UI_MENU_VOLUME_DESC
    "Automático",  // UI_MENU_CHANNELS_AUTO
    "Estéreo",  // UI_MENU_CHANNELS_STEREO
    "Surround 5.1",  // UI_MENU_CHANNELS_51
    "Alto-falantes",  // UI_MENU_AUDIO_CHANNELS
    // UI_MENU_AUDIO_CHANNELS_DESC
    "Saída estéreo ou surround 5.1. Automático segue a configuração de alto-falantes do "
    PLAT_NAME("Windows", "sistema")
    " para o "
    "dispositivo de saída. Vale depois de reiniciar.",
    "Pelos rótulos",  // UI_MENU_PAD_LAYOUT_AUTO
    "Pela posição (Nintendo)",  // UI_MENU_PAD_LAYOUT_POSITIONAL
    "Disposição dos botões",  // UI_MENU_PAD_LAYOUT
    // UI_MENU_PAD_LAYOUT_DESC
    "Pelos rótulos: o botão marcado com A é o A. Pela posição: o botão frontal da direita é o A, como no "
    "Switch.",
    "Ícones dos botões",  // UI_MENU_BUTTON_ICONS
    // UI_MENU_BUTTON_ICONS_DESC
    "Ícones de botão na tela: Automático segue o último dispositivo usado (Nintendo, Xbox, PlayStation "
    "ou Teclado).",
    "Automático",  // UI_MENU_BUTTON_ICONS_AUTO
    "Nintendo",  // UI_MENU_BUTTON_ICONS_NINTENDO
    "Xbox",  // UI_MENU_BUTTON_ICONS_XBOX
    "PlayStation",  // UI_MENU_BUTTON_ICONS_PS
    "Teclado",  // UI_MENU_BUTTON_ICONS_KB
    "Controles de movimento",  // UI_MENU_MOTION
    // UI_MENU_MOTION_DESC
    "O giroscópio e o acelerômetro do controle alimentam os controles de movimento do jogo.",
    "Força da vibração",  // UI_MENU_RUMBLE_STRENGTH
    "O quanto o controle vibra.",  // UI_MENU_RUMBLE_STRENGTH_DESC
    "Curva da vibração",  // UI_MENU_RUMBLE_CURVE
    "Valores menores deixam a vibração fraca mais forte.",  // UI_MENU_RUMBLE_CURVE_DESC
    "Alavancas analógicas",  // UI_MENU_GROUP_STICKS
    "Zona morta da alavanca",  // UI_MENU_STICK_DEADZONE
    // UI_MENU_STICK_DEADZONE_DESC
    "Quanto uma alavanca se move antes de o jogo perceber, em % do seu curso.",
    PLAT_NAME("Automático (do Windows)", "Automático (do sistema)"),  // UI_MENU_MENU_LANG_AUTO
    "Idioma do menu",  // UI_MENU_MENU_LANG
    // UI_MENU_MENU_LANG_DESC
    "O idioma deste menu. Automático segue "
    PLAT_NAME("o Windows", "o sistema")
    ": português em um sistema em português, senão inglês.",
    "Desligado",  // UI_MENU_OFF
    "Ligado",  // UI_MENU_ON
    "não funcionou",  // UI_MENU_ACTION_FAILED
    // UI_MENU_ADV_WARNING
    "Estas configurações são para testes e solução de problemas. Mude-as só quando souber o porquê.",
    "Escalonamento",  // UI_MENU_GROUP_SCHED
    "Desligado",  // UI_MENU_PREEMPT_OFF
    "Ligado",  // UI_MENU_PREEMPT_ON
    "Só herança",  // UI_MENU_PREEMPT_INHERIT
    "Preempção dos núcleos virtuais",  // UI_MENU_ASYNC_PREEMPT
    "Permite que uma thread do jogo interrompa outra no mesmo núcleo virtual.",  // UI_MENU_ASYNC_PREEMPT_DESC
    "Preparo de quadros da GPU em thread própria",  // UI_MENU_REPLAY_ASYNC
    // UI_MENU_REPLAY_ASYNC_DESC
    "Prepara os quadros para a GPU em uma thread separada em vez da thread do jogo. Acrescenta até um "
    "quadro de latência.",
    PLAT_NAME("Timer de 1 ms do Windows", "Timer de 1 ms do sistema"),  // UI_MENU_TIMER_1MS
    // UI_MENU_TIMER_1MS_DESC
    "Aumenta a resolução do timer do sistema para 1 ms para um ritmo de quadros mais estável.",
    "Shaders e pipelines",  // UI_MENU_GROUP_SHADERS
    "Estrito",  // UI_MENU_PIPE_SKIP_STRICT
    "Qualquer",  // UI_MENU_PIPE_SKIP_ANY
    "Passes de tela cheia",  // UI_MENU_PIPE_SKIP_FULLSCREEN
    "Desenhos pulados enquanto um pipeline é criado",  // UI_MENU_PIPE_SKIP
    "Quais desenhos são descartados em vez de esperar pelo seu pipeline.",  // UI_MENU_PIPE_SKIP_DESC
    "Pré-criação de pipelines",  // UI_MENU_PIPE_PREBUILD
    // UI_MENU_PIPE_PREBUILD_DESC
    "Cria, enquanto o jogo inicia, os pipelines que as sessões anteriores usaram: um início mais longo, "
    "menos travadas quando algo aparece pela primeira vez em uma sessão.",
    "Biblioteca de pipelines gráficos",  // UI_MENU_GPL
    // UI_MENU_GPL_DESC
    "Usa a extensão de biblioteca de pipelines do Vulkan; desligue se o seu driver se comportar mal com "
    "ela.",
    "Texturas e memória",  // UI_MENU_GROUP_TEXMEM
    "Automático",  // UI_MENU_ASTC_AUTO
    "Shader na GPU",  // UI_MENU_ASTC_GPU
    "Nativo",  // UI_MENU_ASTC_NATIVE
    "CPU",  // UI_MENU_ASTC_CPU
    "Decodificação de texturas ASTC",  // UI_MENU_ASTC
    "Onde as texturas comprimidas ASTC são decodificadas.",  // UI_MENU_ASTC_DESC
    "Automático",  // UI_MENU_MEMORY_AUTO
    "Importar",  // UI_MENU_MEMORY_IMPORT
    "Espelhar",  // UI_MENU_MEMORY_MIRROR
    "Verificar",  // UI_MENU_MEMORY_VERIFY
    "Modo de memória da GPU",  // UI_MENU_MEMORY
    "Como a memória do jogo é compartilhada com a GPU.",  // UI_MENU_MEMORY_DESC
    "Sobreposição de texturas",  // UI_MENU_TEX_ALIAS
    // UI_MENU_TEX_ALIAS_DESC
    "Uma textura nova criada sobre a memória de uma textura em uso começa com esse conteúdo em vez de "
    "vazia.",
    "Limite de memória de texturas",  // UI_MENU_TEX_VRAM_PRESSURE
    // UI_MENU_TEX_VRAM_PRESSURE_DESC
    "Porcentagem da memória de vídeo acima da qual as texturas que o jogo liberou são descartadas (elas "
    "voltam do armazenamento quando usadas de novo). 0 as mantém.",
    "Automático",  // UI_MENU_AUTO
    "Comprimir ASTC em BC3",  // UI_MENU_ASTC_BC
    // UI_MENU_ASTC_BC_DESC
    "Com o decodificador na GPU: recodifica as texturas ASTC decodificadas em BC3, com um quarto da "
    "memória de vídeo. As texturas ficam um pouco mais quadriculadas. Auto: ligado em GPUs com 4 GB de "
    "memória de vídeo ou menos.",
    "Correções de renderização",  // UI_MENU_GROUP_FIXES
    "Correção do buffer de constantes",  // UI_MENU_FIX_C0
    // UI_MENU_FIX_C0_DESC
    "Preenche o banco de constantes c0 reservado ao driver (tamanhos de armazenamento, tamanho do "
    "dispatch, tamanho de ponto, instância base) em vez de ler zeros.",
    "Zerar memória nova da GPU",  // UI_MENU_FIX_ZERO
    "Novos pools de memória da GPU começam zerados, como a memória do Switch.",  // UI_MENU_FIX_ZERO_DESC
    "Pular vínculos repetidos",  // UI_MENU_BIND_SKIP
    "Otimização: pula vínculos que não mudaram.",  // UI_MENU_BIND_SKIP_DESC
    "Memória de shaders",  // UI_MENU_SHADER_MEMO
    "Otimização: lembra as buscas de shaders.",  // UI_MENU_SHADER_MEMO_DESC
    "Memória de pipelines",  // UI_MENU_PIPE_MEMO
    // UI_MENU_PIPE_MEMO_DESC
    "Otimização: reutiliza o pipeline do desenho anterior quando o estado se repete.",
    "Memória de vínculos de texturas",  // UI_MENU_TEX_MEMO
    "Otimização: lembra os descritores de texturas entre desenhos.",  // UI_MENU_TEX_MEMO_DESC
    "Modelos de descritores",  // UI_MENU_DESC_TEMPLATE
    "Otimização: atualiza os descritores em lote.",  // UI_MENU_DESC_TEMPLATE_DESC
    "Pular push constants repetidas",  // UI_MENU_PUSH_SKIP
    "Otimização: pula push constants que não mudaram.",  // UI_MENU_PUSH_SKIP_DESC
    "Envio antecipado à GPU",  // UI_MENU_SPLIT_DRAWS
    // UI_MENU_SPLIT_DRAWS_DESC
    "Envia o trabalho da GPU em partes a cada N desenhos entre passes para que a GPU comece mais cedo; 0 "
    "desliga.",
    "Vulkan",  // UI_MENU_GROUP_VULKAN
    "A camada de validação não está instalada.",  // UI_MENU_VK_VALIDATION_MISSING
    "Camada de validação",  // UI_MENU_VK_VALIDATION
    "Verifica cada chamada Vulkan e deixa o jogo bem mais lento.",  // UI_MENU_VK_VALIDATION_DESC
    "Estado de vértices dinâmico",  // UI_MENU_VK_DYN_VERTEX
    // UI_MENU_VK_DYN_VERTEX_DESC
    "Força a entrada de vértices dinâmica ligada ou desligada; o padrão depende da GPU.",
    "Alpha to coverage dinâmico",  // UI_MENU_VK_DYN_A2C
    // UI_MENU_VK_DYN_A2C_DESC
    "Força o alpha to coverage dinâmico ligado ou desligado. Padrão: desligado no driver da AMD para "
    "RDNA 2 e anteriores, que desenha os personagens pretos com ele, ligado nos demais.",
    "Fixar tamanho do subgrupo",  // UI_MENU_VK_SUBGROUP_PIN
    "Fixa o tamanho do subgrupo dos shaders.",  // UI_MENU_VK_SUBGROUP_PIN_DESC
    "Diagnóstico",  // UI_MENU_GROUP_DIAG
    "Log de desempenho",  // UI_MENU_TRACE
    "Grava os tempos de quadro em kez.log a cada 600 quadros.",  // UI_MENU_TRACE_DESC
    "Abrir pasta do log",  // UI_MENU_OPEN_LOG
    "Abre a pasta do kez.log, o log desta execução, para um relatório de bug.",  // UI_MENU_OPEN_LOG_DESC
    "Copiar informações do sistema",  // UI_MENU_COPY_INFO
    // UI_MENU_COPY_INFO_DESC
    "Copia a versão, a GPU e toda configuração que tem um valor para a área de transferência, para um "
    "relatório de bug.",
    "Copiado",  // UI_MENU_COPY_INFO_DONE
    "Restaurar todas as configurações para o padrão",  // UI_MENU_RESET
    "Vale para todas as abas.",  // UI_MENU_RESET_DESC
    "Restaurar o padrão de todas as configurações?",  // UI_MENU_RESET_CONFIRM
    "Restaurar",  // UI_MENU_RESET_YES
    "Cancelar",  // UI_MENU_RESET_NO
    // UI_MENU_RESTART_CONFIRM
    "Reiniciar o jogo agora? As configurações e os salvamentos do jogo são gravados antes, como ao sair; o "
    "progresso desde o último salvamento do jogo não é mantido.",
    "não foi possível salvar as configurações",  // UI_MENU_SAVE_FAILED
    "Reiniciar",  // UI_MENU_RESTART_YES
    "Tela",  // UI_MENU_TAB_SCREEN
    "Gráficos",  // UI_MENU_TAB_GRAPHICS
    "Jogo",  // UI_MENU_TAB_GAME
    "Som",  // UI_MENU_TAB_SOUND
    "Controles",  // UI_MENU_TAB_CONTROLS
    "Multiplayer",  // UI_MENU_TAB_MULTIPLAYER
    "Cheats",  // UI_MENU_TAB_CHEATS
    "Menu",  // UI_MENU_TAB_MENU
    "Avançado",  // UI_MENU_TAB_ADVANCED
    "Configurações do KEZ Vantor",  // UI_MENU_TITLE
    "KEZ Vantor %s, jogo %s",  // UI_MENU_VERSION
    "Algumas mudanças valem depois de reiniciar.",  // UI_MENU_RESTART_PENDING
    "Nova atualização disponível: %s — Pressione F1 para ver",  // UI_MENU_UPDATE_TOAST
    "Atualização disponível: %s (atual: %s)",  // UI_MENU_UPDATE_REMINDER
    "Baixar atualização",  // UI_MENU_UPDATE_DOWNLOAD
    "Atualizar agora",  // UI_MENU_UPDATE_NOW
    "Baixando... %.1f / %.1f MB",  // UI_MENU_UPDATE_DOWNLOADING
    "Iniciando atualizador...",  // UI_MENU_UPDATE_APPLYING
    "Abrir no GitHub",  // UI_MENU_UPDATE_BROWSER
    "Jogador %d conectado",  // UI_MENU_PLAYER_CONNECTED
    "Jogador %d desconectado",  // UI_MENU_PLAYER_DISCONNECTED
    "Continuar",  // UI_MENU_CONTINUE
    "Sair do jogo",  // UI_MENU_QUIT
    "Reiniciar agora",  // UI_MENU_RESTART
    "%.0f fps",  // UI_PERF_LINE_FPS
    "%.1f ms",  // UI_MENU_OV_FRAME_MS
    "jogo %.0f%%",  // UI_MENU_OV_GAME_PCT
    "máx. %.1f ms",  // UI_MENU_OV_MAX_MS
    "FPS",  // UI_MENU_OV_FPS_LABEL
    "Quadro",  // UI_MENU_OV_FRAME_LABEL
    "%.0f",  // UI_MENU_OV_FMT_FPS
    "1%% mínimo %.0f",  // UI_MENU_OV_LOW1
    "0,1%% mínimo %.0f",  // UI_MENU_OV_LOW01
    "GPU",  // UI_MENU_OV_GPU
    "CPU",  // UI_MENU_OV_CPU
    "RAM",  // UI_MENU_OV_RAM
    "VRAM",  // UI_MENU_OV_VRAM
    "-",  // UI_MENU_OV_NONE
    "Preparo de quadros da GPU",  // UI_MENU_OV_REPLAY
    "GPU ocupada por quadro",  // UI_MENU_OV_GPU_TIME
    "Esperas por pipelines",  // UI_MENU_OV_PIPE_WAIT
    "Esperas por shaders",  // UI_MENU_OV_SHADER_WAIT
    "Envios de texturas",  // UI_MENU_OV_TEX_UPLOADS
    "%.0f%%",  // UI_MENU_OV_FMT_PCT
    "%.0f °C",  // UI_MENU_OV_FMT_TEMP
    "%.0f W",  // UI_MENU_OV_FMT_POWER
    "%.0f MHz",  // UI_MENU_OV_FMT_MHZ
    "%.1f GB",  // UI_MENU_OV_FMT_GB
    "/ %.1f GB",  // UI_MENU_OV_FMT_GB_OF
    "jogo %.1f GB",  // UI_MENU_OV_GAME_GB
    "%.2f ms",  // UI_MENU_OV_FMT_MS
    "%.1f por quadro",  // UI_MENU_OV_PER_FRAME
    "%.0f FPS",  // UI_MENU_OV_FPS
    "Janela",  // UI_MENU_OV_WINDOW
    "Imagem do jogo",  // UI_MENU_OV_OUTPUT
    "Cena 3D",  // UI_MENU_OV_SCENE
    "Escala",  // UI_MENU_OV_SCALING
    "Limite de quadros",  // UI_MENU_OV_LIMIT
    "Apresentação",  // UI_MENU_OV_PRESENT
    "%ux%u",  // UI_MENU_OV_FMT_SIZE
    "%ux%u, %.0f%%",  // UI_MENU_OV_FMT_SCENE
    "AMD FSR 1, nitidez %d%%",  // UI_MENU_OV_FMT_FSR
    "nenhuma (1:1)",  // UI_MENU_OV_SCALE_NONE
    "bilinear",  // UI_MENU_OV_SCALE_BILINEAR
    "filtro de área (reduz a imagem)",  // UI_MENU_OV_SCALE_AREA
    "Sem efeito na saída HDR: este ajuste é para imagens SDR.",  // UI_MENU_COLOR_HDR_NOTE
    "definido por variável de ambiente",  // UI_MENU_SET_BY_ENV
    "após reiniciar",  // UI_MENU_AFTER_RESTART
    "padrão",  // UI_MENU_DEFAULT_MARK
    "Geral",  // UI_MENU_GENERAL
    "Controle",  // UI_MENU_CONTROLLER
    "Teclado",  // UI_MENU_KEYBOARD
    "Mapeamento dos botões",  // UI_BINDS_GROUP_BUTTONS
    "Alavanca esquerda",  // UI_BINDS_GROUP_MOVE
    "Alavanca direita",  // UI_BINDS_GROUP_CAMERA
    // UI_BINDS_HELP_PAD
    "Selecione um botão e aperte o novo botão do controle para vincular. Delete/Y apaga.",
    "Selecione um espaço e aperte a nova tecla para vincular. Delete/Backspace apaga.",  // UI_BINDS_HELP_KEYS
    "Principal",  // UI_BINDS_COL_KEY1
    "Secundária",  // UI_BINDS_COL_KEY2
    "Aperte uma tecla para %s...",  // UI_BINDS_PRESS_KEY
    "Aperte um botão do controle para %s...",  // UI_BINDS_PRESS_PAD
    "Esc para cancelar (%d s)",  // UI_BINDS_CANCEL_HINT
    "Movido %s de %s.",  // UI_BINDS_TAKEN
    "Trocado %s com %s.",  // UI_BINDS_SWAPPED
    "Restaurar os botões",  // UI_BINDS_RESET
    "Restaura o padrão de todos os vínculos do teclado e do controle.",  // UI_BINDS_RESET_DESC
    "A",  // UI_BIND_A
    "B",  // UI_BIND_B
    "X",  // UI_BIND_X
    "Y",  // UI_BIND_Y
    "Clique da alavanca L",  // UI_BIND_LCLICK
    "Clique da alavanca R",  // UI_BIND_RCLICK
    "L",  // UI_BIND_L
    "R",  // UI_BIND_R
    "ZL",  // UI_BIND_ZL
    "ZR",  // UI_BIND_ZR
    "+ (Mais)",  // UI_BIND_PLUS
    "- (Menos)",  // UI_BIND_MINUS
    "Direcional esquerda",  // UI_BIND_LEFT
    "Direcional cima",  // UI_BIND_UP
    "Direcional direita",  // UI_BIND_RIGHT
    "Direcional baixo",  // UI_BIND_DOWN
    "Alavanca esquerda: esquerda",  // UI_BIND_LSTICK_LEFT
    "Alavanca esquerda: cima",  // UI_BIND_LSTICK_UP
    "Alavanca esquerda: direita",  // UI_BIND_LSTICK_RIGHT
    "Alavanca esquerda: baixo",  // UI_BIND_LSTICK_DOWN
    "Alavanca direita: esquerda",  // UI_BIND_RSTICK_LEFT
    "Alavanca direita: cima",  // UI_BIND_RSTICK_UP
    "Alavanca direita: direita",  // UI_BIND_RSTICK_RIGHT
    "Alavanca direita: baixo",  // UI_BIND_RSTICK_DOWN
    "Sacudir (golpe por movimento)",  // UI_BIND_SHAKE
    "Entrada mapeada para este botão do Nintendo Switch.",  // UI_BIND_DESC_BTN
    "Tecla mapeada para esta direção da alavanca esquerda.",  // UI_BIND_DESC_MOVE
    "Tecla mapeada para esta direção da alavanca direita.",  // UI_BIND_DESC_CAMERA
    "Tecla que simula sacudir o controle para golpes por movimento.",  // UI_BIND_DESC_SHAKE
    "Espaço",  // UI_KEY_SPACE
    "Tab",  // UI_KEY_TAB
    "Shift esq.",  // UI_KEY_LSHIFT
    "Ctrl esq.",  // UI_KEY_LCTRL
    "Cima",  // UI_KEY_UP
    "Baixo",  // UI_KEY_DOWN
    "Esquerda",  // UI_KEY_LEFT
    "Direita",  // UI_KEY_RIGHT
    "Mouse esq.",  // UI_KEY_MOUSE_L
    "Mouse dir.",  // UI_KEY_MOUSE_R
    "Mouse meio",  // UI_KEY_MOUSE_M
    "Mouse X1",  // UI_KEY_MOUSE_X1
    "Mouse X2",  // UI_KEY_MOUSE_X2
    "Enter",  // UI_KEY_ENTER
    "Backspace",  // UI_KEY_BACKSPACE
    "Shift dir.",  // UI_KEY_RSHIFT
    "Ctrl dir.",  // UI_KEY_RCTRL
    "Alt esq.",  // UI_KEY_LALT
    "Caps Lock",  // UI_KEY_CAPSLOCK
    "Insert",  // UI_KEY_INSERT
    "Delete",  // UI_KEY_DELETE
    "Home",  // UI_KEY_HOME
    "End",  // UI_KEY_END
    "Page Up",  // UI_KEY_PAGEUP
    "Page Down",  // UI_KEY_PAGEDOWN
    "Num %s",  // UI_KEY_NUM_FMT
    "Sul",  // UI_PAD_SOUTH
    "Leste",  // UI_PAD_EAST
    "Oeste",  // UI_PAD_WEST
    "Norte",  // UI_PAD_NORTH
    "L3",  // UI_PAD_LSTICK
    "R3",  // UI_PAD_RSTICK
    "L / LB",  // UI_PAD_L
    "R / RB",  // UI_PAD_R
    "Start / +",  // UI_PAD_START
    "Back / -",  // UI_PAD_BACK
    "Direcional esquerda",  // UI_PAD_DPAD_LEFT
    "Direcional cima",  // UI_PAD_DPAD_UP
    "Direcional direita",  // UI_PAD_DPAD_RIGHT
    "Direcional baixo",  // UI_PAD_DPAD_DOWN
    "ZL / LT",  // UI_PAD_ZL
    "ZR / RT",  // UI_PAD_ZR
    "Paddle L 1",  // UI_PAD_LPADDLE1
    "Paddle R 1",  // UI_PAD_RPADDLE1
    "Paddle L 2",  // UI_PAD_LPADDLE2
    "Paddle R 2",  // UI_PAD_RPADDLE2
    "Xis",  // UI_PAD_CROSS
    "Círculo",  // UI_PAD_CIRCLE
    "Quadrado",  // UI_PAD_SQUARE
    "Triângulo",  // UI_PAD_TRIANGLE
    "Threads paralelas de replay",  // UI_MENU_REPLAY_THREADS
    // UI_MENU_REPLAY_THREADS_DESC
    "Grava passes de renderização grandes (>=256 desenhos) em várias threads, em command buffers "
    "secundários. Automático usa 6 threads com 12+ CPUs, 4 com 8+ CPUs (desligado na AMD).",
    "Pré-alocação de folga de VRAM",  // UI_MENU_VRAM_HEADROOM
    // UI_MENU_VRAM_HEADROOM_DESC
    "Pré-aloca blocos VMA de 256 MiB em uma thread de fundo para evitar travadas de alocação, recuando "
    "acima de 85% do orçamento de VRAM.",
    "Commit sob demanda do heap do convidado",  // UI_MENU_HEAP_LAZY
    // UI_MENU_HEAP_LAZY_DESC
    "Faz commit da memória do heap do convidado sob demanda em páginas de 64 KiB"
    PLAT_NAME(" no Windows", "")
    ", reduzindo o "
    "commit de RAM em sistemas com 16 GB.",
    "Write-back esparso do espelho",  // UI_MENU_SPARSE_MIRROR
    // UI_MENU_SPARSE_MIRROR_DESC
    "Agrupa pequenos trechos de write-back da GPU para a CPU em um único dispatch de computação por pool "
    "(automático na NVIDIA).",
    "Proteção contra NaN no fragment shader",  // UI_MENU_NAN_GUARD
    // UI_MENU_NAN_GUARD_DESC
    "Troca saídas de cor NaN dos fragmentos por 0 (Zero) ou por uma cor de depuração (Marcar) para "
    "evitar artefatos de bloom.",
    "Zero",  // UI_MENU_NAN_ZERO
    "Marcar (depuração)",  // UI_MENU_NAN_MARK
    "Multiplayer",  // UI_MENU_MP_INPUT
    // UI_MENU_MP_INPUT_DESC
    "Atribui dispositivos de entrada separados (Teclado ou controles detectados) aos Jogadores 1-4.",
    "Entrada do Jogador 1",  // UI_MENU_MP_P1
    "Entrada do Jogador 2",  // UI_MENU_MP_P2
    "Entrada do Jogador 3",  // UI_MENU_MP_P3
    "Entrada do Jogador 4",  // UI_MENU_MP_P4
    // UI_MENU_MP_PLAYER_DESC
    "Dispositivo de entrada atribuído a este jogador (Teclado ou um controle conectado).",
    "Auto (Controle 1 + Teclado)",  // UI_MENU_MP_AUTO
    "Nenhum",  // UI_MENU_MP_NONE
    "Teclado",  // UI_MENU_MP_KEYBOARD
    // UI_MENU_CHEATS_NOTE
    "Desbloqueia conteúdo na memória para acesso imediato ao multiplayer/jogo livre. Desligar um cheat "
    "restaura o estado do seu save, a menos que o jogo salve enquanto ele está ativo.",
    "Desbloquear tudo",  // UI_MENU_CHEATS_UNLOCK_ALL_BTN
    "Desativar todos",  // UI_MENU_CHEATS_DISABLE_ALL_BTN
    "Desbloquear todos os personagens",  // UI_MENU_CHEAT_CHARS
    "Deixa todo o elenco de personagens selecionável na hora.",  // UI_MENU_CHEAT_CHARS_DESC
    "Desbloquear todas as roupas e cores",  // UI_MENU_CHEAT_COSTUMES
    // UI_MENU_CHEAT_COSTUMES_DESC
    "Desbloqueia roupas alternativas e variações de cor na tela de seleção de personagem.",
    "Desbloquear todas as raquetes",  // UI_MENU_CHEAT_RACKETS
    "Deixa toda Surge Racket selecionável na hora.",  // UI_MENU_CHEAT_RACKETS_DESC
    "Desbloquear todas as quadras",  // UI_MENU_CHEAT_COURTS
    "Deixa todos os estádios e quadras especiais selecionáveis na hora.",  // UI_MENU_CHEAT_COURTS_DESC
    "Desbloquear todas as copas e modos",  // UI_MENU_CHEAT_MODES
    // UI_MENU_CHEAT_MODES_DESC
    "Desbloqueia todas as copas do Torneio e as barreiras de progresso dos modos.",
    "Configurações",  // UI_MENU_GAME_SETTINGS
    "Perfis de save",  // UI_MENU_GAME_SAVES
    // UI_MENU_SAVE_DESC
    "Mantenha saves separados (por exemplo, um save limpo para progresso e conquistas, e outro para "
    "multiplayer/cheats). Trocar de save exige reiniciar.",
    "Ativo",  // UI_MENU_SAVE_ACTIVE
    "Selecionado (reiniciar)",  // UI_MENU_SAVE_SELECTED
    "Limpo (conquistas OK)",  // UI_MENU_SAVE_CLEAN
    "Cheats usados (conquistas desligadas)",  // UI_MENU_SAVE_TAINTED
    "Selecionar",  // UI_MENU_SAVE_SELECT
    "Novo save vazio",  // UI_MENU_SAVE_NEW_BTN
    "Clonar o atual",  // UI_MENU_SAVE_CLONE_BTN
    "Excluir",  // UI_MENU_SAVE_DELETE_BTN
    "Nome do novo perfil",  // UI_MENU_SAVE_NAME_LABEL
    // UI_MENU_CHEATS_TAINTED_BANNER
    "Este perfil de save tem cheats marcados como usados (VantorAchievements desativado neste save).",
    "Aviso: cheats e conquistas",  // UI_MENU_CHEATS_WARN_TITLE
    // UI_MENU_CHEATS_WARN_BODY
    "Ativar cheats vai marcar para sempre o perfil de save atual como trapaceado e desativar o "
    "VantorAchievements nele.\n\nDica: você pode criar um perfil de save separado em Jogo -> Perfis de "
    "save para cheats e multiplayer com amigos!",
    "Ativar mesmo assim",  // UI_MENU_CHEATS_WARN_CONFIRM
    "Cancelar",  // UI_MENU_CHEATS_WARN_CANCEL
    "VantorAchievements: ativo (save limpo)",  // UI_MENU_ACH_STATUS_RANKED
    "VantorAchievements: desativado (cheats usados)",  // UI_MENU_ACH_STATUS_CASUAL
    "Recomendado",  // UI_MENU_GPRESET_RECOMMENDED
};

namespace {

// The remembered outcome of the language choice, so that a call for a text normally costs one
// version read and a few comparisons instead of a settings lookup and a locale query. Its three
// fields belong together: portuguese means something only once chosen is true, and holds only
// while version still equals the settings store's version. menu_text is the one place that writes
// them.
struct UiTextState {
    // False until the first call of menu_text has made a choice. The version alone could not tell
    // this: a zeroed version field would match a settings version of 0, and the menu would stay
    // English without the setting or the locale having been looked at.
    bool chosen;
    // True picks text_pt_br with English filling its gaps, false picks text_en. With two tables
    // one flag is enough; a third language would need an index or a table pointer here, and a
    // different result from choose_portuguese.
    bool portuguese;
    // Compared for equality only, so nothing here depends on the number growing or on the size of
    // its steps. A change to an unrelated setting that moves the version also causes a new choice,
    // which gives the same answer at the cost of one more lookup.
    uint32_t version;  // cfg_version at the choice
};
// Static storage, so it starts zeroed: chosen is false and the first menu_text call makes the
// choice. It has no lock; a call from a second thread could see the fields half updated, for
// example a new version beside the old language.
UiTextState S;

// Decides the language in two steps: a value in the setting settles it, and only an empty one lets
// the system's locale decide. So "pt-BR" gives Portuguese on any system, "en" gives English even
// on a Portuguese system, and an empty setting with a locale that begins with "pt" gives
// Portuguese. It reads no cached state and stores nothing; menu_text calls it again whenever the
// settings version has moved.
bool choose_portuguese() {
    // The result is dereferenced at once with no null check, so this relies on cfg_word handing
    // back a string, empty when there is no value, and not a null pointer.
    const char* v = cfg_word("KEZ_MENU_LANG");
    // Any text that is not empty ends the decision here, also one that names no known language:
    // "fr" fails both comparisons and gives English without asking the locale. The match is exact
    // and case-sensitive, unlike the prefix test on the locale below, so a setting of "pt-PT"
    // gives English while a locale of "pt-PT" gives Portuguese.
    if (*v) return strcmp(v, "pt-BR") == 0 || strcmp(v, "pt") == 0;
    // Portugal's locale too: the closest of the two tables.
    return strncmp(plat_user_locale(), "pt", 2) == 0;
}

}  // namespace

// Gives the text for an id in the menu's current language. Each call first checks whether the
// settings have changed since the last choice, so a new menu language shows at the next call with
// no restart and no notice from the code that changed it. The pointer refers to a constant string:
// the caller must not free or write it, and it stays valid for the whole run. A pointer kept
// across a language change still shows the old language, so fetch the text again when drawing.
const char* menu_text(UiTextId id) {
    // The cast lets one comparison cover both ends of the range: an id of -1 becomes 4294967295
    // and is refused just like UI_TEXT_COUNT itself, the first number past the last text. The
    // caller gets an empty string and not null, so the result can be drawn or measured without a
    // check. Returning here also keeps a bad id from indexing either table below.
    if ((uint32_t)id >= UI_TEXT_COUNT) return "";
    // The version is read before the setting: a change in between is seen at the next call.
    const uint32_t version = cfg_version();
    // True at the first call and after each change of the settings version. With a stored version
    // of 7 and a current one of 7 the cached language is used; once the store reports 8, the
    // choice is made anew, once, and later calls at 8 skip it. A change of the system's locale
    // alone does not move this test, so it is noticed only at the next settings change.
    if (!S.chosen || S.version != version) {
        S.portuguese = choose_portuguese();
        // Stores the number read before the choice, not a fresh one. Say 5 was read and the
        // setting then changes, making the store's version 6, while the choice is being made: 5 is
        // kept, the next call finds 6 and chooses again. Calling cfg_version here instead would
        // store 6 beside a language that may have been chosen from the older value, and nothing
        // would correct it until another change.
        S.version = version;
        S.chosen = true;
    }
    // Both tables are indexed by the id directly, so a row's position is what counts and the id
    // names beside the rows are only comments. A new id needs a row at the same place in both
    // tables. Leaving one out shifts each later text by one and leaves a null pointer at the end,
    // which compiles; a lost comma does the same, as neighbouring string literals join into one.
    // One row too many does not compile. A row with placeholders such as "%s" or "%.1f" is
    // returned unformatted, so its translation must take the same arguments in the same order.
    const char* pt = text_pt_br[id];
    // The fallback works per text, not per language: a Portuguese row that is null or empty shows
    // the English text while the rest of the menu stays Portuguese. The null test must come before
    // the dereference, since a table with too few rows ends in null pointers. The whole chain of
    // && is the condition of the ?:, so a false part at any point leads to text_en. The English
    // row has no fallback of its own and is returned as it is, so that table must be complete.
    return S.portuguese && pt && *pt ? pt : text_en[id];
}
