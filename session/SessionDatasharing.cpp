// Data sharing of a session: the client, its notices and the import of
// received measurements.
#include "session/SessionDatasharing.h"

#include "common/ConfigFile.h"
#include "common/TextHelpers.h"
#include "common/UnitText.h"
#include "common/ptreeExtension.h"
#include "core/containers/DataContainer.h"
#include "database/DataPool.h"
#include "session/FrontendMessage.h"
#include "session/ZelDIMSessionInfo.h"
#include "store/SQLiteDatabase.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

using NDatasharing::Server;
using boost::property_tree::ptree;

namespace {

// Call ids put in the "callID" field of the JSON notices below; kMeasurementsReceivedCode is the
// code of the frontend message sent when a batch of imports ends.
constexpr int kServerListCallId = 28;
constexpr int kHeldMessageCallId = 31;
constexpr int kDroppedMessageCallId = 32;
constexpr int kNotSentCallId = 33;
constexpr int kMeasurementsReceivedCode = 29;

// A little-endian 32-bit float of the data block.
float floatAt(const char* bytes)
{
    // Bytes are assembled low byte first, so the result does not depend on host byte order; memcpy
    // then reuses the 32 bits as a float. Example: bytes 00 00 80 3F give 0x3F800000, which is
    // 1.0f.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                               std::uint32_t{b[3]} << 24;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The whole text as a decimal int; 0 otherwise.
int sensorTypeOf(const std::string& text)
{
    // Only text that is a decimal int from its first to its last character counts: "42" gives 42
    // and "-3" gives -3, while "42a", "" or a value outside the int range give 0.
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

// Holds a reference to the session, which must outlive this object; no client and no import thread
// exist yet.
CSessionDatasharing::CSessionDatasharing(CZelDIMSessionInfo& session) : m_session(session) {}

CSessionDatasharing::~CSessionDatasharing()
{
    // shutdown joins the import thread before the members go, so no import runs on a destroyed
    // object.
    shutdown();
}

void CSessionDatasharing::setOptionsAdjuster(OptionsAdjuster adjust)
{
    m_adjust = std::move(adjust);
}

void CSessionDatasharing::setLog(LogSink log)
{
    m_log = std::move(log);
}

// Without a sink set by setLog, lines go to standard output.
void CSessionDatasharing::log(const std::string& text) const
{
    if (m_log)
        m_log(text);
    else
        std::cout << text << std::endl;
}

bool CSessionDatasharing::enable(bool on)
{
    // Turning sharing off drops any client and always returns false; turning it on returns true
    // only when a new client was started.
    if (!on) {
        if (m_client)
            dropClient();
        return false;
    }
    if (m_client)
        return false;

    CDatasharing::Options options;
    CConfigFile& config = CConfigFile::getInstance();
    options.port = config.getDatasharingPort();
    // The configured size in megabytes becomes one byte limit, used both for a message body and
    // for a single data set; the adjuster may then change any option.
    const std::uint64_t maxBytes = CTCPServer::maxBodyLengthFromMegabytes(config.getDatasharingMaxFileSize());
    options.server.maxBodyLength = maxBytes;
    options.maxDataSetBytes = maxBytes;
    options.log = m_log;
    if (m_adjust)
        m_adjust(options);
    const std::string name = m_session.getUserName();
    const std::string classroom = m_session.getUserClassroom();
    std::unique_ptr<CDatasharing> client;
    try {
        // If the client cannot be built, the reason is logged and no state changes.
        client = std::make_unique<CDatasharing>(name, classroom, options);
    } catch (const std::exception& e) {
        log(std::string("data sharing cannot start: ") + e.what());
        return false;
    }
    // The import thread is started before the client is set; startImportThread does nothing if a
    // thread runs already or shutdown has begun.
    startImportThread();
    // The new generation makes importLoop skip imports queued under an earlier client; the batch
    // count starts over.
    ++m_generation;
    m_receivedCount = 0;
    // The send-result listener is set while the client is still local, so the client is complete
    // once m_client holds it.
    client->setSendResultListener([this](const NDatasharing::SendResult& result) { onSendResult(result); });
    m_client = std::move(client);
    // Tells every known peer.
    m_client->setListener(this);
    return true;
}

void CSessionDatasharing::dropClient()
{
    // Once the client is gone, none of its threads calls in any more.
    m_client.reset();
    // Raising the generation also discards an import that importLoop took out of the queue before
    // it was cleared, because that import's generation no longer matches when its command runs.
    ++m_generation;
    m_receivedCount = 0;
    {
        std::lock_guard lock(m_queueMutex);
        // Queued imports and their byte total are cleared together, so m_queuedBytes stays the sum
        // of what is queued.
        m_queue.clear();
        m_queuedBytes = 0;
    }
    std::lock_guard lock(m_heldMutex);
    // Held keys and open batches are forgotten without any notice being sent.
    m_heldKeys.clear();
    m_batches.clear();
}

void CSessionDatasharing::shutdown()
{
    std::thread thread;
    {
        std::lock_guard lock(m_queueMutex);
        // m_stopping is set under the queue mutex and never cleared here, so no thread starts and
        // nothing is queued afterwards; the thread is swapped out so it can be joined without
        // holding the lock.
        m_stopping = true;
        m_queue.clear();
        m_queuedBytes = 0;
        thread.swap(m_importThread);
    }
    // Wakes importLoop, which sees m_stopping and returns.
    m_queueChanged.notify_all();
    // An import under way ends first; it may wait for the command mutex,
    // which is not held here.
    if (thread.joinable())
        thread.join();
    // No import runs any more; a message that comes until the client is gone
    // finds the queue stopped.
    m_client.reset();
}

int CSessionDatasharing::setSharingServer(const Server& server)
{
    // -1 without a client; otherwise 1 or 0 after what setBlocked reports.
    if (!m_client)
        return -1;
    return m_client->setBlocked(server) ? 1 : 0;
}

bool CSessionDatasharing::shareDataFiles(const std::vector<int>& ids, const std::vector<std::string>& names)
{
    if (!m_client)
        return false;
    // Only ids of files in the open project are sent, while names pass as given; with no such id
    // nothing is sent and false is returned.
    std::vector<int> own;
    for (const int id : ids)
        if (m_session.getProject().getFileById(id))
            own.push_back(id);
    if (own.empty())
        return false;
    return m_client->sendFiles(own, names);
}

void CSessionDatasharing::releaseHeldMessages(const ptree& request)
{
    if (!m_client)
        return;
    // With blocked true, the sender's held messages are only removed, never imported.
    const bool blocked = ptreeExtension::getBool(request, "blocked");
    const std::string nameid = ptreeExtension::getString(request, "nameid");
    std::vector<int> keys;
    {
        std::lock_guard lock(m_heldMutex);
        // The keys are taken out and the entry erased under the held mutex, so a second release
        // for the same nameid finds nothing; the client is then called without that lock.
        const auto found = m_heldKeys.find(nameid);
        if (found == m_heldKeys.end())
            return;
        keys.swap(found->second);
        m_heldKeys.erase(found);
    }
    // Every key of the sender leaves the store, so that no slot stays taken
    // by a message nobody can release any more.
    for (const int key : keys) {
        CTCPMessage message;
        // A message is taken only when getMessage gives 0, and it is imported here on the calling
        // thread rather than through the import queue.
        if (!blocked && m_client->getMessage(key, message) == 0)
            take(message, message.kind() == kTCPMeasurement);
        m_client->removeMessage(key);
    }
}

int CSessionDatasharing::measurementReceived(const CTCPMessage& message)
{
    // Each early return calls finishBatch with this follow count, so a batch's end is told even
    // when its last message is dropped.
    const std::int32_t follow = message.followCount();
    database::DBProjectFile& project = m_session.getProject();
    const std::uint64_t size = message.payloadSize();
    if (project.getId() < 0) {
        log("data sharing: no project is open; the measurement \"" + message.text(3) + "\" is dropped");
        finishBatch(follow);
        return -1;
    }
    // Each sample takes 8 bytes, 4 for its x float and 4 for its y; the check asks for at least
    // two samples and a size that fits the int given to setData. Example: 24 bytes make 3 samples.
    if (size % 8 != 0 || size < 16 || size > static_cast<std::uint64_t>(std::numeric_limits<int>::max() - 1)) {
        log("data sharing: the measurement \"" + message.text(3) + "\" holds no data set of two samples or more; "
            "it is dropped");
        finishBatch(follow);
        return -1;
    }

    auto pool = std::make_shared<database::DataPool>();
    pool->setFileType(database::kFileDataPool);
    pool->setName(message.text(3));
    pool->setCreationDate(getMessageTime(message));
    pool->setModifyDate(std::time(nullptr));
    pool->setXUnit(getMessageXUnit(message));
    pool->setYUnit(unitFromString(message.text(1)));
    pool->setProjectId(project.getId());
    pool->setXSensorMode(0);
    pool->setXSensorChannelIndex(0);
    pool->setSensorChannelIndex(0);
    pool->setSensorMode(0);
    pool->setXSensorType(kImportedXSensorType);
    std::map<std::string, std::string> header;
    try {
        // getXmlMap may throw; the header then stays empty.
        header = message.getXmlMap();
    } catch (const std::exception&) {
        // A header that is no XML gives no sensor type and no colour.
    }
    // A missing "sensor" key reads as an empty string through operator[], for which sensorTypeOf
    // gives 0; the colour is set only when the key exists.
    pool->setStrYSensorType(header["sensor"]);
    pool->setSensorType(sensorTypeOf(header["sensor"]));
    if (header.count("color"))
        pool->setColor(header["color"]);
    pool->setAuthor(message.text(6));
    pool->setData(message.payload(), static_cast<int>(size));
    // x values first: the rate from the first two of them.
    const char* data = message.payload();
    // Example: first x values 0.0 and 0.5 give a rate of 2; equal values divide by zero to
    // infinity, and the isfinite check then stores 0.
    const float rate = 1.0f / (floatAt(data + 4) - floatAt(data));
    pool->setSampleRate(std::isfinite(rate) ? rate : 0.0f);

    // Stored first: a data set the store refuses is not left in the project.
    if (!SQLiteDatabase::getInstance().saveFile(pool))
        throw std::runtime_error(CZelDIMSessionInfo::kSaveFailed);
    project.addFile(pool);
    // The container is created only after the data set is saved and added, under the name derived
    // from its id.
    m_session.getMeasurementManager().createDataContainer(core::CDataContainer::nameFor(pool->getId()), pool);

    // Only stored measurements are counted; finishBatch reports the count when this was the
    // batch's last message.
    ++m_receivedCount;
    finishBatch(follow);
    return 0;
}

void CSessionDatasharing::finishBatch(std::int32_t followCount)
{
    // A follow count of 1 or more means more messages of the batch are coming. Example: three
    // stored measurements with follow counts 2, 1, 0 give one notice of 3 after the third.
    if (followCount >= 1)
        return;
    if (m_receivedCount > 0) {
        ptree notice;
        notice.put("measurementReceived", m_receivedCount);
        m_session.pushToAll(CFrontendMessage::fromTree(notice, kMeasurementsReceivedCode));
    }
    // Reset even when nothing was received, so the next batch counts from zero.
    m_receivedCount = 0;
}

void CSessionDatasharing::take(const CTCPMessage& message, bool measurement)
{
    // A message that is not a measurement only ends its batch, if it is the last.
    if (!measurement) {
        finishBatch(message.followCount());
        return;
    }
    try {
        measurementReceived(message);
    } catch (const std::exception& e) {
        // A storing failure such as kSaveFailed is logged and the batch still ends, its count told
        // without this measurement.
        log("data sharing: the measurement \"" + message.text(3) + "\" could not be stored: " + e.what());
        finishBatch(message.followCount());
    }
}

std::map<std::string, std::vector<int>> CSessionDatasharing::heldKeys() const
{
    // Returns a copy taken under the lock, so it can be read while client threads add keys.
    std::lock_guard lock(m_heldMutex);
    return m_heldKeys;
}

CSessionDatasharing::ImportQueueUse CSessionDatasharing::importQueueUse()
{
    // A snapshot of the count and byte total taken under the queue mutex.
    std::lock_guard lock(m_queueMutex);
    return {m_queue.size(), m_queuedBytes};
}

std::time_t CSessionDatasharing::getMessageTime(const CTCPMessage& message)
{
    // The creation time is read from text field 4 of the message, the x unit below from field 7.
    return database::DBFile::timeFromString(message.text(4));
}

int CSessionDatasharing::getMessageXUnit(const CTCPMessage& message)
{
    return unitFromString(message.text(7));
}

// ---- Calls of the client, on its threads -----------------------------------

void CSessionDatasharing::onServerUpdate(const Server& server)
{
    // Every connection is told of the changed server under kServerListCallId.
    ptree notice;
    notice.put_child("context", CDatasharing::serverToPtree(server));
    notice.put("callID", kServerListCallId);
    notice.put("name", "broadCastDatasharingUpdate");
    m_session.sendTextToAll(treeToJson(notice));
}

std::string CSessionDatasharing::heldNotice(const BatchNotices& batch)
{
    // The held notice names the held message's key and name and the sender.
    ptree notice;
    notice.put("savedmessage", batch.heldKey);
    notice.put("nameofmessage", batch.heldName);
    notice.put_child("context", CDatasharing::serverToPtree(batch.sender));
    notice.put("callID", kHeldMessageCallId);
    notice.put("name", "datasharingfromblocked");
    return treeToJson(notice);
}

std::string CSessionDatasharing::droppedNotice(const BatchNotices& batch)
{
    ptree notice;
    // The dropped notice carries the number of drops since the last notice, the name of the latest
    // one and the reason's name.
    notice.put("dropped", batch.dropped);
    notice.put("nameofmessage", batch.droppedName);
    notice.put("reason", NDatasharing::dropReasonName(batch.reason));
    notice.put_child("context", CDatasharing::serverToPtree(batch.sender));
    notice.put("callID", kDroppedMessageCallId);
    notice.put("name", "datasharingdropped");
    return treeToJson(notice);
}

namespace {

// A sender's key among the open batches: its name id, or its address when it
// announced nothing.
std::string batchId(const Server& sender)
{
    // Example: nameid "n1" gives "n1"; an empty nameid gives "@" and the first address; an empty
    // nameid with no address gives the empty string, so all such senders share one batch.
    return !sender.nameid.empty() || sender.addresses.empty() ? sender.nameid : "@" + sender.addresses.front();
}

}  // namespace

void CSessionDatasharing::tellBatch(BatchNotices& batch, std::vector<std::string>& out)
{
    // A held key is told once and then reset to -1; after drops are told, dropTold stays set, so
    // later drops of the batch are told together at its end.
    if (batch.heldKey >= 0)
        out.push_back(heldNotice(batch));
    batch.heldKey = -1;
    if (batch.dropped > 0) {
        out.push_back(droppedNotice(batch));
        batch.dropped = 0;
        batch.dropTold = true;
    }
}

std::vector<std::string> CSessionDatasharing::noteBatch(const Server& sender, const CTCPMessage& message, int key,
                                                        NDatasharing::DropReason reason)
{
    // Every caller holds m_heldMutex; this only builds notices, which callers send once the lock
    // is released.
    std::vector<std::string> out;
    const std::string id = batchId(sender);
    auto found = m_batches.find(id);
    if (found == m_batches.end()) {
        // A passing message of a sender with no open batch needs no entry.
        if (key == kPassed)
            return out;
        // When kMaxOpenBatches are open, the entry at begin is told and removed to make room.
        if (m_batches.size() >= kMaxOpenBatches) {
            // Too many open: the first in order is told and ends.
            tellBatch(m_batches.begin()->second, out);
            m_batches.erase(m_batches.begin());
        }
        found = m_batches.emplace(id, BatchNotices{}).first;
    }
    BatchNotices& batch = found->second;
    batch.sender = sender;
    // Only the latest held key and name are kept, so a later held message of the batch replaces
    // one not yet told.
    if (key >= 0) {
        batch.heldKey = key;
        batch.heldName = utf8Prefix(message.text(3), kMaxNoticeNameBytes);
    } else if (key == kDropped) {
        ++batch.dropped;
        batch.droppedName = utf8Prefix(message.text(3), kMaxNoticeNameBytes);
        batch.reason = reason;
    }
    // Example: a batch with follow counts 2, 1, 0 whose first message is dropped is told of that
    // drop at once; a second drop waits, and the message with count 0 tells the rest and closes
    // the batch.
    const bool last = message.followCount() <= 0;
    if (last || (key == kDropped && !batch.dropTold))
        tellBatch(batch, out);
    if (last)
        m_batches.erase(found);
    return out;
}

void CSessionDatasharing::onSenderGone(const Server& sender)
{
    // The batch it left unfinished ends here.
    std::vector<std::string> notices;
    {
        // Notices are sent only after the lock is released, so sendTextToAll never runs under
        // m_heldMutex.
        std::lock_guard lock(m_heldMutex);
        const auto found = m_batches.find(batchId(sender));
        if (found == m_batches.end())
            return;
        tellBatch(found->second, notices);
        m_batches.erase(found);
    }
    for (const auto& notice : notices)
        m_session.sendTextToAll(notice);
}

void CSessionDatasharing::onMessageHeld(int key, const CTCPMessage& message, const Server& sender)
{
    std::vector<std::string> notices;
    {
        // At most one entry per key of the store (100).
        std::lock_guard lock(m_heldMutex);
        // Held keys are filed by sender.nameid, while batches use batchId, so a sender without a
        // name id has its keys under the empty string.
        m_heldKeys[sender.nameid].push_back(key);
        // The reason is not recorded for a held key; noteBatch keeps one only for drops.
        notices = noteBatch(sender, message, key, NDatasharing::DropReason::StoreFull);
    }
    for (const auto& notice : notices)
        m_session.sendTextToAll(notice);
}

void CSessionDatasharing::onMessageDropped(const CTCPMessage& message, const Server& sender,
                                           NDatasharing::DropReason reason)
{
    std::vector<std::string> notices;
    {
        std::lock_guard lock(m_heldMutex);
        // Counts one drop in the sender's batch and may tell it at once.
        notices = noteBatch(sender, message, kDropped, reason);
    }
    for (const auto& notice : notices)
        m_session.sendTextToAll(notice);
}

void CSessionDatasharing::onSendResult(const NDatasharing::SendResult& result)
{
    // Only peers that did not get everything are logged and listed; a peer with outcome Sent is
    // skipped.
    ptree peers;
    for (const auto& peer : result.peers) {
        if (peer.outcome == NDatasharing::PeerSendResult::Outcome::Sent)
            continue;
        const std::string reason = NDatasharing::outcomeName(peer.outcome);
        log("data sharing: " + std::to_string(peer.messagesSent) + " of " + std::to_string(result.messages) +
            " documents reached " + peer.name + " (" + reason + ")");
        ptree entry;
        entry.put("nameid", peer.name);
        entry.put("reason", reason);
        entry.put("sent", peer.messagesSent);
        peers.push_back({"", entry});
    }
    // When every peer got everything, no notice is sent.
    if (peers.empty())
        return;
    ptree notice;
    notice.put("messages", result.messages);
    notice.add_child("peers", peers);
    notice.put("callID", kNotSentCallId);
    notice.put("name", "datasharingnotsent");
    m_session.sendTextToAll(treeToJson(notice));
}

void CSessionDatasharing::onMessageReceived(const CTCPMessage& message, const Server& sender)
{
    // A diagram from a sender that is not blocked is not taken; it only
    // ends its batch.
    Pending pending;
    // Measurements are copied whole; other messages keep only their follow count, so their queue
    // entry counts few bytes.
    pending.measurement = message.kind() == kTCPMeasurement;
    if (pending.measurement)
        pending.message = message;
    else
        pending.message.setFollowCount(message.followCount());
    pending.bytes = pending.message.keptBytes();
    bool queued = false;
    bool dropped = false;
    {
        std::lock_guard lock(m_queueMutex);
        // After shutdown nothing is queued and nothing is told.
        if (m_stopping)
            return;
        // The limits apply only to a non-empty queue, so a message always enters an empty queue,
        // even one above kMaxQueuedImportBytes.
        if (!m_queue.empty() &&
            (m_queue.size() >= kMaxQueuedImports || m_queuedBytes + pending.bytes > kMaxQueuedImportBytes)) {
            log("data sharing: too many messages wait for their import; \"" + message.text(3) + "\" from " +
                sender.nameid + " is dropped");
            // The batch's end still reaches the import (within a bound), so
            // that what came of the batch is told.
            if (message.followCount() <= 0 && m_queue.size() < 2 * kMaxQueuedImports) {
                Pending end;
                end.message.setFollowCount(message.followCount());
                end.generation = m_generation.load();
                m_queue.push_back(std::move(end));
                queued = true;
            }
            dropped = true;
        } else {
            // The current generation is stamped on the entry, so importLoop skips it if sharing is
            // turned off or on again before it runs.
            pending.generation = m_generation.load();
            m_queuedBytes += pending.bytes;
            m_queue.push_back(std::move(pending));
            queued = true;
        }
    }
    // Notified outside the lock so the woken thread can take the mutex at once.
    if (queued)
        m_queueChanged.notify_all();
    // Drops are told; a batch's end tells the drops not told yet.
    if (dropped || message.followCount() <= 0) {
        std::vector<std::string> notices;
        {
            std::lock_guard lock(m_heldMutex);
            notices = noteBatch(sender, message, dropped ? kDropped : kPassed, NDatasharing::DropReason::ImportQueueFull);
        }
        for (const auto& notice : notices)
            m_session.sendTextToAll(notice);
    }
}

// ---- The import thread --------------------------------------------------------

void CSessionDatasharing::startImportThread()
{
    std::lock_guard lock(m_queueMutex);
    // No second thread is started, and none after shutdown.
    if (m_importThread.joinable() || m_stopping)
        return;
    m_importThread = std::thread([this] { importLoop(); });
}

void CSessionDatasharing::importLoop()
{
    for (;;) {
        Pending pending;
        {
            std::unique_lock lock(m_queueMutex);
            // The predicate guards against spurious wakeups; once stopping, the loop returns even
            // with entries left.
            m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            pending = std::move(m_queue.front());
            m_queue.pop_front();
            // std::min keeps the byte total from wrapping below zero.
            m_queuedBytes -= std::min(m_queuedBytes, pending.bytes);
        }
        // Under the command mutex, as a command of the session; dropped when
        // sharing went off (or on again) after it was queued, or the session
        // is closing.
        m_session.runAsCommand([&] {
            // Generation and client are checked again inside the command, so an entry from a
            // dropped or replaced client is discarded.
            if (pending.generation == m_generation.load() && m_client)
                take(pending.message, pending.measurement);
        });
    }
}

// ---- The session's operations ---------------------------------------------------

bool CZelDIMSessionInfo::enableDatasharing(bool on)
{
    // The session's sharing operations forward to m_datasharing, which must exist when they are
    // called.
    return m_datasharing->enable(on);
}

bool CZelDIMSessionInfo::datasharingIsOn() const
{
    return m_datasharing->isOn();
}

int CZelDIMSessionInfo::setSharingServer(const Server& server)
{
    return m_datasharing->setSharingServer(server);
}

bool CZelDIMSessionInfo::shareDataFiles(const std::vector<int>& ids, const std::vector<std::string>& names)
{
    return m_datasharing->shareDataFiles(ids, names);
}

void CZelDIMSessionInfo::releaseHeldMessages(const ptree& request)
{
    m_datasharing->releaseHeldMessages(request);
}

int CZelDIMSessionInfo::measurementReceived(const CTCPMessage& message)
{
    return m_datasharing->measurementReceived(message);
}
