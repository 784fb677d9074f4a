#include "core/containers/ChannelText.h"
