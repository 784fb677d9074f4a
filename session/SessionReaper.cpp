#include "session/SessionReaper.h"

#include "session/ZelDIMSessionInfo.h"

#include <iostream>
#include <system_error>

std::shared_ptr<CSessionReaper> CSessionReaper::create()
{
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
    reap(false);
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                m_ending.push_back({std::thread([session, done] {
                                        delete session;
                                        done->store(true);
                                    }),
                                    done});
                return;
            } catch (const std::system_error& e) {
                std::cout << "a session ends on the thread that closed it: " << e.what() << std::endl;
            }
        }
    }
    delete session;
}

void CSessionReaper::reap(bool all)
{
    std::list<Ending> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_ending.begin(); it != m_ending.end();) {
            const auto next = std::next(it);
            if (all || it->done->load())
                finished.splice(finished.end(), m_ending, it);
            it = next;
        }
    }
    for (auto& ending : finished)
        if (ending.thread.joinable())
            ending.thread.join();
}

void CSessionReaper::join()
{
    reap(true);
}

void CSessionReaper::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    reap(true);
}

std::size_t CSessionReaper::ending()
{
    reap(false);
    std::lock_guard lock(m_mutex);
    return m_ending.size();
}
