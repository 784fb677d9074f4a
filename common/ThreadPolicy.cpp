/*
 * Switches the calling thread to SCHED_BATCH at priority 0 where the platform defines it;
 * otherwise it reports false.
 */
#include "common/ThreadPolicy.h"

#include <pthread.h>
#include <sched.h>

namespace threadpolicy {

bool runAsBatchThread()
{
#ifdef SCHED_BATCH
    sched_param parameters{};
    parameters.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters) == 0;
#else
    return false;
#endif
}

}  // namespace threadpolicy
