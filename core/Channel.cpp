/*
 * Base channel constructor: it keeps only a weak link to the adapter.
 */
#include "core/Channel.h"

#include "core/Adapter.h"

IChannel::IChannel(std::shared_ptr<core::CAdapter> adapter, int channelNumber)
    : m_adapter(adapter), m_channelNumber(channelNumber)
{
}

IChannel::~IChannel() = default;
