/*
 * Supplies the Windows answer to SystemName() as a fixed string.
 */
#include "platform/system.h"

namespace brantel::platform {

std::string_view SystemName() { return "windows"; }

}  // namespace brantel::platform
