// A pseudo-terminal pair for tests: the master plays the far end, the slave the near one.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace tvx::test {

struct PtyPair {
    // With openSlave false the slave is left for the code under test to open
    // by its path.
    explicit PtyPair(bool openSlave = true) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            return;
        slavePath = name;
        if (openSlave)
            slave = open(name, O_RDWR | O_NOCTTY);
        slaveWanted_ = openSlave;
    }
    ~PtyPair() { Close(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master >= 0 && !slavePath.empty() && (!slaveWanted_ || slave >= 0); }
    void CloseMaster() {
        if (master >= 0)
            close(master);
        master = -1;
    }
    void Close() {
        if (slave >= 0)
            close(slave);
        slave = -1;
        CloseMaster();
    }

    int master = -1;
    int slave = -1;
    std::string slavePath;

private:
    bool slaveWanted_ = false;
};

} // namespace tvx::test
