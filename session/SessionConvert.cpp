// Channel conversion and the formula function catalogue.
#include "session/ZelDIMSessionInfo.h"

#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "mathcore/MathCore.h"
#include "session/FrontendMessage.h"
#include "store/SQLiteDatabase.h"

#include <stdexcept>

namespace {

constexpr int kConvertedCode = 7;
constexpr int kConvertedKind = 5;

}  // namespace

void CZelDIMSessionInfo::convertChannel(const std::vector<std::string>& variableNames, const std::string& formula,
                                        int targetId, const std::vector<int>& sourceIds)
{
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    // Only data sets of the open project of the logged-in user are read or written.
    auto load = [&](int id) {
        std::shared_ptr<database::DBFile> file;
        if (isLoggedIn() && m_project.getId() >= 0 && m_project.getFileById(id))
            file = db.loadFile(id, getUserId());
        if (!std::dynamic_pointer_cast<database::DataPool>(file))
            throw std::invalid_argument("data set " + std::to_string(id) + " not found");
        return file;
    };
    // Every data set is loaded before the conversion starts, so a missing source throws before the
    // target is changed.
    const auto target = std::make_shared<core::CDataContainer>(std::to_string(targetId), load(targetId));
    std::vector<std::shared_ptr<core::CContainer>> sources;
    for (int id : sourceIds)
        sources.push_back(std::make_shared<core::CDataContainer>(std::to_string(id), load(id)));

    target->convertChannel(variableNames, formula, sources);

    const auto converted = target->getDataPool();
    // The data set is saved first, then added to the project, and then the project is saved. A
    // failure of either save throws runtime_error and skips the push to the connections.
    if (!db.saveFile(*converted))
        throw std::runtime_error(kSaveFailed);
    m_project.addFile(converted);
    if (!db.saveProject(m_project))
        throw std::runtime_error(kSaveFailed);
    pushToAll(CFrontendMessage::fromText("convertChannel", kConvertedCode, kConvertedKind));
}

boost::property_tree::ptree CZelDIMSessionInfo::getImplementedFunctions()
{
    // A new CMathCore is made on each call, and its catalogue is returned as a property tree.
    return mathcore::CMathCore().getFunctionCatalogue();
}
