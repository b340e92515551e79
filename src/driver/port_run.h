// The second half of the run: the port opened and set up, the carrier checked, the transfer, the
// close.
#pragma once

#include <cstdint>

#include "port/serial_port.h"

namespace tvx {

// Opens the port the settings name, sets it up, runs the transfer and closes
// it; gives the exit code (255 after Esc, else 0).
int RunPortAndTransfer();

// The port's abort check: true on carrier loss ("No Carrier....") or Esc.
bool CheckUserAbort();
// The port's error handler: writes errors reported outside a transfer.
void ShowPortError(SerialPort& port, ErrorCode& code);

// The interrupt vector of an IRQ: 0x08 to 0x0F for 0 to 7, 0x70 to 0x77 for 8 to 15.
std::uint8_t IrqVector(std::uint8_t irq);

} // namespace tvx
