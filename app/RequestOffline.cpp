// Data recorded without the computer: memory-card files of data loggers
// (listing, loading, aborting a load, checking the card) and the offline
// experiments stored on Quivo sensors (scheduling, listing, describing,
// reading into the open project, deleting) with the sensor's idle switch.
#include "app/Request.h"
#include "common/InputLimits.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/Adapter.h"
#include "core/Device.h"
#include "core/QxrSensor.h"
#include "core/SdCardAdapter.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "devices/quivo/QxrBleAdapter.h"
#include "mathcore/JsonText.h"
#include "session/Connection.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pt = boost::property_tree;

namespace {

// "[{"name":"…","size":n},…]"; the names are escaped.
std::string fileListText(const std::vector<core::SdCardFile>& files)
{
    // For one file "a.kvi" of 10 bytes the result is [{"name":"a.kvi","size":10}].
    std::string text = "[";
    for (const auto& file : files)
        text += "{\"name\":\"" + mathcore::jsonEscape(file.name) + "\",\"size\":" + std::to_string(file.size) + "},";
    // The last comma is overwritten with the closing bracket. With no files the opening bracket
    // would be overwritten instead, which is why the caller returns before this on an empty list.
    text.back() = ']';
    return text;
}

// One requested card file: size stays -1 when the request omits it, and progressId is handed to
// the card's loadFile with the name.
struct CardFileLoad {
    std::string name;
    int size = -1;
    std::string progressId;
};

// The file name without the part after its last dot.
std::string withoutExtension(const std::string& name)
{
    // Only the last dot counts: "run.2.kvi" gives "run.2", a name without a dot is unchanged, and
    // ".kvi" gives an empty text.
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Up to three numbers of a text such as "25.01.23" or "14:05:00" split at
// the separator; missing or unreadable ones are 0, and none is negative.
std::array<int, 3> threeNumbers(const std::string& text, char separator)
{
    // Parts are taken in order and anything after the third is ignored. Two separators in a row
    // give an empty part, which stays 0: "1..3" gives 1, 0, 3, and "14:05" gives 14, 5, 0.
    std::array<int, 3> numbers{};
    std::size_t at = 0;
    for (int& number : numbers) {
        if (at >= text.size())
            break;
        std::size_t end = text.find(separator, at);
        if (end == std::string::npos)
            end = text.size();
        // At most six characters of a part are read, so a value of at most 999999 always fits in
        // the int that %d fills.
        const std::string part = text.substr(at, std::min<std::size_t>(end - at, 6));
        int value = 0;
        if (std::sscanf(part.c_str(), "%d", &value) == 1 && value >= 0)
            number = value;
        // Stepping past the separator can run beyond the text's end; the size check at the top of
        // the loop then leaves the remaining numbers at 0.
        at = end + 1;
    }
    return numbers;
}

// "createExperiment": the start as day.month.year with a two- or four-digit
// year, the time and the duration as hours:minutes:seconds.
core::CQxrBleAdapter::OfflineSchedule scheduleFrom(const pt::ptree& context)
{
    const auto date = threeNumbers(inputLimits::readId(context, "date"), '.');
    const auto time = threeNumbers(inputLimits::readId(context, "time"), ':');
    const auto duration = threeNumbers(inputLimits::readId(context, "duration"), ':');
    core::CQxrBleAdapter::OfflineSchedule schedule;
    schedule.day = date[0];
    schedule.month = date[1];
    // A four-digit year from 2000 on is reduced to two digits, so 2025 and 25 both give 25. No
    // field is range-checked here; the adapter gets the values as read.
    schedule.year = date[2] >= 2000 ? date[2] - 2000 : date[2];
    schedule.hour = time[0];
    schedule.minute = time[1];
    schedule.second = time[2];
    schedule.durationHours = duration[0];
    schedule.durationMinutes = duration[1];
    schedule.durationSeconds = duration[2];
    return schedule;
}

// One stored experiment to read: its index on the sensor, its sample rate from "frequency", its
// progress bar and its start.
struct StoredExperiment {
    int index = -1;
    float rate = 0.0f;
    std::string progressId;
    // loadOfflineExperiments fills this from startOf. offlineDataSet then uses it as the data
    // set's creation date, falling back to the current time when it is -1.
    std::time_t start = -1;  // -1: not told
};

// The start as the experiment list tells it ("5/5/2026", "14:5:0"); -1 for
// texts that are not such a date.
std::time_t startOf(const pt::ptree& file)
{
    // The list gives the month first, so "5/5/2026" with "14:5:0" means day 5 of month 5 at
    // 14:05:00 local time.
    const auto date = threeNumbers(inputLimits::readId(file, "date"), '/');
    const auto time = threeNumbers(inputLimits::readId(file, "time"), ':');
    const int month = date[0], day = date[1], year = date[2];
    // Day 31 passes for every month, and mktime then rolls it over, so 2/31 becomes a day early in
    // March.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || year > 2300 || time[0] > 23 ||
        time[1] > 59 || time[2] > 59)
        return -1;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = time[0];
    t.tm_min = time[1];
    t.tm_sec = time[2];
    // -1 lets mktime decide from the local rules whether daylight saving time applies on that
    // date.
    t.tm_isdst = -1;
    // mktime itself returns -1 when it cannot represent the time, which matches the "not told"
    // value of the field.
    return std::mktime(&t);
}

// A recording's name of the channel (its name text), else the channel's name,
// else the unit's name or kind with the channel number where there are several.
std::string offlineDataSetName(core::CQxrSensor& unit, const core::CQxrChannel& channel)
{
    // A name text id is preferred and written as a reference, so id 12 gives "/t{12}". Without
    // one, the channel's own name is used.
    const int textId = channel.getNameTextId();
    if (textId > 0)
        return "/t{" + std::to_string(textId) + "}";
    std::string name = channel.getName();
    if (!name.empty())
        return name;
    name = unit.getName();
    if (name.empty())
        name = "Quivo " + std::to_string(unit.getSensorType());
    // The channel number is added only to the unit-based fallback. An unnamed unit of type 3 with
    // two channels gives "Quivo 3 2" for channel 2.
    if (unit.getChannelCount(0) > 1)
        name += " " + std::to_string(channel.getChannelNumber());
    return name;
}

// The data set of one channel of a stored experiment, named like a recording
// of that channel.
std::shared_ptr<database::DataPool> offlineDataSet(core::CQxrSensor& unit, const core::CQxrChannel& channel,
                                                   const StoredExperiment& experiment,
                                                   const std::vector<float>& times, const std::vector<float>& values,
                                                   int projectId, const std::string& author)
{
    const std::time_t now = std::time(nullptr);
    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName(offlineDataSetName(unit, channel));
    // The experiment's start becomes the creation date when it is known; the modify date is always
    // the time of the read.
    pool->setCreationDate(experiment.start >= 0 ? experiment.start : now);
    pool->setModifyDate(now);
    pool->setXUnit(unitFromString("s"));
    pool->setYUnit(channel.getValueUnit());
    pool->setProjectId(projectId);
    pool->setSampleRate(experiment.rate);
    pool->setAuthor(author);
    pool->setXSensorMode(0);
    pool->setXSensorType(database::DataPool::kTimeAxisSensorType);
    pool->setXSensorChannelIndex(0);
    const auto [mode, index] = unit.getChannelModeAndIndex(&channel);
    pool->setSensorMode(mode);
    pool->setSensorChannelIndex(index);
    pool->setSensorType(unit.getSensorType());
    pool->setColor(channel.getColor());
    // Only as many samples as both vectors hold are stored, so extra times or extra values are
    // dropped.
    pool->setSamples(times.data(), values.data(), std::min(times.size(), values.size()));
    return pool;
}

// "setIdeling": the idle-state reply.
std::string idleState(bool idle, bool alreadyOn, const std::string& error)
{
    // idleState(true, false, "") gives {"idle": true, "already_on": false, "error": ""}. The error
    // text is put in as given, and the callers here pass fixed texts.
    return std::string("{\"idle\": ") + (idle ? "true" : "false") + ", \"already_on\": " +
           (alreadyOn ? "true" : "false") + ", \"error\": \"" + error + "\"}";
}

}  // namespace

// This routes by adapter kind. No device, an adapter that is neither a card adapter nor a Quivo
// adapter, or an unknown action each give an empty message. A card adapter serves the card
// actions, and a Quivo adapter goes to quivoOfflineExperiments.
CFrontendMessage CRequest::offlineExperiments(const ptree& context)
{
    const int sensor = ptreeExtension::getIntWithDefault(context, "sensor", -1);
    const std::string serial = inputLimits::readId(context, "serial");
    const std::string action = inputLimits::readId(context, "action");
    const auto device = findChannelContainer(sensor, serial);
    if (!device)
        return {};
    const std::shared_ptr<core::CAdapter> adapter = device->getAdapter();
    auto* card = dynamic_cast<core::ISdCardAdapter*>(adapter.get());
    if (!card) {
        if (auto quivo = std::dynamic_pointer_cast<core::CQxrBleAdapter>(adapter))
            return quivoOfflineExperiments(action, context, quivo);
        return {};
    }

    if (action == "loadfilenames") {
        const auto files = card->getFileNames();
        // The empty list is answered with an empty message, which also keeps fileListText from
        // being called with no files.
        if (files.empty())
            return {};
        return CFrontendMessage::fromString(fileListText(files), 2);
    }
    if (action == "checksdcard")
        return CFrontendMessage::fromBool(card->checkSdCard() != 0);
    if (action == "abortloadfiles") {
        card->abortLoadFiles();
        return {};
    }
    if (action == "loadfiles") {
        const auto files = context.get_child_optional("files");
        if (!files)
            return {};
        // More entries than the list limit throw std::length_error out of this request instead of
        // returning an error reply.
        if (files->size() > inputLimits::kMaxListEntries)
            throw std::length_error("too many files");
        std::vector<CardFileLoad> loads;
        for (const auto& [key, file] : *files)
            loads.push_back({inputLimits::readId(file, "name"), ptreeExtension::getIntWithDefault(file, "size", -1),
                             inputLimits::readId(file, "id_progressbar")});
        // The transfer runs on the session's task thread, so this tab's
        // other commands (an abort among them) are not held up; the reply
        // goes out when the last file is in. An abort that comes after this
        // request ends the whole load, also between two files.
        CZelDIMSessionInfo* session = m_session.get();
        // The ticket is taken on the request's own thread, before the job is queued, and each
        // loadFile call in the job gets it.
        const core::ISdCardAdapter::LoadTicket ticket = card->beginLoadFiles();
        const bool started = session->backgroundJob().start(
            [adapter, card, session, ticket, loads = std::move(loads), handle = m_handle, callbackId = m_callbackId] {
                CFrontendMessage reply;
                for (const auto& load : loads) {
                    // "abort" ends the whole load, while an empty text only skips that file and
                    // goes on with the next.
                    const std::string text = card->loadFile(load.name, load.size, load.progressId, ticket);
                    if (text == "abort")
                        break;
                    if (text.empty())
                        continue;  // the card or the name was not usable; the adapter said so
                    std::string failure;
                    // The import runs as a session command, and its exceptions are caught inside
                    // so they do not leave runAsCommand. Either a false result or a failure text
                    // stops the remaining files.
                    const bool imported = session->runAsCommand([&] {
                        try {
                            session->importKviFile(withoutExtension(load.name), text, load.progressId);
                        } catch (const std::exception& e) {
                            failure = e.what();
                        }
                    });
                    // When every file imports, the reply stays an empty message, and that empty
                    // message is still framed and sent.
                    if (!failure.empty())
                        reply = CFrontendMessage::fromError(-1, failure);
                    if (!imported || !failure.empty())
                        break;
                }
                // If the tab's connection is gone by then, the reply is dropped.
                if (auto connection = session->findConnection(handle))
                    connection->sendMessage(framed(reply, callbackId));
            },
            [adapter, card] { card->abortLoadFiles(); });
        // A false start means another job holds the session's task, and nothing of this load is
        // queued.
        if (!started)
            return CFrontendMessage::fromError(-1, "card files are still loading");
        // The answer to this request is the message the job sends. The flag marks that this empty
        // return is not that answer.
        m_replyDeferred = true;
        return {};
    }
    return {};
}

CFrontendMessage CRequest::quivoOfflineExperiments(const std::string& action, const ptree& context,
                                                   const std::shared_ptr<core::CQxrBleAdapter>& adapter)
{
    // A recording owns the sensor: the offline commands would end its mode.
    const bool recording = adapter->getMode() == core::CQxrBleAdapter::kRecording;
    // While the sensor records, only setIdeling goes on. createExperiment answers false, a data
    // read answers an error, and every other action gets an empty message.
    if (recording && action != "setIdeling") {
        if (action == "createExperiment")
            return CFrontendMessage::fromBool(false);
        if (action == "getOfflineExperimentData")
            return CFrontendMessage::fromError(-1, "the sensor is recording");
        return {};
    }
    if (action == "createExperiment") {
        // A missing frequency arrives as NaN and is left to the adapter to judge.
        const bool accepted =
            adapter->createOfflineExperiment(ptreeExtension::getFloatOrNaN(context, "frequency"), scheduleFrom(context));
        // The sensor is put back to idle whether or not the experiment was accepted.
        adapter->setMode(core::CQxrBleAdapter::kIdle);
        return CFrontendMessage::fromBool(accepted);
    }
    if (action == "setIdeling") {
        const bool on = ptreeExtension::getBool(context, "on");
        const int mode = adapter->getMode();
        // Switching works only from idle or busy. In any other mode the reply reports idle as
        // false, with an error text.
        if (mode == core::CQxrBleAdapter::kIdle || mode == core::CQxrBleAdapter::kBusy) {
            // "already" means the sensor is in the requested state: on with idle, or off with
            // busy. In that case the mode is left as it is.
            const bool already = on == (mode == core::CQxrBleAdapter::kIdle);
            if (!already)
                adapter->setMode(on ? core::CQxrBleAdapter::kIdle : core::CQxrBleAdapter::kBusy);
            return CFrontendMessage::fromString(idleState(on, already, ""), 2);
        }
        return CFrontendMessage::fromString(idleState(false, false, "could not set ideling"), 2);
    }
    if (action == "getOfflineExperiments") {
        // The listing's result is not part of this reply, which is empty.
        adapter->listOfflineExperiments();
        return {};
    }
    if (action == "getOfflineExperimentInformation") {
        const int mode = adapter->getMode();
        // The sensor is made busy for the query, and the earlier mode is restored afterwards
        // whether or not a description came back.
        adapter->setMode(core::CQxrBleAdapter::kBusy);
        core::qxr::OfflineEntry entry;
        if (!adapter->getOfflineExperimentInfo(entry))
            entry = {};  // the sensor described none: a record of zeros
        adapter->setMode(mode);
        std::ostringstream text;
        core::qxr::writeOfflineEntryJson(text, entry);
        return CFrontendMessage::fromString(text.str(), 2);
    }
    if (action == "deleteOfflineExperiment") {
        // A missing index is passed on as -1.
        adapter->deleteOfflineExperiment(ptreeExtension::getIntWithDefault(context, "index", -1));
        return {};
    }
    if (action == "getOfflineExperimentData")
        return loadOfflineExperiments(context, adapter);
    return {};
}

CFrontendMessage CRequest::loadOfflineExperiments(const ptree& context,
                                                  const std::shared_ptr<core::CQxrBleAdapter>& adapter)
{
    // This needs the adapter's sensor as a CQxrSensor and a "files" list. If either is missing,
    // the reply is an empty message.
    auto unit = std::dynamic_pointer_cast<core::CQxrSensor>(adapter->getSensor());
    const auto files = context.get_child_optional("files");
    if (!unit || !files)
        return {};
    if (files->size() > inputLimits::kMaxListEntries)
        throw std::length_error("too many experiments");
    std::vector<StoredExperiment> experiments;
    for (const auto& [key, file] : *files) {
        StoredExperiment experiment;
        experiment.index = ptreeExtension::getIntWithDefault(file, "index", -1);
        experiment.rate = ptreeExtension::getFloatOrNaN(file, "frequency");
        experiment.progressId = inputLimits::readId(file, "id_progressbar");
        experiment.start = startOf(file);
        // Every entry is checked before any transfer starts, and one bad entry rejects the whole
        // request. !(rate > 0) also catches NaN, so an entry without a frequency fails here.
        if (experiment.index < 0 || experiment.index > 255 || !(experiment.rate > 0.0f) ||
            !std::isfinite(experiment.rate))
            return CFrontendMessage::fromError(-1, "no such stored experiment");
        experiments.push_back(std::move(experiment));
    }
    CZelDIMSessionInfo* session = m_session.get();
    // Data sets can only be added to an open project, which is one with an id of 0 or more. A read
    // still running on this sensor also refuses a second one.
    if (session->getProject().getId() < 0)
        return CFrontendMessage::fromError(-1, "no project is open");
    if (unit->isOfflineReadActive())
        return CFrontendMessage::fromError(-1, "stored experiments are still loading");

    // The transfer runs on the session's task thread, holding no request
    // worker and not this tab's commands; each experiment's data sets enter
    // the project as a command of the session. The reply goes out at the end.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const bool started = session->backgroundJob().start(
        [adapter, unit, stop, session, experiments = std::move(experiments), handle = m_handle,
         callbackId = m_callbackId] {
            // The stop flag is handed to the sensor for the length of the job so that
            // readOfflineExperiment can see a cancel. It is cleared again after the loop.
            unit->setOfflineReadStop(stop);
            CFrontendMessage reply;
            for (std::size_t k = 0; k < experiments.size() && !stop->load(); ++k) {
                const StoredExperiment& experiment = experiments[k];
                std::vector<float> times;
                std::vector<std::vector<float>> values;
                try {
                    // The fifth argument tells whether more experiments follow: with three
                    // experiments it is true, true, false.
                    unit->readOfflineExperiment(experiment.index, times, values, experiment.progressId,
                                                k + 1 < experiments.size(), experiment.rate);
                } catch (const std::exception& e) {
                    reply = CFrontendMessage::fromError(-1, e.what());
                    break;
                }
                // A read that ended because of a cancel is not stored.
                if (stop->load())
                    break;
                std::string failure;
                const bool stored = session->runAsCommand([&] {
                    try {
                        database::DBProjectFile& project = session->getProject();
                        SQLiteDatabase& db = SQLiteDatabase::getInstance();
                        std::vector<core::CQxrChannel*> channels;
                        unit->getChannels(channels);
                        // values[i] belongs to channels[i]. Only as many pairs as the shorter list
                        // holds are used, and null channels or empty value lists are skipped.
                        for (std::size_t i = 0; i < values.size() && i < channels.size(); ++i) {
                            if (!channels[i] || values[i].empty())
                                continue;
                            auto pool = offlineDataSet(*unit, *channels[i], experiment, times, values[i],
                                                       project.getId(), session->getUserName());
                            project.addFile(pool);
                            // A failed save throws, and the catch below turns that into this
                            // experiment's failure text, which ends the loop.
                            if (!db.saveFile(pool))
                                throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
                            // The data container is made only after the pool is added and saved,
                            // and it is named from the pool's id as read at that point.
                            session->getMeasurementManager().createDataContainer(
                                core::CDataContainer::nameFor(pool->getId()), pool);
                        }
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                });
                // Each attempted experiment's bar is set to 100 %, including one whose data sets
                // failed to store.
                session->onProgress(experiment.progressId, 100.0f);
                if (!failure.empty())
                    reply = CFrontendMessage::fromError(-1, failure);
                if (!stored || !failure.empty())
                    break;
            }
            // The cleanup always runs, after the last experiment, a failure or a cancel: the stop
            // flag is released, the sensor is set idle and the project is saved.
            unit->setOfflineReadStop(nullptr);
            adapter->setMode(core::CQxrBleAdapter::kIdle);
            // A failed project save becomes error 8 only when no earlier error is already in the
            // reply.
            session->runAsCommand([&] {
                if (!SQLiteDatabase::getInstance().saveProject(session->getProject()) && reply.isEmpty())
                    reply = CFrontendMessage::fromError(8, CZelDIMSessionInfo::kSaveFailed);
            });
            // As with card files, the reply is lost if the tab's connection has closed.
            if (auto connection = session->findConnection(handle))
                connection->sendMessage(framed(reply, callbackId));
        },
        [stop] { stop->store(true); });
    if (!started)
        return CFrontendMessage::fromError(-1, "stored experiments are still loading");
    m_replyDeferred = true;
    return {};
}
