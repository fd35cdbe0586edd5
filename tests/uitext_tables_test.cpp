// The menu's texts: both tables checked against facts given independently of them (the count,
// the ids of each group's ends, a sample of English texts, the fixed Portuguese texts word for
// word), the placeholders of every Portuguese text against its English one, and the choice of the
// menu language. The locale is read once per process, so each case of the choice from the
// environment runs in a fresh process of its own (the "threadsafe" death-test style re-executes
// this program for it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/cfg.h"
#include "platform/platform.h"
#include "ui/ui_text.h"

namespace {

static_assert(UI_TEXT_COUNT == 483);
static_assert(UI_BIND_SHAKE - UI_BIND_A + 1 == 25);        // the actions, in action order
static_assert(UI_KEY_PAGEDOWN - UI_KEY_SPACE + 1 == 61 - 37 + 1);  // key ids 37 to 61
static_assert(UI_PAD_RPADDLE2 - UI_PAD_SOUTH + 1 == 20);   // pad ids 1 to 20
static_assert(UI_PAD_TRIANGLE - UI_PAD_CROSS + 1 == 4);

// The placeholders of a text in order; bare counts the '%' signs that start none ("80 %").
std::vector<std::string> placeholders(const char* s, int* bare) {
    static const char* const known[] = {"%%", "%s", "%d", "%u", "%.0f", "%.1f", "%.2f"};
    std::vector<std::string> out;
    *bare = 0;
    for (const char* p = s; *p; ++p) {
        if (*p != '%') continue;
        const char* hit = nullptr;
        for (const char* k : known)
            if (strncmp(p, k, strlen(k)) == 0) hit = k;
        if (!hit) {
            ++*bare;
            continue;
        }
        out.emplace_back(hit);
        p += strlen(hit) - 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x;
    return s;
}

// Well-formed UTF-8: no stray continuation byte, no overlong or truncated sequence.
bool utf8_ok(const char* text) {
    const auto* s = (const unsigned char*)text;
    while (*s) {
        int n = *s < 0x80 ? 0 : (*s & 0xE0) == 0xC0 ? 1 : (*s & 0xF0) == 0xE0 ? 2 : (*s & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0 || *s == 0xC0 || *s == 0xC1) return false;
        ++s;
        for (int i = 0; i < n; ++i, ++s)
            if ((*s & 0xC0) != 0x80) return false;
    }
    return true;
}

TEST(UiTextTables, EveryEntryIsFilledAndKeepsItsPlaceholders) {
    int formats = 0;
    for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id) {
        SCOPED_TRACE(id);
        const char* en = text_en[id];
        const char* pt = text_pt_br[id];
        ASSERT_TRUE(en && *en);
        ASSERT_TRUE(pt && *pt);
        EXPECT_TRUE(utf8_ok(en));
        EXPECT_TRUE(utf8_ok(pt));
        int bare_en = 0, bare_pt = 0;
        const std::vector<std::string> want = placeholders(en, &bare_en);
        EXPECT_EQ(joined(placeholders(pt, &bare_pt)), joined(want)) << en << " | " << pt;
        // A format holds no lone '%': printf would take "% d" or "% o" for a conversion.
        if (!want.empty()) {
            ++formats;
            EXPECT_EQ(bare_en, 0) << en;
            EXPECT_EQ(bare_pt, 0) << pt;
        }
    }
    EXPECT_GT(formats, 0);
}

TEST(UiTextTables, EnglishSampleByIdAndPlaceholders) {
    struct Row {
        UiTextId id;
        uint32_t number;
        const char* text;
    };
    const Row rows[] = {
        {UI_MENU_WINDOW_SIZE, 0, "Window size"},
        {UI_MENU_RENDER_SCALE_GAME, 8, "Game (80 %)"},
        {UI_MENU_ASSUME_FOCUS_DESC, 143, "On (the default), the game keeps running while you are in another window, and the keyboard "
         "stays quiet until the window is in front again. Off, it pauses when its window loses focus, as "
         "on the Switch when Home is pressed; a load interrupted that way can stop for good."},
        {UI_MENU_OFF, 174, "Off"},
        // Mend: it said "the game itself is not saved" while the restart makes the exit's saves.
        {UI_MENU_RESTART_CONFIRM, 260, "Restart the game now? The settings and the game's saves are written first, as "
         "when quitting; progress since the game last saved is not kept."},
        {UI_MENU_TAB_SCREEN, 263, "Screen"},
        {UI_MENU_UPDATE_TOAST, 275, "New update available: %s — Press F1 for details"},
        {UI_PERF_LINE_FPS, 287, "%.0f fps"},
        {UI_MENU_OV_LOW01, 295, "0.1%% low %.0f"},
        {UI_MENU_OV_FMT_TEMP, 307, "%.0f °C"},
        {UI_BIND_A, 349, "A"},
        {UI_BIND_SHAKE, 373, "Shake (Motion Swing)"},
        {UI_KEY_SPACE, 378, "Space"},
        {UI_KEY_PAGEDOWN, 402, "Page Down"},
        {UI_KEY_NUM_FMT, 403, "Num %s"},
        {UI_PAD_SOUTH, 404, "South"},
        {UI_PAD_RPADDLE2, 423, "R Paddle 2"},
        {UI_PAD_CROSS, 424, "Cross"},
        {UI_PAD_TRIANGLE, 427, "Triangle"},
        {UI_MENU_VRAM_HEADROOM_DESC, 431, "Pre-allocates 256 MiB VMA blocks on a background thread to prevent allocation stutters, backing "
         "off above 85% VRAM budget."},
        {UI_MENU_CHEATS_WARN_BODY, 477, "Enabling cheats will permanently mark the current save profile as cheated and disable "
         "VantorAchievements on it.\n\nTip: You can create a separate save profile in Game -> Save "
         "Profiles for cheats and multiplayer with friends!"},
        {UI_MENU_ACH_STATUS_CASUAL, 481, "VantorAchievements: Disabled (Cheats Used)"},
        {UI_MENU_GPRESET_RECOMMENDED, 482, "Recommended"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ((uint32_t)r.id, r.number);
        EXPECT_STREQ(text_en[r.id], r.text) << r.number;
    }

    struct Format {
        UiTextId id;
        const char* placeholders;
    };
    const Format formats[] = {
        {UI_MENU_RENDER_SCALE_GAME, ""},  {UI_MENU_VRAM_HEADROOM_DESC, ""}, {UI_MENU_VERSION, "%s%s"},
        {UI_MENU_UPDATE_DOWNLOADING, "%.1f%.1f"}, {UI_MENU_OV_LOW1, "%%%.0f"},   {UI_MENU_OV_FMT_MS, "%.2f"},
        {UI_MENU_OV_FMT_SCENE, "%u%u%.0f%%"}, {UI_MENU_OV_FMT_FSR, "%d%%"},     {UI_BINDS_CANCEL_HINT, "%d"},
    };
    for (const Format& f : formats) {
        int bare = 0;
        EXPECT_EQ(joined(placeholders(text_en[f.id], &bare)), f.placeholders) << text_en[f.id];
    }
}

TEST(UiTextTables, FixedPortugueseTextsWordForWord) {
    struct Row {
        UiTextId id;
        const char* text;
    };
    const Row rows[] = {
        {UI_MENU_WINDOW_SIZE, "Tamanho da janela"},
        {UI_MENU_FULLSCREEN, "Tela cheia"},
        {UI_MENU_WINDOW_MODE, "Modo de janela"},
        {UI_MENU_WINDOW_MODE_WINDOWED, "Janela"},
        {UI_MENU_WINDOW_MODE_BORDERLESS, "Sem bordas"},
        {UI_MENU_WINDOW_MODE_FULLSCREEN, "Tela cheia"},
        {UI_MENU_OFF, "Desligado"},
        {UI_MENU_ON, "Ligado"},
        {UI_MENU_ACTION_FAILED, "não funcionou"},
        {UI_MENU_SAVE_FAILED, "não foi possível salvar as configurações"},
        {UI_MENU_TAB_SCREEN, "Tela"},
        {UI_MENU_TAB_GRAPHICS, "Gráficos"},
        {UI_MENU_TAB_GAME, "Jogo"},
        {UI_MENU_TAB_SOUND, "Som"},
        {UI_MENU_TAB_CONTROLS, "Controles"},
        {UI_MENU_TAB_MULTIPLAYER, "Multiplayer"},
        {UI_MENU_TAB_CHEATS, "Cheats"},
        {UI_MENU_TAB_MENU, "Menu"},
        {UI_MENU_TAB_ADVANCED, "Avançado"},
        {UI_MENU_TITLE, "Configurações do KEZ Vantor"},
        {UI_MENU_VERSION, "KEZ Vantor %s, jogo %s"},
        {UI_MENU_RESTART_PENDING, "Algumas mudanças valem depois de reiniciar."},
        {UI_MENU_UPDATE_TOAST, "Nova atualização disponível: %s — Pressione F1 para ver"},
        {UI_MENU_UPDATE_REMINDER, "Atualização disponível: %s (atual: %s)"},
        {UI_MENU_UPDATE_DOWNLOAD, "Baixar atualização"},
        {UI_MENU_UPDATE_NOW, "Atualizar agora"},
        {UI_MENU_UPDATE_DOWNLOADING, "Baixando... %.1f / %.1f MB"},
        {UI_MENU_UPDATE_APPLYING, "Iniciando atualizador..."},
        {UI_MENU_UPDATE_BROWSER, "Abrir no GitHub"},
        {UI_MENU_PLAYER_CONNECTED, "Jogador %d conectado"},
        {UI_MENU_PLAYER_DISCONNECTED, "Jogador %d desconectado"},
        {UI_MENU_CONTINUE, "Continuar"},
        {UI_MENU_QUIT, "Sair do jogo"},
        {UI_MENU_RESTART, "Reiniciar agora"},
        {UI_PERF_LINE_FPS, "%.0f fps"},
        {UI_MENU_SET_BY_ENV, "definido por variável de ambiente"},
        {UI_MENU_AFTER_RESTART, "após reiniciar"},
        {UI_MENU_DEFAULT_MARK, "padrão"},
        {UI_BINDS_PRESS_KEY, "Aperte uma tecla para %s..."},
        {UI_BINDS_PRESS_PAD, "Aperte um botão do controle para %s..."},
        {UI_BINDS_CANCEL_HINT, "Esc para cancelar (%d s)"},
        {UI_BINDS_TAKEN, "Movido %s de %s."},
        {UI_BINDS_SWAPPED, "Trocado %s com %s."},
        {UI_MENU_RESTART_CONFIRM, "Reiniciar o jogo agora? As configurações e os salvamentos do jogo são gravados "
         "antes, como ao sair; o progresso desde o último salvamento do jogo não é mantido."},
    };
    EXPECT_EQ(std::size(rows), 44u);
    for (const Row& r : rows) EXPECT_STREQ(text_pt_br[r.id], r.text) << (uint32_t)r.id;
}

// Texts that name a file or a setting of the system name this system's: the DLSS library that NGX
// loads from beside the program, and Windows itself in the Windows program; no text names the
// other system's files.
TEST(UiTextTables, TextsNameThisSystem) {
    const UiTextId naming_windows[] = {UI_MENU_GAME_LANG_AUTO, UI_MENU_HDR_DESC,       UI_MENU_AUDIO_CHANNELS_DESC,
                                       UI_MENU_MENU_LANG_AUTO, UI_MENU_MENU_LANG_DESC, UI_MENU_TIMER_1MS,
                                       UI_MENU_HEAP_LAZY_DESC};
    const char* const other[] = {PLAT_NAME("libnvidia-ngx", "nvngx_dlss"), PLAT_NAME(".so ", ".dll"),
                                 PLAT_NAME("Linux", "Windows"), PLAT_NAME("kez-vantor:", "kez-vantor.exe")};
    for (const char* const* table : {text_en, text_pt_br}) {
        const char* dlss = table[UI_MENU_DLAA_DESC];
        EXPECT_NE(strstr(dlss, plat_ngx_dlss_file()), nullptr) << dlss;
        EXPECT_NE(strstr(dlss, PLAT_NAME("kez-vantor.exe", "kez-vantor")), nullptr) << dlss;
        for (UiTextId id : naming_windows)
            EXPECT_EQ(strstr(table[id], "Windows") != nullptr, PLAT_NAME(true, false)) << table[id];
        for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id)
            for (const char* o : other) EXPECT_EQ(strstr(table[id], o), nullptr) << id << ": " << table[id];
    }
}

TEST(UiTextLookup, SettingChangeTakesTheVeryNextLookup) {
    plat_setenv("KEZ_MENU_LANG", nullptr);
    cfg_set("MENU_LANG", "pt-BR");
    EXPECT_STREQ(menu_text(UI_MENU_TAB_SCREEN), "Tela");
    cfg_set("MENU_LANG", "en");
    EXPECT_STREQ(menu_text(UI_MENU_TAB_SCREEN), "Screen");
    cfg_set("MENU_LANG", "pt");
    EXPECT_STREQ(menu_text(UI_MENU_TAB_SCREEN), "Tela");
    // Every id answers from its table, pointers that stay valid.
    for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id) EXPECT_EQ(menu_text((UiTextId)id), text_pt_br[id]) << id;
    cfg_set("MENU_LANG", "fr");
    for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id) EXPECT_EQ(menu_text((UiTextId)id), text_en[id]) << id;
    cfg_set("MENU_LANG", nullptr);
}

TEST(UiTextLookup, IdsPastTheLastAreEmpty) {
    plat_setenv("KEZ_MENU_LANG", nullptr);
    for (const char* lang : {"en", "pt-BR"}) {
        cfg_set("MENU_LANG", lang);
        EXPECT_STREQ(menu_text(UI_TEXT_COUNT), "") << lang;
        EXPECT_STREQ(menu_text((UiTextId)0xFFFFFFFFu), "") << lang;
        EXPECT_STRNE(menu_text(UI_MENU_ACH_STATUS_CASUAL), "") << lang;  // the last id has its text
    }
    cfg_set("MENU_LANG", nullptr);
}

// The locale from the environment is Linux's (Windows names the user's locale in its settings).
#ifndef _WIN32
TEST(UiTextLanguageDeathTest, SettingThenLocaleChooseTheLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* setting;  // KEZ_MENU_LANG; "" unset
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* want;  // the Screen tab's name
    };
    const Case cases[] = {
        {"pt", "", "", "", "Tela"},
        {"pt-BR", "", "", "en_US.UTF-8", "Tela"},
        {"pt-PT", "", "", "pt_BR.UTF-8", "Screen"},  // the setting wins over the locale
        {"fr", "", "", "pt_BR.UTF-8", "Screen"},
        {"en", "", "", "pt_BR.UTF-8", "Screen"},
        {"", "", "", "pt_PT.UTF-8", "Tela"},  // Portugal's locale too
        {"", "pt_BR.UTF-8", "", "en_US.UTF-8", "Tela"},
        {"", "en_US.UTF-8", "", "pt_BR.UTF-8", "Screen"},
        {"", "", "pt_BR.UTF-8", "en_US.UTF-8", "Tela"},
        {"", "", "", "C", "Screen"},
        {"", "", "", "", "Screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.lc_all + " / " + c.lc_messages + " / " + c.lang);
        EXPECT_EXIT(
            {
                plat_setenv("KEZ_MENU_LANG", c.setting);
                plat_setenv("LC_ALL", c.lc_all);
                plat_setenv("LC_MESSAGES", c.lc_messages);
                plat_setenv("LANG", c.lang);
                fprintf(stderr, "%s\n", menu_text(UI_MENU_TAB_SCREEN));
                plat_exit(0);  // flushes standard error
            },
            // A set language other than those is named, and English used.
            testing::ExitedWithCode(0),
            std::string("^") +
                (strcmp(c.setting, "pt-PT") == 0 || strcmp(c.setting, "fr") == 0
                     ? std::string("\\[host\\] cfg: KEZ_MENU_LANG=") + c.setting + " is not one of en, pt-BR, pt; en is used\n"
                     : std::string()) +
                c.want + "\n$");
    }
}

#endif

}  // namespace
