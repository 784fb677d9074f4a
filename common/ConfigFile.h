#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

// The engine's configuration: the ini file "zeldim.ini" in the
// application-support folder, held in memory as a property tree. Every set
// rewrites the whole file.
class CConfigFile {
public:
    // Loads (and creates with defaults) the file in the given folder.
    explicit CConfigFile(std::filesystem::path applicationFolder);

    // The process-wide instance, in getApplicationFolder().
    static CConfigFile& getInstance();

    int getInt(const std::string& section, const std::string& key);
    bool setInt(const std::string& section, const std::string& key, int value);
    std::string getString(const std::string& section, const std::string& key);
    bool setString(const std::string& section, const std::string& key, const std::string& text);
    bool hasSection(const std::string& section) const;
    bool hasKey(const std::string& section, const std::string& key) const;
    bool addSection(const std::string& section);

    // [Datasharing] port: the port data sharing listens on and announces;
    // kDefaultDatasharingPort when the key is missing, and (logged) when it
    // holds no port 1 to 65535.
    int getDatasharingPort();
    // [Datasharing] maxFileSize: the largest message, and data set in it,
    // accepted from a peer, in MB; clamped to 1 .. kMaxFileSizeMb, and
    // kDefaultMaxFileSizeMb (logged) when it is no number.
    int getDatasharingMaxFileSize();
    static constexpr int kDefaultDatasharingPort = 1234;
    static constexpr int kDefaultMaxFileSizeMb = 64;
    static constexpr int kMaxFileSizeMb = 1024;

    int getWebSocketPort();
    bool setWebSocketPort(int port);
    // [Communication] allowNullOriginFromLocalhost: true unless it is 0.
    bool getAllowNullOriginFromLocalhost();

    bool setColor(const std::string& section, const std::string& name, std::uint32_t packed);
    std::uint32_t getColorValue(const std::string& section, const std::string& name);
    std::uint32_t getColor(const std::string& name);
    std::string getColorsXml();

    static std::uint32_t parseColor(const std::string& text);
    static std::uint32_t packColor(unsigned r, unsigned g, unsigned b, unsigned a);
    static boost::property_tree::ptree makeColorTree(const std::string& path, unsigned r, unsigned g,
                                                     unsigned b, unsigned a);

    // "/Library/Application Support/ZELVO/Ondara", or ONDARA_APP_SUPPORT when set.
    static std::string getApplicationFolder();
    static std::string getHomeFolder();
    std::string getDatabasePath() const;
    const std::filesystem::path& getFilePath() const { return m_filePath; }
    static std::string getVersionText();
    static std::string getLanguageCode(const std::string& code);

private:
    template <class T>
    bool put(const std::string& section, const std::string& key, const T& value);
    bool writeFile();  // caller holds m_mutex
    void fillDefaults();

    static constexpr const char* kFileName = "zeldim.ini";
    std::filesystem::path m_folder;
    std::filesystem::path m_filePath;
    mutable std::mutex m_mutex;  // guards m_tree and the file
    boost::property_tree::ptree m_tree;
};
