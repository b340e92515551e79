// The run's settings and their defaults.
#include "driver/transfer_settings.h"

namespace tvx {

thread_local TransferSettingsRecord TransferSettings;
thread_local constinit bool UserAborted = false;

void ResetSettings() {
    TransferSettings = TransferSettingsRecord{};
}

} // namespace tvx
