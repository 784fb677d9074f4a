// Measurement documents become data sets of the open project.
#include "session/ZelDIMSessionInfo.h"

#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/QxrTypeCodes.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/ExchangeTable.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::property_tree::ptree;

// The x sensor type given to every imported data set.
constexpr int kTimeAxisSensorType = 300;

// Throws invalid_argument naming the missing key, so an import stops before any data set is made.
const ptree& requiredChild(const ptree& document, const std::string& key)
{
    const auto child = document.get_child_optional(key);
    if (!child)
        throw std::invalid_argument("the measurement document has no \"" + key + "\"");
    return *child;
}

// Columns of the sample table: the first row fixes their number. A value that
// is not a number ends its row; the row's remaining columns get NaN, so that
// every column keeps one value per row.
std::vector<std::vector<float>> readColumns(const ptree& rows)
{
    std::vector<std::vector<float>> columns;
    bool first = true;
    for (const auto& row : rows) {
        std::vector<float> values;
        for (const auto& cell : row.second) {
            const auto value = cell.second.get_value_optional<float>();
            // A cell that has children counts as not a number. With rows [[0,1,2],[0.5,"x",3]]
            // there are 3 columns, and the second row gives 0.5, NaN, NaN. Values past the first
            // row's width are dropped, and an empty first row gives no columns at all.
            if (!value || !cell.second.empty())
                break;
            values.push_back(*value);
        }
        if (first) {
            columns.resize(values.size());
            first = false;
        }
        for (std::size_t i = 0; i < columns.size(); ++i)
            columns[i].push_back(i < values.size() ? values[i] : std::numeric_limits<float>::quiet_NaN());
    }
    return columns;
}

// A data set over the time axis of the open project, with the fields every
// import gives it.
std::shared_ptr<database::DataPool> timeAxisDataSet(int projectId, const std::string& yUnit, float sampleRate,
                                                    const std::string& author)
{
    // Every data set made here has its x axis in seconds and sensor mode 0.
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setXUnit(unitFromString("s"));
    pool->setYUnit(unitFromString(yUnit));
    pool->setProjectId(projectId);
    pool->setSampleRate(sampleRate);
    pool->setAuthor(author);
    pool->setXSensorMode(0);
    pool->setXSensorType(kTimeAxisSensorType);
    pool->setXSensorChannelIndex(0);
    pool->setSensorMode(0);
    return pool;
}

// Adds the data set to the open project, stores it at once and gives it a
// data container; its id.
int addImportedDataSet(CZelDIMSessionInfo& session, const std::shared_ptr<database::DataPool>& pool)
{
    // The data set joins the project and is stored before its container is made. The container's
    // name comes from the id read after the save.
    session.getProject().addFile(pool);
    if (!SQLiteDatabase::getInstance().saveFile(pool))
        throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
    session.getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);
    return pool->getId();
}

}  // namespace

// Each channel becomes one data set. Column 0 is the shared x, and channel k's y is column k+1:
// with 3 columns and 3 channels, the third channel gets an empty data set. Throws when no project
// is open, when "data" or "channels" is missing, or when there are more than kMaxImportChannels
// channels.
std::vector<int> CZelDIMSessionInfo::importMeasurementDocument(const ptree& document)
{
    auto& project = getProject();
    if (project.getId() < 0)
        throw std::invalid_argument("no project is open");
    const ptree& rows = requiredChild(document, "data");
    const ptree& channels = requiredChild(document, "channels");
    if (channels.size() > kMaxImportChannels)
        throw std::invalid_argument("the measurement document has more than " + std::to_string(kMaxImportChannels) +
                                    " channels");

    const std::string author = ptreeExtension::getString(document, "author");
    // The date is in milliseconds and becomes seconds below; when absent it is 0.
    const auto date = ptreeExtension::readValue<std::int64_t>(document, "date", 0);
    const float sampleRate = ptreeExtension::getFloatOrNaN(document, "sampleRate");
    const std::vector<std::vector<float>> columns = readColumns(rows);

    std::vector<int> made;
    std::size_t k = 0;
    for (const auto& entry : channels) {
        const ptree& channel = entry.second;
        auto pool =
            timeAxisDataSet(project.getId(), ptreeExtension::getString(channel, "unit"), sampleRate, author);
        pool->setName("/t{");
        pool->setCreationDate(static_cast<std::time_t>(date / 1000));
        pool->setModifyDate(std::time(nullptr));
        // Channel ids count from 1 and indices from 0, so id 1 gives index 0.
        pool->setSensorChannelIndex(ptreeExtension::getInt(channel, "id") - 1);
        pool->setSensorType(core::qxrSensorIdFromTypeCode(ptreeExtension::getInt(channel, "sensor.id")));
        pool->setColor(ptreeExtension::getString(channel, "color"));
        // A channel without a column of its own gets an empty data set.
        if (k + 1 < columns.size())
            pool->setSamples(columns[0], columns[k + 1]);
        ++k;
        made.push_back(addImportedDataSet(*this, pool));
    }
    // The project is saved once, after every data set has been stored.
    if (!SQLiteDatabase::getInstance().saveProject(project))
        throw std::runtime_error(kSaveFailed);
    return made;
}

std::vector<int> CZelDIMSessionInfo::importKviFile(const std::string& fileName, const std::string& content,
                                                   const std::string& progressName)
{
    auto& project = getProject();
    if (project.getId() < 0)
        throw std::invalid_argument("no project is open");
    const database::ExchangeTable table = database::parseExchangeTable(
        content, [&](int percent) { onProgress(progressName, static_cast<float>(percent)); });
    long long recorded = database::exchangeTableTime(fileName, table.hours, table.minutes, table.seconds);
    if (recorded < 0)
        recorded = static_cast<long long>(std::time(nullptr));
    // The sample rate is the reciprocal of the interval, so 0.1 s gives 10.
    const float sampleRate = static_cast<float>(1.0 / table.intervalSeconds);

    std::vector<int> made;
    // Unit columns beyond kMaxImportChannels are left out without an error, unlike the document
    // import, which throws.
    const std::size_t pools = std::min(table.units.size(), kMaxImportChannels);
    for (std::size_t i = 0; i < pools; ++i) {
        auto pool = timeAxisDataSet(project.getId(), table.units[i], sampleRate, getUserName());
        // A column without a name gives a name of just fileName followed by "_".
        pool->setName(fileName + "_" + (i < table.names.size() ? table.names[i] : std::string()));
        pool->setCreationDate(static_cast<std::time_t>(recorded));
        pool->setModifyDate(static_cast<std::time_t>(recorded));
        pool->setSensorChannelIndex(0);
        pool->setStrYSensorType(table.title);
        pool->setColor("red");
        // A unit column beyond the table's columns gets an empty data set.
        if (i < table.columns.size()) {
            const std::vector<float>& column = table.columns[i];
            // The sample count is the shorter of the column and x. With 100 x values and a column
            // of 98, there are 98 samples.
            pool->setSamples(table.x.data(), column.data(), std::min(column.size(), table.x.size()));
        }
        made.push_back(addImportedDataSet(*this, pool));
    }
    if (!SQLiteDatabase::getInstance().saveProject(project))
        throw std::runtime_error(kSaveFailed);
    // Parsing reports progress through its callback; 100 is sent only after the project is saved.
    onProgress(progressName, 100.0f);
    return made;
}
