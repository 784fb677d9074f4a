#pragma once

#include "net/Datasharing.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CZelDIMSessionInfo;

// The data sharing of one session: owns the session's data-sharing client
// while sharing is on, tells the session's connections about peers, held
// messages and imported measurements, and turns received measurements into
// data sets of the open project.
//
// The client calls in on its network threads (peer updates, received and
// held messages) while it holds its own locks, and the session destroys the
// client under its command mutex; so those calls never wait for the command
// mutex. A received measurement is queued and imported by the session's own
// import thread under the command mutex, as a command of the session.
class CSessionDatasharing : private NDatasharing::IListener {
public:
    using LogSink = std::function<void(const std::string&)>;
    using OptionsAdjuster = std::function<void(CDatasharing::Options&)>;

    // Bounds of the queue of received measurements waiting for their import;
    // one message is always taken when none waits.
    static constexpr std::size_t kMaxQueuedImports = 64;
    static constexpr std::uint64_t kMaxQueuedImportBytes = std::uint64_t{256} << 20;
    // The x sensor type of an imported measurement.
    static constexpr int kImportedXSensorType = 257;

    explicit CSessionDatasharing(CZelDIMSessionInfo& session);
    // shutdown().
    ~CSessionDatasharing() override;
    CSessionDatasharing(const CSessionDatasharing&) = delete;
    CSessionDatasharing& operator=(const CSessionDatasharing&) = delete;

    // Applied to the client's options (made from the configuration) before
    // each client is made; set before sharing is switched on.
    void setOptionsAdjuster(OptionsAdjuster adjust);
    // Where errors are told; standard output when empty. Set before sharing
    // is switched on.
    void setLog(LogSink log);

    // The rest runs under the session's command mutex.

    // Makes the client for the session's user (name and classroom) when
    // sharing is off and on is true: true. Destroys it, dropping what it
    // holds and what waits for import, when sharing is on and on is false.
    // False in every other case, also when the client cannot be made (the
    // reason is logged).
    bool enable(bool on);
    bool isOn() const { return m_client != nullptr; }
    // The blocked flag of the record goes to the client's record of the same
    // name id: 1 when there is one, 0 when not, -1 while sharing is off.
    int setSharingServer(const NDatasharing::Server& server);
    // Queues the data sets and diagrams of the open project among the ids
    // for the named peers on the client's sender thread. When the finished
    // send missed a peer, the session's connections get the not-sent notice
    // naming each such peer and why. False when sharing is off, no id names
    // a document of the open project, or the client refused.
    bool shareDataFiles(const std::vector<int>& ids, const std::vector<std::string>& names);
    // "blocked" (false) and "nameid" (empty: unannounced senders) of the
    // request: the messages held from that sender are imported in the order
    // they came (measurements; diagrams only end their batch) unless blocked
    // is true, and all of them leave the client's store either way, whatever
    // "number" says. Nothing while sharing is off.
    void releaseHeldMessages(const boost::property_tree::ptree& request);
    // Imports one measurement into the open project: a data set stored at
    // once with its data container "dataset" + id. After the last message of
    // a batch the session's connections get code 29 with the number of
    // measurements of the batch imported.
    // -1, with the reason logged, when no project is open or the data is no
    // set of at least two x/y pairs; store failures throw.
    int measurementReceived(const CTCPMessage& message);

    // The held-message keys per sender name id.
    std::map<std::string, std::vector<int>> heldKeys() const;
    // What waits for its import: messages, and the bytes their copies keep
    // (CTCPMessage::keptBytes).
    struct ImportQueueUse {
        std::size_t messages = 0;
        std::uint64_t bytes = 0;
    };
    ImportQueueUse importQueueUse();
    // The client while sharing is on; null otherwise.
    CDatasharing* client() const { return m_client.get(); }

    // Without the command mutex (the session's destructor): destroys the
    // client, drops what waits for import and joins the import thread.
    void shutdown();

    static std::time_t getMessageTime(const CTCPMessage& message);
    static int getMessageXUnit(const CTCPMessage& message);

private:
    void onServerUpdate(const NDatasharing::Server& server) override;
    void onMessageHeld(int key, const CTCPMessage& message, const NDatasharing::Server& sender) override;
    void onMessageDropped(const CTCPMessage& message, const NDatasharing::Server& sender,
                          NDatasharing::DropReason reason) override;
    void onSendResult(const NDatasharing::SendResult& result);
    void onMessageReceived(const CTCPMessage& message, const NDatasharing::Server& sender) override;
    void onSenderGone(const NDatasharing::Server& sender) override;

    void log(const std::string& text) const;
    void dropClient();
    void startImportThread();
    void importLoop();
    // After a batch's last message: its imported measurements are told.
    void finishBatch(std::int32_t followCount);
    // A measurement is imported (its failures logged); a diagram only ends
    // its batch.
    void take(const CTCPMessage& message, bool measurement);

    struct Pending {
        CTCPMessage message;  // for a diagram only its follow count
        bool measurement = false;
        std::uint64_t generation = 0;
        std::uint64_t bytes = 0;  // counted in m_queuedBytes
    };

    CZelDIMSessionInfo& m_session;
    LogSink m_log;
    OptionsAdjuster m_adjust;

    std::unique_ptr<CDatasharing> m_client;  // changed under the command mutex
    int m_receivedCount = 0;                 // imported of the batch being received; under the command mutex
    // Changes whenever sharing goes on or off; an import queued before is dropped.
    std::atomic<std::uint64_t> m_generation{0};

    // What is still to be told of the batch a sender is sending: held
    // messages are told once its last message came, its connection ended or
    // a message of it was dropped, the first drop at once and later ones with
    // the batch's end. Names are kept cut to kMaxNoticeNameBytes, so the
    // open batches keep a few dozen kilobytes at most.
    struct BatchNotices {
        NDatasharing::Server sender;
        int heldKey = -1;  // the latest held message not yet told
        std::string heldName;
        int dropped = 0;  // drops not yet told
        std::string droppedName;
        NDatasharing::DropReason reason = NDatasharing::DropReason::StoreFull;
        bool dropTold = false;
    };
    static constexpr std::size_t kMaxOpenBatches = 64;
    // Longest name (text 3) that pushes 31 and 32 carry, cut on a UTF-8
    // character's boundary; as long as a name the front end may give.
    static constexpr std::size_t kMaxNoticeNameBytes = 256;
    // The notices of a message of a sender's batch: held under key (>= 0),
    // kDropped, or kPassed (neither; only its batch's end counts); to be sent
    // once m_heldMutex is released.
    static constexpr int kDropped = -1;
    static constexpr int kPassed = -2;
    std::vector<std::string> noteBatch(const NDatasharing::Server& sender, const CTCPMessage& message, int key,
                                       NDatasharing::DropReason reason);
    // The notices still due for the batch, which then owes none.
    static void tellBatch(BatchNotices& batch, std::vector<std::string>& out);
    static std::string heldNotice(const BatchNotices& batch);
    static std::string droppedNotice(const BatchNotices& batch);

    mutable std::mutex m_heldMutex;  // guards m_heldKeys and m_batches
    std::map<std::string, std::vector<int>> m_heldKeys;
    std::map<std::string, BatchNotices> m_batches;  // by sender: name id, or address when unannounced

    std::mutex m_queueMutex;  // guards the members below
    std::condition_variable m_queueChanged;
    std::deque<Pending> m_queue;
    std::uint64_t m_queuedBytes = 0;
    bool m_stopping = false;
    std::thread m_importThread;
};
