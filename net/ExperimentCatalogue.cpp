#include "net/ExperimentCatalogue.h"

#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "common/ptreeExtension.h"
#include "database/DBProjectFile.h"
#include "net/ExperimentDownloader.h"

#include <boost/property_tree/json_parser.hpp>

#include <cctype>
#include <iostream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace experiments {

namespace {
namespace catalogue {

const std::string kEmpty = "{}\n";

// The text with every broken UTF-8 sequence replaced by U+FFFD: the front
// end reads the catalogue as a WebSocket text message, which must be UTF-8.
std::string utf8(const std::string& text)
{
    return validUtf8(text, "\xEF\xBF\xBD");
}

const std::vector<std::string> kNoTexts;

const std::vector<std::string>& column(const SQLiteDatabase::Hierarchy& hierarchy, const std::string& name)
{
    const auto found = hierarchy.find(name);
    return found == hierarchy.end() ? kNoTexts : found->second;
}

// Bytes of the text as the JSON writer escapes it.
std::size_t escapedSize(const std::string& text)
{
    std::size_t size = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '/' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (c < 0x20)
            size += 6;
        else
            size += 1;
    }
    return size;
}

// An upper bound of the bytes one entry adds to the indented JSON text at
// that depth (0: a child of the root): indentation, quotes, colon, comma,
// line break and the closing line of an object.
std::size_t entrySize(std::size_t depth, const std::string& key, const std::string& value)
{
    return 2 * 4 * (depth + 1) + 8 + escapedSize(key) + escapedSize(value);
}

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class Builder {
public:
    Builder(const CatalogueInput& input, const std::string& userLanguage)
        : m_input(input), m_code(CConfigFile::getLanguageCode(userLanguage))
    {
        const std::string display =
            userLanguage.empty() || userLanguage == "de" ? "kategorie" : "kategorie_" + userLanguage;
        m_names = &column(input.hierarchy, display);
        if (display != "kategorie") {
            // A server may name the column by the catalogue code instead
            // ("kategorie_enu" for "en").
            m_codeNames = &column(input.hierarchy, "kategorie_" + lowerAscii(m_code));
        }
        if (input.downloadedIgnoresCase)
            for (const auto& id : input.downloaded)
                m_downloadedLower.insert(lowerAscii(id));
        const auto& keys = column(input.hierarchy, "suchfilter");
        for (std::size_t row = 0; row < keys.size(); ++row)
            m_rows.emplace(keys[row], row);  // the first row of a key wins
    }

    const ptree& tree()
    {
        for (const auto& [pnummer, entry] : m_input.projects)
            addExperiment(pnummer, entry);
        if (m_leftOut > 0)
            std::cout << "experiment catalogue: " << m_leftOut << " category paths left out (last: " << m_reason
                      << ")" << std::endl;
        return m_root;
    }

    std::string build()
    {
        const ptree& root = tree();
        if (root.empty())
            return kEmpty;
        std::ostringstream out;
        boost::property_tree::write_json(out, root, true);
        return out.str();
    }

private:
    void leaveOut(const std::string& reason, std::size_t paths = 1)
    {
        m_leftOut += paths;
        m_reason = reason;
    }

    // The texts of the user's language, else of "ENU", else of "DEU".
    const ptree* languageTexts(const ptree& file) const
    {
        for (const std::string& code : {m_code, std::string("ENU"), std::string("DEU")}) {
            const ptree* texts = ptreeExtension::childByKey(file, code);
            if (texts && !texts->empty())
                return texts;
        }
        return nullptr;
    }

    void addExperiment(const std::string& pnummer, const PossibleProjectEntry& entry)
    {
        if (entry.categories.empty())
            return;
        const ptree* texts = languageTexts(entry.file);
        if (!texts)
            return;
        ptree node;
        node.push_back({"name", ptree(utf8(ptreeExtension::childTextByKey(*texts, "title")))});
        node.push_back({"pnummer", ptree(utf8(pnummer))});
        // The merge of the directory stores the description as "descr".
        node.push_back({"desc", ptree(utf8(ptreeExtension::childTextByKey(*texts, "descr")))});
        const ptree* flag = ptreeExtension::childByKey(*texts, "download");
        const bool stored = m_input.downloadedIgnoresCase ? m_downloadedLower.count(lowerAscii(pnummer)) > 0
                                                          : m_input.downloaded.count(pnummer) > 0;
        const bool marked = flag && flag->get_value_optional<bool>().value_or(false);
        const bool downloaded = m_input.downloadedNeedsBoth ? stored && marked : stored || marked;
        node.push_back({"downloaded", ptree(downloaded ? "true" : "false")});
        for (const auto& [key, value] : node) {
            if (value.data().size() > kMaxCatalogueTextBytes) {
                leaveOut("experiment " + textForLog(pnummer) + ": " + key + " longer than " +
                             std::to_string(kMaxCatalogueTextBytes) + " bytes",
                         entry.categories.size());
                return;
            }
        }
        std::size_t paths = 0;
        for (const auto& path : entry.categories) {
            if (++paths > kMaxCataloguePaths) {
                leaveOut("experiment " + textForLog(pnummer) + ": more than " + std::to_string(kMaxCataloguePaths) +
                             " category paths",
                         entry.categories.size() - kMaxCataloguePaths);
                return;
            }
            const auto levels = displayPath(path);
            if (levels && !levels->empty())
                place(*levels, node);
        }
    }

    // The category name of a row: the display column's, else, where that is
    // empty or missing, the one of the column named by the catalogue code;
    // none past the end of both.
    const std::string* categoryName(std::size_t row) const
    {
        const std::string* name = row < m_names->size() ? &(*m_names)[row] : nullptr;
        if ((!name || name->empty()) && row < m_codeNames->size())
            name = &(*m_codeNames)[row];
        return name;
    }

    // The display names along the path: for each element, the category name
    // of the key made of the elements so far, or the element itself when it
    // is a product number; elements that are neither add no level. None when
    // the path is over the bounds; no levels when the input's count of
    // category names is not met.
    std::optional<std::vector<std::string>> displayPath(const std::vector<std::string>& path)
    {
        if (path.size() > kMaxCataloguePathElements) {
            leaveOut("a category path of more than " + std::to_string(kMaxCataloguePathElements) + " elements");
            return std::nullopt;
        }
        const bool counted = m_input.categoryNames.has_value();
        std::vector<std::string> levels;
        // Counted: the product numbers since the last category name.
        std::string numbers;
        std::string key;
        for (const auto& element : path) {
            if (element.size() > kMaxCatalogueNameBytes) {
                leaveOut("a category path element longer than " + std::to_string(kMaxCatalogueNameBytes) + " bytes");
                return std::nullopt;
            }
            key += element;
            const auto row = m_rows.find(key);
            // Row 0 never names a category.
            const std::string* name = row != m_rows.end() && row->second > 0 ? categoryName(row->second) : nullptr;
            if (name) {
                if (name->size() > kMaxCatalogueNameBytes) {
                    leaveOut("a category name longer than " + std::to_string(kMaxCatalogueNameBytes) + " bytes");
                    return std::nullopt;
                }
                levels.push_back(numbers + utf8(*name));
                numbers.clear();
            } else if (isCatalogueProductNumber(element)) {
                if (counted)
                    numbers += element;
                else
                    levels.push_back(element);
            }
            key += ';';
        }
        if (counted) {
            if (levels.size() != *m_input.categoryNames)
                return std::vector<std::string>();
            levels.push_back(numbers);
        }
        return levels;
    }

    // Puts the experiment at the levels, replacing a node already there.
    void place(const std::vector<std::string>& levels, const ptree& node)
    {
        // First only measure, so that a path that cannot be placed changes nothing.
        std::size_t added = 0;
        const ptree* parent = &m_root;
        bool creating = false;
        for (std::size_t depth = 0; depth + 1 < levels.size(); ++depth) {
            if (!creating) {
                const ptree* next = ptreeExtension::childByKey(*parent, levels[depth]);
                if (next && !next->data().empty()) {
                    // A text of an experiment cannot hold categories.
                    leaveOut("a category path through an experiment's text");
                    return;
                }
                creating = next == nullptr;
                parent = next;
            }
            if (creating)
                added += entrySize(depth, levels[depth], "");
        }
        const std::size_t depth = levels.size() - 1;
        added += entrySize(depth, levels.back(), "");
        for (const auto& [key, value] : node)
            added += entrySize(depth + 1, key, value.data());
        if (m_size + added > kMaxCatalogueBytes) {
            leaveOut("the catalogue would be larger than " + std::to_string(kMaxCatalogueBytes) + " bytes");
            return;
        }
        m_size += added;

        ptree* at = &m_root;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
            const auto found = at->find(levels[i]);
            at = found == at->not_found() ? &at->push_back({levels[i], ptree()})->second
                                          : &at->to_iterator(found)->second;
        }
        const auto found = at->find(levels.back());
        if (found == at->not_found())
            at->push_back({levels.back(), node});
        else
            at->to_iterator(found)->second = node;
    }

    const CatalogueInput& m_input;
    const std::string m_code;
    const std::vector<std::string>* m_names = nullptr;
    const std::vector<std::string>* m_codeNames = &kNoTexts;
    std::unordered_map<std::string, std::size_t> m_rows;
    std::set<std::string> m_downloadedLower;  // with downloadedIgnoresCase
    ptree m_root;
    std::size_t m_size = 2;
    std::size_t m_leftOut = 0;
    std::string m_reason;
};

}  // namespace catalogue
}  // namespace

bool isCatalogueProductNumber(const std::string& text)
{
    if (text.empty() || text[0] != 'P')
        return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

std::string buildCatalogue(const CatalogueInput& input, const std::string& userLanguage)
{
    return catalogue::Builder(input, userLanguage).build();
}

ptree buildCatalogueTree(const CatalogueInput& input, const std::string& userLanguage)
{
    catalogue::Builder builder(input, userLanguage);
    return builder.tree();
}

std::string CExperimentDownloader::getCatalog(const std::string& userLanguage)
{
    try {
        CatalogueInput input;
        for (const auto& project : m_db.getTemplateProjects())
            if (!project.getCategories().empty())
                input.downloaded.insert(project.getTemplateProjectId());
        fetchDirectory("ENU");
        fetchDirectory(CConfigFile::getLanguageCode(userLanguage));
        fetchCategories(userLanguage, input.hierarchy);
        // Without the server, or right after a first import, the map is
        // still empty: the stored hierarchy is used.
        if (input.hierarchy.empty())
            m_db.getHierarchy(userLanguage, input.hierarchy);
        m_db.getPossibleProjects(input.projects);
        return buildCatalogue(input, userLanguage);
    } catch (const std::exception& e) {
        std::cout << "experiment catalogue not built: " << textForLog(e.what()) << std::endl;
    } catch (...) {
        std::cout << "experiment catalogue not built" << std::endl;
    }
    return catalogue::kEmpty;
}

}  // namespace experiments
