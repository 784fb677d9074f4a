// The data-set functions command.
#include "app/Request.h"

#include "common/InputLimits.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "database/Diagram.h"
#include "database/Table.h"
#include "mathcore/MathCore.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <ctime>
#include <iostream>
#include <stdexcept>

namespace {

constexpr int kSecondsUnit = 5;
constexpr int kTimeAxisSensorType = 300;
constexpr int kCalculatedSensorType = 256;

using ptree = boost::property_tree::ptree;

CFrontendMessage saveFailed()
{
    return CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
}

CFrontendMessage saveFailed(const std::exception& e)
{
    std::cout << "data set function not saved: " << e.what() << std::endl;
    return saveFailed();
}

// What a new or converted data set takes from the request.
struct DataSetTexts {
    std::string name;
    std::string symbol;
    std::string unit;
    std::string color;
};

// std::invalid_argument when a text is too long.
DataSetTexts readTexts(const ptree& context)
{
    // All four texts are read before the struct is built, so one overlong text rejects the whole
    // set; a braced list is evaluated left to right, so the fields fill in declaration order.
    return {inputLimits::readId(context, "name"), inputLimits::readId(context, "symbol"),
            inputLimits::readId(context, "unit"), inputLimits::readId(context, "color")};
}

// The properties every data set made by this command has.
void describe(database::DataPool& pool, const DataSetTexts& texts, CZelDIMSessionInfo& session)
{
    // One time value serves as both creation and modify date, so a new data set starts with equal
    // dates.
    const std::time_t now = std::time(nullptr);
    // kSecondsUnit, kTimeAxisSensorType and kCalculatedSensorType reach the pool only through the
    // calls below.
    pool.setFileType(database::kFileDataPool);
    pool.setName(texts.name);
    pool.setCreationDate(now);
    pool.setModifyDate(now);
    pool.setXUnit(kSecondsUnit);
    pool.setColor(texts.color);
    pool.setAuthor(session.getUserName());
    pool.setYUnitText(texts.unit);
    // The symbol text is stored as the y sensor type string, and the unit text as the y unit text.
    pool.setStrYSensorType(texts.symbol);
    // Callers make sure a project is open before calling: makeNewDataSet checks the project id,
    // and convert only gets here after openDataSet found a data set.
    pool.setProjectId(session.getProject().getId());
    // All channel indices and sensor modes start at zero for every data set made here.
    pool.setXSensorMode(0);
    pool.setXSensorChannelIndex(0);
    pool.setSensorChannelIndex(0);
    pool.setSensorMode(0);
    pool.setXSensorType(kTimeAxisSensorType);
    pool.setSensorType(kCalculatedSensorType);
}

// The data set of the open project with that id; none for any other document.
std::shared_ptr<database::DataPool> openDataSet(CZelDIMSessionInfo& session, int id)
{
    auto& project = session.getProject();
    // A project id below zero means no project is open, so nothing is looked up.
    if (project.getId() < 0)
        return nullptr;
    // dynamic_pointer_cast gives null when the id names a file of another type, so callers see the
    // same null for a missing file and a file that is not a data set.
    return std::dynamic_pointer_cast<database::DataPool>(project.getFileById(id));
}

// The data sets of the open project as the front end lists them.
CFrontendMessage dataSetList(CZelDIMSessionInfo& session)
{
    // Each data-pool file's info tree is appended as an unnamed child, which makes the children a
    // list.
    ptree list;
    for (const auto& file : session.getProject().getFilesByType(database::kFileDataPool))
        list.push_back({"", file->getInfoTree()});
    ptree tree;
    // With no data sets, the key gets the text "[]" in place of an empty child tree.
    if (list.empty())
        tree.put("datapool", "[]");
    else
        tree.add_child("datapool", list);
    return CFrontendMessage::fromTreeDefault(tree);
}

CFrontendMessage rename(CZelDIMSessionInfo& session, const ptree& context)
{
    const int id = ptreeExtension::getInt(context, "id");
    std::string name;
    // A name that readId refuses answers false, not an error message.
    try {
        name = inputLimits::readId(context, "name");
    } catch (const std::invalid_argument&) {
        return CFrontendMessage::fromBool(false);
    }
    auto& project = session.getProject();
    // Unlike recolour, this path accepts a file of any type in the open project, not only data
    // sets.
    const auto file = project.getId() < 0 ? nullptr : project.getFileById(id);
    if (!file)
        return CFrontendMessage::fromBool(false);
    // The name is set on the session's own file object before the store is asked to save it.
    file->setName(name);
    if (!SQLiteDatabase::getInstance().saveFile(file))
        return saveFailed();
    return CFrontendMessage::fromBool(true);
}

CFrontendMessage recolour(CZelDIMSessionInfo& session, const ptree& context)
{
    // Only data sets of the open project can be recoloured; any other id answers false.
    const auto pool = openDataSet(session, ptreeExtension::getInt(context, "id"));
    // A colour text that cannot be read changes nothing.
    if (!pool || !pool->setColor(ptreeExtension::getString(context, "color")))
        return CFrontendMessage::fromBool(false);
    // The colour is already set on the in-memory pool when the save is attempted.
    if (!SQLiteDatabase::getInstance().saveFile(pool))
        return saveFailed();
    return CFrontendMessage::fromBool(true);
}

// A diagram or table for the single id when it is positive, else for the list.
template <class Make, class MakeForList>
CFrontendMessage makeElement(const ptree& context, const std::string& idKey, const std::string& failure, Make make,
                             MakeForList makeForList)
{
    try {
        const int id = ptreeExtension::getInt(context, idKey);
        bool made = false;
        // An id of 1 or more makes one element, and anything else reads the list instead. For
        // example, id 7 calls make(7), while id 0 with ids [3,4] calls makeForList([3,4]).
        if (id >= 1) {
            made = make(id) != nullptr;
        } else {
            const auto ids = inputLimits::readIdList(context, "ids", "id");
            // An empty list counts as a failure without calling makeForList.
            made = !ids.empty() && makeForList(ids) != nullptr;
        }
        // Success means only that the callable returned a non-null pointer.
        if (made)
            return CFrontendMessage::fromBool(true);
    } catch (const std::length_error&) {
        // Too many ids: refused as any list that makes nothing.
    } catch (const std::exception& e) {
        // Any other exception is logged and answered as a save failure, not with the failure text.
        return saveFailed(e);
    }
    // Reached when nothing was made and when the id list was too long; both give the failure text
    // with code 5.
    return CFrontendMessage::fromString(failure, 5);
}

CFrontendMessage convert(CZelDIMSessionInfo& session, const ptree& context)
{
    DataSetTexts texts;
    std::vector<int> ids;
    // The same answer covers too many ids, an empty id list and a first id that is not an open
    // data set.
    const CFrontendMessage noDataFiles = CFrontendMessage::fromError(8, "nodatafiles");
    try {
        texts = readTexts(context);
        // The ids are read from the unnamed children of "ids".
        ids = inputLimits::readIdList(context, "ids", "");
    } catch (const std::length_error&) {
        return noDataFiles;
    } catch (const std::exception& e) {
        // Other read errors, such as an overlong text, answer code 14 with the exception's text.
        return CFrontendMessage::fromError(14, e.what());
    }
    // The copy starts from the first data set; unknown ids after it are left out.
    if (ids.empty() || !openDataSet(session, ids.front()))
        return noDataFiles;
    // Only ids of data sets in the open project are kept, in request order. For example, ids
    // [5,99,6] with 99 unknown give sources [5,6].
    std::vector<int> sources;
    for (int id : ids)
        if (openDataSet(session, id))
            sources.push_back(id);
    const std::string formula = ptreeExtension::getString(context, "formula.sFormula");
    try {
        // A formula that cannot be read is refused before anything is stored.
        mathcore::CMathCore().setFormula(formula);
    } catch (const std::invalid_argument& e) {
        return CFrontendMessage::fromError(14, e.what());
    }

    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    try {
        // The source is loaded fresh from the store under the session's user, not taken from the
        // in-memory project; the unique_ptr owns it until the end of the try.
        const std::unique_ptr<database::DBFile> stored = db.loadFile(sources.front(), session.getUserId());
        // The cast is null when the stored file is not a data pool, and that case answers
        // noDataFiles.
        const auto* source = dynamic_cast<const database::DataPool*>(stored.get());
        if (!source)
            return noDataFiles;
        // The clone becomes owned by the shared_ptr, which the project later shares through
        // addFile.
        std::shared_ptr<database::DataPool> copy(static_cast<database::DataPool*>(source->clone()));
        // The id of -1 keeps the copy from carrying the source's id into the store.
        copy->setId(-1);
        describe(*copy, texts, session);
        // Besides the text set by describe, the unit text is parsed into the numeric y unit.
        copy->setYUnit(unitFromString(texts.unit));
        if (!db.saveFile(*copy))
            return saveFailed();
        session.getProject().addFile(copy);
        if (!db.saveFile(*copy))
            return saveFailed();
        // The conversion runs only after both saves and reads copy->getId() at that point, so it
        // gets the id the copy has after saving.
        session.convertChannel({}, formula, copy->getId(), sources);
    } catch (const std::invalid_argument& e) {
        // Conversion errors of type invalid_argument answer code 14 with their text; any other
        // failure counts as a save failure.
        return CFrontendMessage::fromError(14, e.what());
    } catch (const std::exception& e) {
        return saveFailed(e);
    }
    return CFrontendMessage::fromBool(true);
}

CFrontendMessage makeNewDataSet(CZelDIMSessionInfo& session, const ptree& context)
{
    auto& project = session.getProject();
    DataSetTexts texts;
    try {
        texts = readTexts(context);
    } catch (const std::invalid_argument&) {
        return CFrontendMessage::fromBool(false);
    }
    // The texts are read first, so an overlong text and a closed project both answer false.
    if (project.getId() < 0)
        return CFrontendMessage::fromBool(false);
    auto pool = std::make_shared<database::DataPool>();
    describe(*pool, texts, session);
    // The new data set starts with a single sample pair (0, 0).
    pool->setSamples(std::vector<float>{0.0f}, std::vector<float>{0.0f});
    // The pool is added to the project before it is saved; its data container is then named from
    // the id it has after saveFile.
    project.addFile(pool);
    SQLiteDatabase& db = SQLiteDatabase::getInstance();
    try {
        if (!db.saveFile(pool))
            return saveFailed();
        session.getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);
        // The project is saved as well, so its file list includes the new data set.
        if (!db.saveProject(project))
            return saveFailed();
        // A table for the new data set is made as well; the result is not checked.
        session.makeTable(pool->getId(), false);
    } catch (const std::exception& e) {
        return saveFailed(e);
    }
    return CFrontendMessage::fromBool(true);
}

}  // namespace

CFrontendMessage CRequest::datasetFunction(const ptree& context)
{
    CZelDIMSessionInfo& session = *m_session;
    // Function names are matched exactly; an unknown name falls through to the data-set list.
    const std::string function = ptreeExtension::getString(context, "function");
    if (function == "setname")
        return rename(session, context);
    if (function == "setcolor")
        return recolour(session, context);
    // Diagrams read their single id from "c.params.id", while tables read it from "id".
    if (function == "makeDiagramm")
        return makeElement(
            context, "c.params.id", "answere:'couldnot create Diagram'",
            [&session](int id) { return session.makeDiagram(id, false); },
            [&session](const std::vector<int>& ids) { return session.makeDiagramForDataSets(ids, false); });
    if (function == "makeTable")
        return makeElement(
            context, "id", "answere:'couldnot create Table'", [&session](int id) { return session.makeTable(id, false); },
            [&session](const std::vector<int>& ids) { return session.makeTableForDataSets(ids, false); });
    if (function == "channelConversion")
        return convert(session, context);
    if (function == "makeNewDataset")
        return makeNewDataSet(session, context);
    // A successful import also ends in the data-set list below; only a failed import answers code
    // 14.
    if (function == "importKVD") {
        try {
            session.importMeasurementDocument(ptreeExtension::getChild(context, "data"));
        } catch (const std::exception& e) {
            std::cout << "measurement document not imported: " << e.what() << std::endl;
            return CFrontendMessage::fromError(14, "Error importing data");
        }
    }
    // Every branch that has not returned already answers with the current data-set list.
    return dataSetList(session);
}
