// The serial board's driver interface.
#include "platform/int14.h"

namespace tvx {

thread_local constinit Int14Driver* InstalledInt14Driver = nullptr;

} // namespace tvx
