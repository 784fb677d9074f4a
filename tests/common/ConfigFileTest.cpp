/*
 * Checks CConfigFile against zeldim.ini in a temporary folder: construction creates the folder and
 * writes the default sections, or adds missing keys to an existing file; getters parse with
 * fallbacks, and each setter rewrites the file. Static helpers for colours, language codes and
 * fixed texts are checked on their own.
 */
#include "common/ConfigFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using testsupport::readFile;
using testsupport::TempDir;

TEST(ConfigFile, FirstStartCreatesFolderAndDefaultsInOrder)
{
    TempDir dir;
    const auto folder = dir.path() / "a" / "b";
    // Neither folder level exists yet; the constructor creates both.
    CConfigFile config(folder);
    const std::string expected =
        "[Datasharing]\nUDP_Port=25001\nTCP_Port=25005\nactive=1\nmaxFileSize=64\nmaxSessions=5\n"
        "maxClientsSessions=20\n"
        "[frontendcolor]\nblack=255\nblue=65535\nbrown=2032938239\norange=4289003775\norangered=4282712319\n"
        "red=4278190335\ndarkred=3137339647\nfirebrick=2988581631\norchid=3664828159\nmediumpurple=2473647103\n"
        "blueviolet=3123438335\nindigo=1258337023\nskyblue=2278484991\ndodgerblue=512819199\n"
        "midnightblue=421097727\ndarkgreen=6553855\ngreen=11534591\nyellowgreen=2597139199\n"
        "[Communication]\nwebSocketPort=5000\n";
    // The defaults come out in exactly this order of sections and keys.
    EXPECT_EQ(readFile(folder / "zeldim.ini"), expected);
    EXPECT_EQ(config.getWebSocketPort(), 5000);
    // The database file lies in the same folder.
    EXPECT_EQ(config.getDatabasePath(), (folder / "Ondara.db").string());
}

TEST(ConfigFile, ExistingValuesStayAndMissingKeysAreAdded)
{
    TempDir dir;
    {
        std::ofstream ini(dir.path() / "zeldim.ini");
        ini << "[Datasharing]\nmaxSessions=7\n[frontendcolor]\nblack=255\n[Communication]\nwebSocketPort=abc\n";
    }
    CConfigFile config(dir.path());
    // An existing value is kept, and a key missing from the section gets its default.
    EXPECT_EQ(config.getInt("Datasharing", "maxSessions"), 7);
    EXPECT_EQ(config.getInt("Datasharing", "UDP_Port"), 25001);
    EXPECT_EQ(config.getColor("red"), 0u);  // an existing colour section is not completed
    EXPECT_EQ(config.getColor(""), 255u);   // the empty name means black
    // A value that is not a number reads as -1, which cast to uint16 becomes 65535.
    EXPECT_EQ(config.getWebSocketPort(), -1);
    EXPECT_EQ(static_cast<std::uint16_t>(config.getWebSocketPort()), 65535);
}

TEST(ConfigFile, SetWritesTheWholeFileAtOnce)
{
    TempDir dir;
    {
        CConfigFile config(dir.path());
        EXPECT_TRUE(config.setWebSocketPort(47001));
        EXPECT_TRUE(config.setString("Communication", "allowedOrigins", "http://a.example"));
        // Missing keys read as empty text or as -1.
        EXPECT_EQ(config.getString("Missing", "key"), "");
        EXPECT_EQ(config.getInt("Missing", "key"), -1);
    }
    // A fresh instance sees what the setters wrote.
    CConfigFile reread(dir.path());
    EXPECT_EQ(reread.getWebSocketPort(), 47001);
    EXPECT_EQ(reread.getString("Communication", "allowedOrigins"), "http://a.example");
}

TEST(ConfigFile, UnwritableFileReportsFalse)
{
    TempDir dir;
    CConfigFile config(dir.path());
    std::filesystem::remove(dir.path() / "zeldim.ini");
    std::filesystem::create_directory(dir.path() / "zeldim.ini");  // a folder cannot be written as a file
    // Writing fails, yet the in-memory tree already holds the new value.
    EXPECT_FALSE(config.setInt("Communication", "webSocketPort", 1));
    EXPECT_EQ(config.getWebSocketPort(), 1);  // the tree holds the new value
}

// The data-sharing port and size cap as the sharing reads them: missing or
// unusable values fall back, sizes are clamped.
TEST(ConfigFile, DatasharingPortAndMaxFileSize)
{
    TempDir dir;
    CConfigFile config(dir.path());
    // 1234 is the fallback when the key is missing.
    EXPECT_EQ(config.getDatasharingPort(), 1234);  // not among the defaults
    EXPECT_FALSE(config.hasKey("Datasharing", "port"));
    EXPECT_EQ(config.getDatasharingMaxFileSize(), 64);
    // The port accepts 1 to 65535 and otherwise falls back to 1234; numeric sizes are clamped to 1
    // to 1024, so "0" and "-5" give 1 and "99999999999" gives 1024, while text that is no whole
    // number gives 64.
    struct Case {
        const char* value;
        int port;
        int megabytes;
    } cases[] = {
        {"4000", 4000, 1024}, {"1", 1, 1},        {"65535", 65535, 1024}, {"0", 1234, 1},
        {"65536", 1234, 1024}, {"-5", 1234, 1},   {"abc", 1234, 64},      {"", 1234, 64},
        {"12x", 1234, 64},     {"99999999999", 1234, 1024},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(config.setString("Datasharing", "port", c.value));
        ASSERT_TRUE(config.setString("Datasharing", "maxFileSize", c.value));
        EXPECT_EQ(config.getDatasharingPort(), c.port) << c.value;
        EXPECT_EQ(config.getDatasharingMaxFileSize(), c.megabytes) << c.value;
    }
}

TEST(ConfigFile, ParseColor)
{
    struct Case {
        const char* text;
        std::uint32_t packed;
    } cases[] = {
        {"#FF0000", 0xFF0000FFu}, {"#80FF0000", 0xFF000080u}, {"#000000", 0x000000FFu},
        {"#GG0000", 0x000000FFu}, {"#1G0000", 0x010000FFu},   {"", 0x000000FFu},
    };
    // "#RRGGBB" packs as RRGGBB with FF appended, "#AARRGGBB" moves AA to the last byte, an
    // unreadable pair gives 0 and a partly readable one its leading digit, as "1G" gives 1.
    for (const auto& c : cases)
        EXPECT_EQ(CConfigFile::parseColor(c.text), c.packed) << c.text;
    // The first argument keeps only its low byte, 0x1FF becoming FF, and the bytes pack in
    // argument order.
    EXPECT_EQ(CConfigFile::packColor(0x1FF, 1, 2, 3), 0xFF010203u);
}

TEST(ConfigFile, LanguageCodesAndFixedFacts)
{
    // Known two-letter codes map to longer ones; anything else, upper case included, passes
    // unchanged.
    EXPECT_EQ(CConfigFile::getLanguageCode("de"), "DEU");
    EXPECT_EQ(CConfigFile::getLanguageCode("en"), "ENU");
    EXPECT_EQ(CConfigFile::getLanguageCode("fr"), "FR");
    EXPECT_EQ(CConfigFile::getLanguageCode("sp"), "SPA");
    EXPECT_EQ(CConfigFile::getLanguageCode("EN"), "EN");
    EXPECT_EQ(CConfigFile::getVersionText().rfind("3.5.1 - ", 0), 0u);
    EXPECT_EQ(CConfigFile::getHomeFolder(), "~/");
}

TEST(ConfigFile, ColorsXml)
{
    TempDir dir;
    CConfigFile config(dir.path());
    const std::string xml = config.getColorsXml();
    // The XML starts with its declaration and lists each colour as an element named after it,
    // holding the packed number.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
    EXPECT_NE(xml.find("<black>255</black><blue>65535</blue>"), std::string::npos);
}
