// Measurement documents become data sets of the open project.
#include "session/ZelDIMSessionInfo.h"

#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/QxrTypeCodes.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "store/SQLiteDatabase.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using boost::property_tree::ptree;

constexpr int kTimeAxisSensorType = 300;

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

}  // namespace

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
    const auto date = ptreeExtension::readValue<std::int64_t>(document, "date", 0);
    const float sampleRate = ptreeExtension::getFloatOrNaN(document, "sampleRate");
    const std::vector<std::vector<float>> columns = readColumns(rows);

    auto& store = SQLiteDatabase::getInstance();
    std::vector<int> made;
    std::size_t k = 0;
    for (const auto& entry : channels) {
        const ptree& channel = entry.second;
        auto pool = std::make_shared<database::DataPool>();
        pool->setFileType(database::kFileDataPool);
        pool->setName("/t{");
        pool->setCreationDate(static_cast<std::time_t>(date / 1000));
        pool->setModifyDate(std::time(nullptr));
        pool->setXUnit(unitFromString("s"));
        pool->setYUnit(unitFromString(ptreeExtension::getString(channel, "unit")));
        pool->setProjectId(project.getId());
        pool->setSampleRate(sampleRate);
        pool->setAuthor(author);
        pool->setXSensorMode(0);
        pool->setXSensorType(kTimeAxisSensorType);
        pool->setXSensorChannelIndex(0);
        pool->setSensorChannelIndex(ptreeExtension::getInt(channel, "id") - 1);
        pool->setSensorMode(0);
        pool->setSensorType(core::qxrSensorIdFromTypeCode(ptreeExtension::getInt(channel, "sensor.id")));
        pool->setColor(ptreeExtension::getString(channel, "color"));
        // A channel without a column of its own gets an empty data set.
        if (k + 1 < columns.size())
            pool->setSamples(columns[0], columns[k + 1]);
        ++k;

        project.addFile(pool);
        if (!store.saveFile(pool))
            throw std::runtime_error(kSaveFailed);
        getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);
        made.push_back(pool->getId());
    }
    if (!store.saveProject(project))
        throw std::runtime_error(kSaveFailed);
    return made;
}
