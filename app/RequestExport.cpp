// Data sets of the open project as a workbook or separated text.
#include "app/Request.h"

#include "common/InputLimits.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/ZelPhysics.h"
#include "database/DataPool.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"
#include "store/SheetWriter.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <iostream>
#include <stdexcept>

namespace {

using ptree = boost::property_tree::ptree;

// x values of the longest data set plus every y value: bounds the time and
// memory of one export.
constexpr std::size_t kMaxExportValues = 4 * 1024 * 1024;
// Larger replies would not pass the tab's output limit.
constexpr std::size_t kMaxExportBytes = 30 * 1024 * 1024;

// The entries of an array key; std::length_error or std::invalid_argument
// when there are too many or one is too long.
std::vector<std::string> readTexts(const ptree& context, const std::string& key)
{
    const ptree list = ptreeExtension::getChild(context, key);
    if (list.size() > inputLimits::kMaxListEntries)
        throw std::length_error("\"" + key + "\" longer than " + std::to_string(inputLimits::kMaxListEntries) +
                                " entries");
    auto texts = ptreeExtension::getChildStrings(list, "");
    for (const auto& text : texts)
        inputLimits::checkLength(text);
    return texts;
}

std::string firstText(const ptree& context, const std::string& key)
{
    const auto texts = readTexts(context, key);
    return texts.empty() ? std::string() : texts.front();
}

// Symbol and unit text of a unit code; a negative code takes the stored texts.
void label(int unitCode, const std::string& storedSymbol, const std::string& storedUnit, std::string& symbol,
           std::string& unit)
{
    if (unitCode >= 0) {
        symbol = getSensorTypeSymbol(unitCode);
        unit = unitToString(unitCode);
    } else {
        symbol = storedSymbol;
        unit = storedUnit;
    }
}

}  // namespace

CFrontendMessage CRequest::exportSpreadsheet(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    std::vector<int> ids;
    SheetTable table;
    bool decimalComma = false;
    bool workbook = false;
    try {
        ids = inputLimits::readIdList(context, "fileIDs", "");
        table.files = readTexts(context, "files");
        table.dates = readTexts(context, "dates");
        decimalComma = firstText(context, "seperator") == "de";
        workbook = boost::algorithm::to_lower_copy(firstText(context, "format")) == "xlsx";
    } catch (const std::exception& e) {
        return CFrontendMessage::fromError(-3, e.what());
    }
    if (ids.empty())
        return CFrontendMessage::fromError(-3, "no ids given");

    // Only data sets of the open project are exported.
    auto& project = session.getProject();
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    std::size_t longest = 0;
    std::size_t values = 0;
    for (int id : ids) {
        std::unique_ptr<database::DBFile> stored;
        if (project.getId() >= 0 && std::dynamic_pointer_cast<database::DataPool>(project.getFileById(id)))
            stored = db.loadFile(id, session.getUserId());
        auto* pool = dynamic_cast<database::DataPool*>(stored.get());
        if (!pool)
            return CFrontendMessage::fromError(-1, "cannot cast dbfile");

        const std::size_t count = pool->getSampleCount();
        values += count;
        longest = std::max(longest, count);
        if (values + longest > kMaxExportValues)
            return CFrontendMessage::fromError(-1, "export too large");

        SheetSeries series;
        pool->getSamples(series.x, series.y);
        label(pool->getYUnit(), pool->getStrYSensorType(), pool->getYUnitText(), series.symbol, series.unit);
        if (pool->getYUnit() < 0)
            for (const auto& description : session.getVirtualChannelList())
                if (description.id == series.symbol)
                    series.symbol = description.symbol;
        if (table.series.empty())
            label(pool->getXUnit(), pool->getStrXSensorType(), pool->getXUnitText(), table.xSymbol, table.xUnit);
        table.series.push_back(std::move(series));
    }

    std::string payload;
    try {
        payload = workbook ? workbookBytes(table) : separatedText(table, decimalComma);
    } catch (const std::exception& e) {
        std::cout << "spreadsheet export failed: " << e.what() << std::endl;
        return CFrontendMessage::fromError(-1, "export failed");
    }
    if (payload.size() > kMaxExportBytes)
        return CFrontendMessage::fromError(-1, "export too large");
    return CFrontendMessage::fromString(payload, 1);
}
