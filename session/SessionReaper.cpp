/*
 * Gives each session a shared pointer whose deleter hands the object to the reaper, which deletes
 * it on a thread of m_ending. The deleter keeps only a weak reference, so if the reaper is gone,
 * the dropping thread deletes the session. retire() checks m_stopped and starts the thread under
 * one lock, so once stop() has set the flag no new thread starts, and joinAll waits for those
 * already running.
 */
#include "session/SessionReaper.h"

#include "session/ZelDIMSessionInfo.h"

#include <iostream>
#include <system_error>

std::shared_ptr<CSessionReaper> CSessionReaper::create()
{
    // The constructor is private, so a plain new is used instead of make_shared.
    return std::shared_ptr<CSessionReaper>(new CSessionReaper());
}

CSessionReaper::~CSessionReaper()
{
    stop();
}

std::shared_ptr<CZelDIMSessionInfo> CSessionReaper::own(std::unique_ptr<CZelDIMSessionInfo> session)
{
    std::weak_ptr<CSessionReaper> reaper = weak_from_this();
    return std::shared_ptr<CZelDIMSessionInfo>(session.release(), [reaper](CZelDIMSessionInfo* ended) {
        if (auto owner = reaper.lock())
            owner->retire(ended);
        else
            delete ended;
    });
}

void CSessionReaper::retire(CZelDIMSessionInfo* session)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            try {
                m_ending.start([session] { delete session; });
                return;
            } catch (const std::system_error& e) {
                std::cout << "a session ends on the thread that closed it: " << e.what() << std::endl;
            }
        }
    }
    delete session;
}

void CSessionReaper::join()
{
    m_ending.joinAll();
}

void CSessionReaper::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_ending.joinAll();
}

std::size_t CSessionReaper::ending()
{
    return m_ending.running();
}
