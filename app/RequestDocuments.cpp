// PDF documents and user manuals, the project's configuration files, and
// data sets from separated text.
#include "app/Request.h"

#include "common/ConfigFile.h"
#include "common/InputLimits.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/containers/DataContainer.h"
#include "database/CurveChart.h"
#include "database/DataPool.h"
#include "database/DigitalAnalogScale.h"
#include "database/FileDocuments.h"
#include "database/ProjectSettings.h"
#include "database/SeparatedText.h"
#include "database/Table.h"
#include "database/VisualElement.h"
#include "session/User.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <botan/base64.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ptree = boost::property_tree::ptree;

CFrontendMessage projectNotOpen()
{
    return CFrontendMessage::fromError(5, "Project Not Open");
}

// ---- PDF documents and user manuals ----------------------------------------

constexpr const char* kPdfVersion = "0.0.3";
// Larger manual files are not handed out.
constexpr std::uintmax_t kMaxManualBytes = 256u * 1024 * 1024;

std::string metaLanguage(database::DBFile& document)
{
    try {
        return ptreeExtension::getString(document.getMetaTree(), "language");
    } catch (const std::exception&) {
        // Such documents can only match a requested language that is itself empty.
        return {};  // a document without readable meta is in no language
    }
}

// The manual in the user's language, whole; none when it cannot be read.
std::optional<std::string> readManual(const std::string& userLanguage)
{
    // The German manual is chosen for "de"; every other language, including an empty one, gets the
    // English file.
    const fs::path path = fs::path(CConfigFile::getApplicationFolder()) /
                          (userLanguage == "de" ? "Ondara_Benutzerhandbuch.pdf" : "Ondara_User_manual.pdf");
    // Opening at the end lets tellg report the size without a separate query.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return std::nullopt;
    const std::streamoff size = file.tellg();
    // A failed tellg gives a negative size, which is refused along with oversized files.
    if (size < 0 || static_cast<std::uintmax_t>(size) > kMaxManualBytes)
        return std::nullopt;
    // The buffer is sized first, then the stream is rewound to read the whole file into it in one
    // call.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(bytes.data(), size))
        return std::nullopt;
    return bytes;
}

// ---- Project export to configuration files ---------------------------------

// What the front end chose to export.
struct ExportChoice {
    // Ids of visual elements to export; each is written by exportDocument.
    std::vector<int> visuals;
    // Data-set ids; together with devices they also limit which bindings elementXml keeps.
    std::vector<int> dataFiles;
    std::vector<std::string> devices;
    // Sensor ids paired by index with duplicates; filterSettings keeps a device only when both
    // match at the same index.
    std::vector<int> ids;
    std::vector<int> duplicates;
    // Absent means every trigger setting is kept; present, even when empty, means only the listed
    // names are kept.
    std::optional<std::vector<std::string>> triggers;
    // Positions of virtual channels to keep; as with triggers, an absent list keeps all of them.
    std::optional<std::vector<int>> virtuals;
};

// The unnamed children of the key; std::length_error for a list longer than
// the front end ever sends.
const ptree& listOf(const ptree& context, const std::string& key)
{
    // A static empty tree lets a missing key return a reference that stays valid after the call.
    static const ptree none;
    const auto list = context.get_child_optional(key);
    if (!list)
        return none;
    if (list->size() > inputLimits::kMaxListEntries)
        throw std::length_error("the list \"" + key + "\" is too long");
    return *list;
}

ExportChoice readExportChoice(const ptree& context)
{
    ExportChoice choice;
    choice.visuals = ptreeExtension::getChildValues(listOf(context, "visuals"), "");
    choice.dataFiles = ptreeExtension::getChildValues(listOf(context, "datafiles"), "");
    choice.devices = ptreeExtension::getChildStrings(listOf(context, "devices"), "");
    choice.ids = ptreeExtension::getChildValues(listOf(context, "ids"), "");
    choice.duplicates = ptreeExtension::getChildValues(listOf(context, "duplicate"), "");
    // Presence is checked first, so a missing key leaves the optional empty rather than holding an
    // empty list.
    if (context.get_child_optional("trigger"))
        choice.triggers = ptreeExtension::getChildStrings(listOf(context, "trigger"), "");
    if (context.get_child_optional("virtual"))
        choice.virtuals = ptreeExtension::getChildValues(listOf(context, "virtual"), "");
    return choice;
}

// "~" or "~/..." in the user's home folder; other paths unchanged.
fs::path expandHome(const std::string& path)
{
    // Only "~" and a "~/" prefix are expanded; "~name" and every other path stay unchanged.
    if (path != "~" && path.rfind("~/", 0) != 0)
        return path;
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw std::runtime_error("the home folder is not known");
    // For "~" the suffix is empty; for "~/a/b" it is "a/b", joined to HOME.
    return fs::path(home) / path.substr(std::min<std::size_t>(path.size(), 2));
}

// The text after every XML declaration it starts with.
std::string withoutDeclaration(std::string text)
{
    static const std::string declaration = "<?xml version=";
    for (;;) {
        // Each pass erases everything up to and including the next "?>", so any text before a
        // declaration goes too. For example, `<?xml version="1.0"?><a/>` becomes "<a/>".
        const std::size_t at = text.find(declaration);
        if (at == std::string::npos)
            return text;
        const std::size_t end = text.find("?>", at + declaration.size());
        // A declaration without "?>" ends the loop and is left in place.
        if (end == std::string::npos)
            return text;
        text.erase(0, end + 2);
    }
}

std::string envelope(int fileType, const std::string& meta, const std::string& source)
{
    // Declarations are stripped from meta and source so they can sit inside the one root element.
    return "<root><type>" + std::to_string(fileType) + "</type><meta>" + withoutDeclaration(meta) + "</meta><src>" +
           withoutDeclaration(source) + "</src></root>";
}

std::string xmlText(const ptree& tree)
{
    std::ostringstream out;
    // An indent count of 0 writes the XML without indentation.
    boost::property_tree::write_xml(out, tree, boost::property_tree::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

// Writes files into the export folder only, and remembers what it could not write.
class ExportFolder {
public:
    explicit ExportFolder(fs::path folder) : m_folder(std::move(folder)) {}

    // False (with the reason kept) when the folder neither exists nor can be made.
    bool prepare()
    {
        // The error_code overloads report failure through the code instead of throwing, so one bad
        // folder becomes a recorded failure.
        std::error_code error;
        fs::create_directories(m_folder, error);
        // The check runs even when creation failed, because the folder may already exist.
        if (!fs::is_directory(m_folder, error)) {
            m_failures.push_back("the folder " + m_folder.string() + " could not be made");
            return false;
        }
        return true;
    }

    // Writes (replaces) the file of that name in the folder; the name is
    // reduced to a plain file name first.
    void write(const std::string& name, const char* bytes, std::size_t length)
    {
        const std::optional<fs::path> path = pathOf(name);
        if (!path) {
            m_failures.push_back("\"" + name + "\" is no file name of the folder");
            return;
        }
        // trunc replaces any file of that name; if opening fails, the stream is false and nothing
        // is written.
        std::ofstream file(*path, std::ios::binary | std::ios::trunc);
        if (file)
            file.write(bytes, static_cast<std::streamsize>(length));
        // Closing before the check means both write errors and close errors are recorded.
        file.close();
        if (!file)
            m_failures.push_back(name + " could not be written");
    }
    void write(const std::string& name, const std::string& text) { write(name, text.data(), text.size()); }
    // Adds a failure that did not come from writing, such as an unknown document id or unwritable
    // settings.
    void fail(const std::string& what) { m_failures.push_back(what); }

    const std::vector<std::string>& failures() const { return m_failures; }

private:
    // Separators and control characters become "_"; none for a name with a
    // ".." part, which would leave the folder, and for one that names a link.
    std::optional<fs::path> pathOf(const std::string& name) const
    {
        std::string safe;
        std::size_t partStart = 0;
        // The loop runs one step past the end so the last part is checked like the others.
        for (std::size_t i = 0; i <= name.size(); ++i) {
            const bool separator = i == name.size() || name[i] == '/' || name[i] == '\\';
            if (!separator) {
                const auto c = static_cast<unsigned char>(name[i]);
                // For example, "a/b" becomes "a_b", and a tab in "x<TAB>y" becomes "x_y".
                safe += c < 0x20 || c == 0x7f ? '_' : name[i];
                continue;
            }
            // A part that is exactly "..", as in "a/../b", refuses the whole name; "..." is
            // allowed.
            if (name.compare(partStart, i - partStart, "..") == 0 && i - partStart == 2)
                return std::nullopt;
            // Separators inside the name become "_", while the end of the name adds nothing.
            if (i < name.size())
                safe += '_';
            partStart = i + 1;
        }
        if (safe.empty() || safe == "." || safe == "..")
            return std::nullopt;
        const fs::path path = m_folder / safe;
        std::error_code error;
        // Since no separators remain, the parent check holds for every plain name; a name that is
        // an existing link is refused, so writing cannot follow it.
        if (fs::is_symlink(path, error) || path.parent_path() != m_folder)
            return std::nullopt;
        return path;
    }

    fs::path m_folder;
    std::vector<std::string> m_failures;
};

const char* visualFileStem(database::ElementType type)
{
    switch (type) {
    case database::kElementAnalogScale: return "Analog Scale ";
    case database::kElementDigitalScale: return "Digital Scale ";
    case database::kElementDiagram: return "Diagram ";
    case database::kElementTable: return "Table ";
    case database::kElementScope: return "Scope ";
    // Null for other element types, so exportDocument falls back to the document name plus its id.
    default: return nullptr;
    }
}

// The element's XML form with only the bindings of the listed data sets and devices.
std::string elementXml(database::CVisualElement& element, const ExportChoice& choice)
{
    // Charts, tables and scales get XML limited to the chosen bindings; other elements get their
    // full XML tree.
    if (auto* chart = dynamic_cast<database::CCurveChart*>(&element))
        return chart->toXml(choice.dataFiles, choice.devices);
    if (auto* table = dynamic_cast<database::CTable*>(&element))
        return table->toXml(choice.dataFiles, choice.devices);
    if (auto* scale = dynamic_cast<database::CDigitalAnalogScale*>(&element))
        return scale->toXml(choice.dataFiles, choice.devices);
    return xmlText(element.getXmlTree());
}

void exportDataSet(ExportFolder& folder, database::DBFile& file)
{
    // For id 12 this writes "DataFile 12.xml" with the meta and "DataFile 12data.xml" with the raw
    // block.
    const std::string stem = "DataFile " + std::to_string(file.getId());
    folder.write(stem + ".xml", envelope(file.getFileType(), file.getMetaDataXML(), ""));
    std::unique_ptr<const char[]> copy;  // a data pool hands out a copy of its block
    const char* block = nullptr;
    try {
        block = file.getData();
    } catch (const std::invalid_argument&) {
        // a data set without a block has an empty payload
    }
    if (block && dynamic_cast<database::DataPool*>(&file))
        copy.reset(block);
    // The length is read only when a block exists; a length of zero or less writes an empty file.
    const int length = block ? file.getDataLength() : 0;
    folder.write(stem + "data.xml", block, length > 0 ? static_cast<std::size_t>(length) : 0);
}

void exportDocument(ExportFolder& folder, database::DBProjectFile& project, const ExportChoice& choice, int id)
{
    const std::shared_ptr<database::DBFile> file = project.getFileById(id);
    // An unknown id is recorded as a failure, and the export goes on with the next id.
    if (!file) {
        folder.fail("the project has no document " + std::to_string(id));
        return;
    }
    if (file->getFileType() == database::kFileDataPool) {
        exportDataSet(folder, *file);
        return;
    }
    // Other documents get their name plus ".xml" and an envelope with meta only.
    std::string name = file->getName() + ".xml";
    std::string source;
    if (auto element = std::dynamic_pointer_cast<database::CVisualElement>(file);
        element && file->getFileType() == database::kFileVisualElement) {
        // Visual elements of a known type get names such as "Diagram 7.xml" and their filtered XML
        // as source.
        if (const char* stem = visualFileStem(element->getType())) {
            name = stem + std::to_string(id) + ".xml";
            source = elementXml(*element, choice);
        } else {
            // A visual element of another type is named after the document plus its id, with an
            // empty source.
            name = file->getName() + std::to_string(id) + ".xml";
        }
    }
    folder.write(name, envelope(file->getFileType(), file->getMetaDataXML(), source));
}

// Text as XML element content.
std::string escapedXmlText(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // Only &, < and > are escaped, which is enough for element content but not for attribute
    // values.
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string projectXml(database::DBProjectFile& project, const std::vector<int>& sensorIds)
{
    ptree info = project.toInfoTree();
    std::string sensors;
    // Ids are joined with a trailing separator; for example, [3,5] gives "3;5;".
    for (int id : sensorIds)
        sensors += std::to_string(id) + ";";
    info.put("sensors", sensors);
    std::ostringstream json;
    boost::property_tree::write_json(json, info, true);
    // The project info is written as pretty-printed JSON, then escaped as text inside a root
    // element.
    return "<root>" + escapedXmlText(withoutDeclaration(json.str())) + "</root>";
}

// The devices of the chosen sensor ids and duplicate ids, the chosen trigger
// settings and virtual channels.
void filterSettings(ptree& tree, const ExportChoice& choice)
{
    if (const auto devices = tree.get_child_optional("settings.dev.devices")) {
        const std::vector<ptree> collected = ptreeExtension::getChildren(*devices, "device");
        // The whole settings.dev subtree is replaced, so only the devices added back remain under
        // it.
        tree.put_child("settings.dev", ptree());
        for (const ptree& device : collected)
            for (std::size_t k = 0; k < choice.ids.size() && k < choice.duplicates.size(); ++k)
                if (ptreeExtension::getInt(device, "sensorid") == choice.ids[k] &&
                    ptreeExtension::getInt(device, "duplicatedeviceid") == choice.duplicates[k])
                    tree.add_child("settings.dev.devices.device", device);
    }
    if (choice.triggers) {
        ptree kept;
        for (const std::string& name : *choice.triggers)
            if (const auto trigger = tree.get_child_optional("settings.triggersettings." + name))
                kept.add_child(name, *trigger);
        tree.put_child("settings.triggersettings", kept);
    }
    if (choice.virtuals) {
        const std::vector<ptree> entries =
            ptreeExtension::getChildren(ptreeExtension::getChild(tree, "settings.virtualchannels.vchannels"), "");
        ptree kept;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Entries are chosen by position. For example, virtuals [0,2] keeps the first and the
            // third channel.
            if (std::find(choice.virtuals->begin(), choice.virtuals->end(), static_cast<int>(i)) == choice.virtuals->end())
                continue;
            ptree entry = entries[i];
            const std::vector<ptree> devices = ptreeExtension::getChildren(ptreeExtension::getChild(entry, "devices"), "");
            entry.put_child("devices", ptree());
            // The channel's devices are added back under the name "device", whatever their keys
            // were before.
            for (const ptree& device : devices)
                entry.add_child("devices.device", device);
            kept.add_child("vchannel", entry);
        }
        tree.put_child("settings.virtualchannels.vchannels", kept);
    }
}

// ---- Data sets from separated text -----------------------------------------

constexpr int kImportedSensorType = 257;

CFrontendMessage importAnswer(bool done)
{
    return CFrontendMessage::fromAnswer(7, done ? "Ok" : "Failed");
}

std::string firstEntry(const ptree& context, const std::string& key, bool& present)
{
    const std::vector<std::string> entries = ptreeExtension::getChildStrings(ptreeExtension::getChild(context, key), "");
    // Once one key has no entries, present stays false for every later call.
    present = present && !entries.empty();
    return entries.empty() ? std::string() : entries.front();
}

std::shared_ptr<database::DataPool> importedDataSet(const database::SeparatedText& table, std::size_t k, int projectId,
                                                    std::time_t now)
{
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName(table.names[k]);
    // A creation time below zero from the text's date falls back to the import time.
    const std::time_t created = database::DBFile::timeFromString(table.dates[k]);
    pool->setCreationDate(created >= 0 ? created : now);
    pool->setModifyDate(now);
    // Column 0 is the x axis of every imported data set, and column k gives the name, date, y unit
    // and y values.
    pool->setXUnit(unitFromString(table.units[0]));
    pool->setYUnit(unitFromString(table.units[k]));
    pool->setProjectId(projectId);
    pool->setXSensorType(kImportedSensorType);
    pool->setSensorType(kImportedSensorType);
    pool->setXSensorMode(0);
    pool->setSensorMode(0);
    pool->setXSensorChannelIndex(0);
    pool->setSensorChannelIndex(0);
    pool->setColor("red");
    // Every column has one value per row, so the x column is never shorter.
    pool->setSamples(table.columns[0].data(), table.columns[k].data(), table.lengths[k]);
    return pool;
}

}  // namespace

CFrontendMessage CRequest::pdfDocument(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    if (!session.isLoggedIn())
        return CFrontendMessage::fromError(1, "Not Logged In");
    // The language is checked with readId before getLanguageCode turns it into the code used for
    // matching.
    const std::string language = CConfigFile::getLanguageCode(inputLimits::readId(context, "language"));
    const bool content = ptreeExtension::getBool(context, "content");
    const std::string action = ptreeExtension::getString(context, "action");
    database::DBProjectFile& project = session.getProject();

    if (action == "save") {
        if (project.getId() < 0)
            return projectNotOpen();
        std::vector<std::uint8_t> bytes;
        try {
            // The true argument lets whitespace in the base64 text be ignored while decoding.
            const auto decoded = Botan::base64_decode(ptreeExtension::getString(context, "data"), true);
            bytes.assign(decoded.begin(), decoded.end());
        } catch (const std::exception& e) {
            std::cout << "PDF document not decoded: " << e.what() << std::endl;
            return CFrontendMessage::fromError(14, "Couldnt load PDF");
        }
        ptree meta;
        meta.put("name", inputLimits::readId(context, "name"));
        meta.put("language", language);
        meta.put("type", static_cast<int>(database::kFilePdf));
        meta.put("version", kPdfVersion);
        auto document = std::make_shared<database::PDFFile>();
        document->setMetaTree(meta);
        document->setFileType(meta.get<int>("type"));
        document->setName("Pdf");
        // The decoded bytes are handed over with their length as an int.
        document->setData(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        project.addFile(document);
        if (!SQLiteDatabase::getInstance().saveProject(project))
            return CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
        return CFrontendMessage::fromBool(false);
    }

    if (action == "manual") {
        const CUser* user = session.loginLastUser();
        // A manual that cannot be read falls through to the project's PDF documents below.
        if (const auto manual = readManual(user ? user->getLanguage() : std::string()))
            return CFrontendMessage::fromBytes(manual->data(), manual->size(), 1);
    }

    std::shared_ptr<database::DBFile> chosen;
    ptree list;
    // A document in the requested language always becomes the chosen one, so the last match wins;
    // an English one is taken only while nothing is chosen yet. For example, [de, en, fr] asked
    // for "fr" skips de and chooses en, then fr.
    for (const auto& document : project.getFilesByType(database::kFilePdf)) {
        const std::string documentLanguage = metaLanguage(*document);
        const bool wanted = documentLanguage == language;
        const bool english = !chosen && (documentLanguage == "en" || documentLanguage == "ENU");
        if (!wanted && !english)
            continue;
        chosen = document;
        if (!content)
            list.add_child("pdf.file", document->getInfoTree());
    }
    if (content) {
        if (!chosen)
            return CFrontendMessage::fromError(14, "Couldnt load PDF");
        const char* data = chosen->getData();
        const int length = chosen->getDataLength();
        // A null block or a length of zero or less sends no bytes.
        return CFrontendMessage::fromBytes(data, data && length > 0 ? static_cast<std::size_t>(length) : 0, 1);
    }
    if (!chosen)
        return CFrontendMessage::fromBool(false);
    return CFrontendMessage::fromTreeDefault(list);
}

CFrontendMessage CRequest::exportProjectFiles(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    database::DBProjectFile& project = session.getProject();
    if (project.getId() < 0)
        return projectNotOpen();
    // Too long a list throws length_error out of this method before anything is written.
    const ExportChoice choice = readExportChoice(context);
    ExportFolder folder(expandHome(CConfigFile::getHomeFolder()) / "zelvoconfigs");
    if (folder.prepare()) {
        // Visual elements are written first, then data sets, each in request order.
        for (const std::vector<int>* ids : {&choice.visuals, &choice.dataFiles})
            for (int id : *ids)
                exportDocument(folder, project, choice, id);
        // Project.xml is written whenever the folder is ready, even when documents failed.
        folder.write("Project.xml", projectXml(project, choice.ids));
        const std::shared_ptr<database::CProjectSettings> settings = session.getProjectSettings();
        // Errors from the settings tree, including those of filterSettings, become one recorded
        // failure instead of ending the export.
        try {
            if (!settings)
                throw std::runtime_error("the project has none");
            ptree tree = settings->toFrontendTree();
            filterSettings(tree, choice);
            folder.write("Settings.xml", envelope(settings->getFileType(), settings->getMetaData(), xmlText(tree)));
        } catch (const std::exception& e) {
            folder.fail(std::string("the settings could not be written: ") + e.what());
        }
    }
    // Any failure answers code 8 listing every reason, for example "Export failed: the project has
    // no document 4;".
    if (folder.failures().empty())
        return CFrontendMessage::fromString("", 5);
    std::string reason = "Export failed:";
    for (const std::string& failure : folder.failures())
        reason += " " + failure + ";";
    std::cout << reason << std::endl;
    return CFrontendMessage::fromError(8, reason);
}

CFrontendMessage CRequest::importDataFile(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    bool present = true;
    const std::string data = firstEntry(context, "data", present);
    // The name is read only so that a missing name marks the request as incomplete.
    firstEntry(context, "name", present);
    const std::string size = firstEntry(context, "size", present);
    std::cout << "Data Size: " << size.size() << std::endl;
    // Data shorter than three characters is refused before the project or parser is consulted.
    if (!present || data.size() < 3)
        return importAnswer(false);
    std::cout << "DataCount: " << 0 << std::endl;
    database::DBProjectFile& project = session.getProject();
    if (project.getId() < 0)
        return importAnswer(false);

    database::SeparatedText table;
    try {
        table = database::parseSeparatedText(data);
        // Column names must pass checkId; one bad name refuses the whole import.
        for (const std::string& name : table.names)
            inputLimits::checkId(name);
    } catch (const std::exception& e) {
        std::cout << "data file not imported: " << e.what() << std::endl;
        return importAnswer(false);
    }

    const std::time_t now = std::time(nullptr);
    SQLiteDatabase& store = SQLiteDatabase::getInstance();
    bool stored = true;
    // Column 0 holds x values, and each later column becomes one data set; three columns give two.
    // The loop stops after the first failed save.
    for (std::size_t k = 1; k < table.columns.size() && stored; ++k) {
        auto pool = importedDataSet(table, k, project.getId(), now);
        // The pool joins the project before its save, and its container is made only when the save
        // succeeds.
        project.addFile(pool);
        stored = store.saveFile(pool);
        if (stored)
            session.getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);
    }
    // The project is saved even after a failed file save, and the answer is false if either save
    // failed.
    stored = store.saveProject(project) && stored;
    if (!stored)
        std::cout << "data file not imported: " << CZelDIMSessionInfo::kSaveFailed << std::endl;
    return importAnswer(stored);
}
