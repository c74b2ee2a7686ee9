/*
 * Answers from the /tmp markers first: while a trusted one stands, KLIB_CONF_LIVE is not read.
 */
#include <klib/conf.h>

#include "conf/conf_marker.hpp"

int KLIBCConfSystemDRRunning()
{
    return klib::conf::marker_fact("/tmp/.systemdr.running", "/tmp/.systemdr.not.running", KLIB_CONF_LIVE,
                                   "runsystemdr");
}
