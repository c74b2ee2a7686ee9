// The serial number the cluster knows this appliance by.
#include <cerrno>
#include <cstring>

#include <ha/ha.h>
#include <klib/error.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "ha/ha_log.hpp"

// Tries the cluster configuration first and reads the kernel's file only when HAConfGet gives no
// value, so a configured serial wins over the kernel's own.
int ha_get_sn(int which, char* buf, int size)
{
    (void)which;
    if (buf == nullptr || size <= 0) {
        HA_ERR("%s", std::strerror(EINVAL));
        return -1;
    }
    if (HAConfGet(HA_CONF_HA_SN, 0, buf, size) == 0) {
        return 0;
    }
    HA_ERR("Failed to get HA serial number from conf.");
    char serial[36] = {};
    klib::UniqueFd fd = klib::io::open_fd(HA_KERNEL_SERIAL, O_RDONLY);
    ssize_t n = fd ? klib::io::read_full(fd.get(), serial, 35) : -1;
    if (n < 0) {
        HA_ERR("Failed to get serial number");
        return -1;
    }
    // The read asks for 35 bytes of the 36, which leaves room for this terminator. "AB12" with a
    // line feed gives n = 5 and ends up as "AB12".
    serial[n] = '\0';
    if (n > 0 && serial[n - 1] == '\n') {
        serial[n - 1] = '\0';
    }
    if (std::strlen(serial) < static_cast<size_t>(size)) {
        std::memcpy(buf, serial, std::strlen(serial) + 1);
    } else {
        buf[0] = '\0';
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
    }
    return 0;
}
