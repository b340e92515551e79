// The default option word of new ports.
#include "port/port_options.h"

namespace tvx {

thread_local constinit std::uint16_t DefaultPortOptions = InitialPortOptions;

} // namespace tvx
