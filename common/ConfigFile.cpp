/*
 * Holds the engine's configuration as a property tree read from an ini file in the application
 * folder, fills in missing defaults, and rewrites the whole file through a temporary file and a
 * rename after every change. One mutex guards both the tree and the file, and every setter reaches
 * put or addSection, which keep it held across the write. The typed getters turn missing or
 * unreadable values into fallbacks: -1, an empty string, 0, or, for the data-sharing port and file
 * size, a logged default. Colours are stored as packed 32-bit numbers with red in the top byte and
 * alpha in the lowest, parsed from hex text.
 */
#include "common/ConfigFile.h"

#include "common/SharedConstants.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

namespace pt = boost::property_tree;

namespace {

// Default colours in the order they are written.
constexpr std::array<std::pair<const char*, const char*>, 18> kDefaultColors = {{
    {"black", "#000000"},     {"blue", "#0000FF"},         {"brown", "#792C2C"},
    {"orange", "#FFA500"},    {"orangered", "#FF4500"},    {"red", "#FF0000"},
    {"darkred", "#BB0000"},   {"firebrick", "#B22222"},    {"orchid", "#DA70D6"},
    {"mediumpurple", "#9370DB"}, {"blueviolet", "#BA2BE2"}, {"indigo", "#4B00B2"},
    {"skyblue", "#87CEEB"},   {"dodgerblue", "#1E90FF"},   {"midnightblue", "#191970"},
    {"darkgreen", "#006400"}, {"green", "#00B000"},        {"yellowgreen", "#9ACD32"},
}};

// Data-sharing keys written when missing, each one on its own, without touching keys that are
// already present.
constexpr std::array<std::pair<const char*, int>, 6> kDatasharingDefaults = {{
    {"UDP_Port", 25001},
    {"TCP_Port", 25005},
    {"active", 1},
    {"maxFileSize", 64},
    {"maxSessions", 5},
    {"maxClientsSessions", 20},
}};

// Property-tree path "section.key"; the tree splits it on '.', so put creates the section node
// when needed.
std::string dotted(const std::string& section, const std::string& key)
{
    return section + "." + key;
}

}  // namespace

// The folder is created, and an empty file is made if none exists, so read_ini always finds a
// file.
CConfigFile::CConfigFile(std::filesystem::path applicationFolder)
    : m_folder(std::move(applicationFolder)), m_filePath(m_folder / kFileName)
{
    std::filesystem::create_directories(m_folder);
    std::error_code ec;
    if (!std::filesystem::exists(m_filePath, ec))
        std::ofstream(m_filePath).close();
    try {
        pt::read_ini(m_filePath.string(), m_tree);
    } catch (const pt::ini_parser_error& e) {
        // A damaged file is replaced by defaults rather than stopping the engine.
        std::cout << "configuration file unreadable, using defaults: " << e.what() << std::endl;
        // fillDefaults then writes the defaults back, overwriting the unreadable file.
        m_tree.clear();
    }
    fillDefaults();
}

// Built on the first call from getApplicationFolder; later calls return the same object.
CConfigFile& CConfigFile::getInstance()
{
    static CConfigFile instance(getApplicationFolder());
    return instance;
}

// Fills only what is missing: each data-sharing key one by one, the colour list only when its
// section is absent as a whole, and WebSocket port 5000. Each set rewrites the file, so the file
// is written once per added key.
void CConfigFile::fillDefaults()
{
    if (!hasSection(zelvo::kDatasharing))
        addSection(zelvo::kDatasharing);
    for (const auto& [key, value] : kDatasharingDefaults)
        if (!hasKey(zelvo::kDatasharing, key))
            setInt(zelvo::kDatasharing, key, value);
    if (!hasSection(zelvo::kFrontendColor))
        for (const auto& [name, text] : kDefaultColors)
            setColor(zelvo::kFrontendColor, name, parseColor(text));
    if (!hasSection(zelvo::kCommunication))
        addSection(zelvo::kCommunication);
    if (!hasKey(zelvo::kCommunication, zelvo::kWebSocketPort))
        setInt(zelvo::kCommunication, zelvo::kWebSocketPort, 5000);
}

bool CConfigFile::writeFile()
{
    // Written beside and renamed over the file, so that a reader (or a crash)
    // never meets a half-written file.
    auto temporary = m_filePath;
    temporary += ".tmp";
    try {
        pt::write_ini(temporary.string(), m_tree);
        // The rename replaces the old file in one step. On any failure the temporary is removed
        // and false returned, while the in-memory tree keeps the new value.
        std::filesystem::rename(temporary, m_filePath);
        return true;
    } catch (const std::exception&) {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        return false;
    }
}

// Stores the value at section.key and writes the file under one lock. A tree error returns false
// without writing.
template <class T>
bool CConfigFile::put(const std::string& section, const std::string& key, const T& value)
{
    std::lock_guard lock(m_mutex);
    try {
        m_tree.put(dotted(section, key), value);
    } catch (const std::exception&) {
        return false;
    }
    return writeFile();
}

int CConfigFile::getInt(const std::string& section, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    // Returns -1 when the key is missing or is not an int, so a stored -1 cannot be told apart
    // from these cases.
    return m_tree.get_optional<int>(dotted(section, key)).value_or(-1);
}

bool CConfigFile::setInt(const std::string& section, const std::string& key, int value)
{
    return put(section, key, std::to_string(value));
}

std::string CConfigFile::getString(const std::string& section, const std::string& key)
{
    std::lock_guard lock(m_mutex);
    return m_tree.get_optional<std::string>(dotted(section, key)).value_or(std::string());
}

bool CConfigFile::setString(const std::string& section, const std::string& key, const std::string& text)
{
    return put(section, key, text);
}

bool CConfigFile::hasSection(const std::string& section) const
{
    std::lock_guard lock(m_mutex);
    // find looks only at top-level children, so the section name is not split on dots.
    return m_tree.find(section) != m_tree.not_found();
}

bool CConfigFile::hasKey(const std::string& section, const std::string& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_tree.find(section);
    return it != m_tree.not_found() && it->second.find(key) != it->second.not_found();
}

bool CConfigFile::addSection(const std::string& section)
{
    std::lock_guard lock(m_mutex);
    // The '\0' separator keeps the name as one key even if it contains dots; an empty value is
    // stored and the file rewritten.
    m_tree.put(pt::ptree::path_type(section, '\0'), std::string());
    return writeFile();
}

// A missing key gives the default silently. A value outside 1..65535, or one getInt cannot read
// (-1), is logged and replaced; e.g. 70000 gives 1234.
int CConfigFile::getDatasharingPort()
{
    if (!hasKey(zelvo::kDatasharing, zelvo::kDatasharingPort))
        return kDefaultDatasharingPort;
    const int port = getInt(zelvo::kDatasharing, zelvo::kDatasharingPort);
    if (port < 1 || port > 65535) {
        std::cout << "configuration: [" << zelvo::kDatasharing << "] " << zelvo::kDatasharingPort << " \""
                  << getString(zelvo::kDatasharing, zelvo::kDatasharingPort) << "\" is no port; "
                  << kDefaultDatasharingPort << " is used" << std::endl;
        return kDefaultDatasharingPort;
    }
    return port;
}

int CConfigFile::getDatasharingMaxFileSize()
{
    const std::string text = getString(zelvo::kDatasharing, zelvo::kMaxFileSize);
    const auto value = [&]() -> std::optional<long long> {
        try {
            std::size_t end = 0;
            // stoll must consume the whole text: "64" gives 64, while "64MB" stops after two
            // characters and counts as no number. Empty, unparsable or overflowing text throws and
            // also falls to the default.
            const long long number = std::stoll(text, &end);
            if (end == text.size())
                return number;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }();
    if (!value) {
        std::cout << "configuration: [" << zelvo::kDatasharing << "] " << zelvo::kMaxFileSize << " \"" << text
                  << "\" is no number; " << kDefaultMaxFileSizeMb << " MB is used" << std::endl;
        return kDefaultMaxFileSizeMb;
    }
    // Clamped into 1..kMaxFileSizeMb, e.g. 0 becomes 1 and 5000 becomes 1024.
    return static_cast<int>(std::clamp<long long>(*value, 1, kMaxFileSizeMb));
}

int CConfigFile::getWebSocketPort()
{
    return getInt(zelvo::kCommunication, zelvo::kWebSocketPort);
}

bool CConfigFile::setWebSocketPort(int port)
{
    return setInt(zelvo::kCommunication, zelvo::kWebSocketPort, port);
}

bool CConfigFile::getAllowNullOriginFromLocalhost()
{
    // A missing key reads as -1, and so counts as true.
    return getInt(zelvo::kCommunication, zelvo::kAllowNullOriginFromLocalhost) != 0;
}

bool CConfigFile::setColor(const std::string& section, const std::string& name, std::uint32_t packed)
{
    return put(section, name, std::to_string(packed));
}

std::uint32_t CConfigFile::getColorValue(const std::string& section, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    // Returns 0 when the colour is missing or is not an unsigned 32-bit number.
    return m_tree.get_optional<std::uint32_t>(dotted(section, name)).value_or(0);
}

std::uint32_t CConfigFile::getColor(const std::string& name)
{
    // An empty name reads the "black" entry.
    return getColorValue(zelvo::kFrontendColor, name.empty() ? "black" : name);
}

std::string CConfigFile::getColorsXml()
{
    pt::ptree colors;
    {
        std::lock_guard lock(m_mutex);
        // The subtree is copied under the lock and serialised after it is released. A missing
        // section gives the XML of an empty tree.
        if (auto child = m_tree.get_child_optional(zelvo::kFrontendColor))
            colors = *child;
    }
    std::ostringstream out;
    pt::write_xml(out, colors, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

std::uint32_t CConfigFile::parseColor(const std::string& text)
{
    // Reads two hex digits at pos. Past the end it yields 0, and a one-character tail reads as a
    // single digit.
    auto component = [&text](std::size_t pos) -> unsigned {
        std::string group = pos < text.size() ? text.substr(pos, 2) : std::string();
        return static_cast<unsigned>(std::strtoul(group.c_str(), nullptr, 16));
    };
    // Nine characters put alpha first: "#80102030" gives r 0x10, g 0x20, b 0x30, a 0x80. Any other
    // length reads three groups with alpha 255, so "#102030" packs to 0x102030FF.
    if (text.size() == 9)  // #AARRGGBB
        return packColor(component(3), component(5), component(7), component(1));
    return packColor(component(1), component(3), component(5), 255);  // #RRGGBB
}

std::uint32_t CConfigFile::packColor(unsigned r, unsigned g, unsigned b, unsigned a)
{
    // Red fills the top byte and alpha the lowest; each component is masked to 8 bits first.
    return (r & 0xFFu) << 24 | (g & 0xFFu) << 16 | (b & 0xFFu) << 8 | (a & 0xFFu);
}

pt::ptree CConfigFile::makeColorTree(const std::string& path, unsigned r, unsigned g, unsigned b,
                                     unsigned a)
{
    pt::ptree tree;
    // The packed colour is stored as decimal text; the path splits on dots like any other put.
    tree.put(path, std::to_string(packColor(r, g, b, a)));
    return tree;
}

std::string CConfigFile::getApplicationFolder()
{
    // The environment override is used when it is set and non-empty.
    if (const char* overridden = std::getenv("ONDARA_APP_SUPPORT"); overridden && *overridden)
        return overridden;
    return "/Library/Application Support/ZELVO/Ondara";
}

std::string CConfigFile::getHomeFolder()
{
    // Returned as literal text, without expanding it to the user's folder.
    return "~/";
}

std::string CConfigFile::getDatabasePath() const
{
    return (m_folder / "Ondara.db").string();
}

std::string CConfigFile::getVersionText()
{
    // The version text is followed by the compile date from __DATE__.
    return std::string("3.5.1 - ") + __DATE__;
}

std::string CConfigFile::getLanguageCode(const std::string& code)
{
    // Unknown codes pass through unchanged.
    if (code == "de") return "DEU";
    if (code == "en") return "ENU";
    if (code == "fr") return "FR";
    if (code == "sp") return "SPA";
    return code;
}
