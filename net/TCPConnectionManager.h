#pragma once

#include "net/TCPConnection.h"
#include "net/TCPMessage.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The router of data-sharing connections: keeps each open connection under
// its peer's name (the address text), hands every complete message to the
// handler of its kind and sends messages to a peer by name.
class CTCPConnectionManager {
public:
    using Handler = std::function<int(CTCPMessage, std::shared_ptr<CTCPConnection>)>;
    using LogSink = std::function<void(const std::string&)>;
    // Told that a connection which was reading has ended (the peer closed
    // or reset it, a limit or time-out closed it, or it was closed here),
    // with the name it was registered under; after the handler of its last
    // message.
    using EndHandler = std::function<void(const std::string& name, const std::shared_ptr<CTCPConnection>&)>;
    // Whether a name belongs to a peer that announced itself.
    using AnnouncedCheck = std::function<bool(const std::string& name)>;
    static constexpr std::size_t kDefaultMaxConnections = 32;

    // The process-wide router.
    static CTCPConnectionManager& getInstance();

    CTCPConnectionManager();
    explicit CTCPConnectionManager(std::size_t maxConnections, LogSink log = {});
    // Closes every connection still registered.
    ~CTCPConnectionManager();
    CTCPConnectionManager(const CTCPConnectionManager&) = delete;
    CTCPConnectionManager& operator=(const CTCPConnectionManager&) = delete;

    // Stores the handler for the kind, replacing an earlier one; answers true.
    bool registerHandler(int kind, std::shared_ptr<Handler> handler);
    // Stores the end handler, replacing an earlier one (null: none).
    void setEndHandler(std::shared_ptr<EndHandler> handler);
    // False, with nothing changed, when the name is registered already (one
    // connection per address) or the table is full; otherwise stores the
    // connection and starts reading on it. A full table still takes the
    // connection of an announced peer (see setAnnouncedCheck): it closes the
    // oldest connection of an unannounced name to make room.
    bool addConnection(const std::string& name, std::shared_ptr<CTCPConnection> connection);
    // The check addConnection asks, without the router's lock, on the thread
    // that adds; replaces an earlier one (empty: nobody counts as announced).
    void setAnnouncedCheck(AnnouncedCheck check);
    // Closes and erases the connection of that name: 1, or 0 when none.
    int removeConnection(const std::string& name);
    // The same, only when the entry is still that connection.
    bool removeConnection(const std::string& name, const CTCPConnection* connection);
    // Closes and erases every connection that the owner (a server) made.
    void removeConnectionsOf(const void* owner);
    // Writes a copy of the message on the connection of that name and waits
    // until it is written (CTCPConnection::writeMessage). False at once when
    // no connection has the name.
    bool sendMessage(const std::string& name, const CTCPMessage& message);

    std::shared_ptr<CTCPConnection> connection(const std::string& name) const;
    std::size_t connectionCount() const;
    void setMaxConnections(std::size_t maxConnections);

    // A complete message from the connection: the handler of its kind is
    // called with a copy (the message is dropped when none is registered).
    // False when the handler threw; the exception is logged, and the caller
    // ends the connection.
    bool dispatch(const CTCPMessage& message, const std::shared_ptr<CTCPConnection>& connection);
    // The connection of that name has ended: the end handler is called with
    // it. Its exception is logged.
    void ended(const std::string& name, const std::shared_ptr<CTCPConnection>& connection);
    void log(const std::string& text) const;

private:
    struct Entry {
        std::shared_ptr<CTCPConnection> connection;
        bool announced = false;
        std::uint64_t order = 0;  // when it was added
    };

    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_connections;
    AnnouncedCheck m_announced;
    std::uint64_t m_added = 0;
    bool m_fullTold = false;  // a refusal since the table was last not full was logged
    std::map<int, std::shared_ptr<Handler>> m_handlers;
    std::shared_ptr<EndHandler> m_endHandler;
    std::size_t m_maxConnections;
    LogSink m_log;
};
